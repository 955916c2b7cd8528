/*
 * Maps each live worker's pid to the pid of its launcher's parent, under one mutex. Registration
 * finds the parent first and then inserts; every refusal gives the same denied error, so callers
 * cannot tell which check failed.
 */
#include "ct-helper/mcp_workers.hpp"

namespace ct::helper {

using ct::base::Error;
using ct::base::Status;

namespace {

Error untrusted_worker_caller() { return Error::denied(std::string(kUntrustedCaller)); }

}  // namespace

Status McpWorkerRegistry::insert(std::uint32_t worker_pid, std::uint32_t launcher_parent) {
    if (worker_pid == 0)
        return untrusted_worker_caller();
    std::lock_guard lock(mutex_);
    // A second entry for one pid would let one launch overwrite (and its end remove)
    // another's.
    if (!workers_.emplace(worker_pid, launcher_parent).second)
        return untrusted_worker_caller();
    return {};
}

void McpWorkerRegistry::remove(std::uint32_t worker_pid) {
    std::lock_guard lock(mutex_);
    // Erasing a pid that is not in the map does nothing, so a repeated removal is harmless.
    workers_.erase(worker_pid);
}

std::optional<std::uint32_t> McpWorkerRegistry::launcher_parent(std::uint32_t worker_pid) const {
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(worker_pid);
    if (it == workers_.end())
        return std::nullopt;
    // Returned by value, so the answer stays usable after the lock is released.
    return it->second;
}

McpWorkerRegistry& mcp_worker_registry() {
    // Built on the first call, once even if threads race, and shared by the whole process.
    static McpWorkerRegistry registry;
    return registry;
}

Status register_mcp_worker(McpWorkerRegistry& registry, std::uint32_t worker_pid, const PeerFacts& launcher) {
    // Looked up before insert takes the lock; a failure leaves the map unchanged.
    auto parent = launcher.parent_process_id();
    if (!parent)
        return untrusted_worker_caller();
    return registry.insert(worker_pid, *parent);
}

void unregister_mcp_worker(McpWorkerRegistry& registry, std::uint32_t worker_pid) { registry.remove(worker_pid); }

}  // namespace ct::helper
