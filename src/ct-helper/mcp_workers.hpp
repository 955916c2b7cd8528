// The MCP side of the helper as far as the sockets need it: the table of protected MCP
// workers (filled by the launch broker when it starts one; nothing starts workers yet) and
// the broker's entry point for admitted connections.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace ct::helper {

class McpWorkerTable {
  public:
    // worker pid → pid of the program that started the worker's launcher.
    void insert(std::uint32_t worker_pid, std::uint32_t launcher_parent);
    void remove(std::uint32_t worker_pid);
    std::optional<std::uint32_t> launcher_parent(std::uint32_t worker_pid) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> workers_;
};

// The process-wide table.
McpWorkerTable& mcp_worker_table();

}  // namespace ct::helper
