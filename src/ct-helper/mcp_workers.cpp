#include "ct-helper/mcp_workers.hpp"

namespace ct::helper {

void McpWorkerTable::insert(std::uint32_t worker_pid, std::uint32_t launcher_parent) {
    std::lock_guard lock(mutex_);
    workers_[worker_pid] = launcher_parent;
}

void McpWorkerTable::remove(std::uint32_t worker_pid) {
    std::lock_guard lock(mutex_);
    workers_.erase(worker_pid);
}

std::optional<std::uint32_t> McpWorkerTable::launcher_parent(std::uint32_t worker_pid) const {
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(worker_pid);
    if (it == workers_.end())
        return std::nullopt;
    return it->second;
}

McpWorkerTable& mcp_worker_table() {
    static McpWorkerTable table;
    return table;
}

}  // namespace ct::helper
