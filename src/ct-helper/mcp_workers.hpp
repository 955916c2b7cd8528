// The process-wide registry of protected MCP workers the launch broker has accepted: worker
// pid → pid of the program that started the worker's launcher (the AI client). The helper
// socket's caller classification reads it, so a worker stands for the AI client that asked
// for it, not for the helper that started it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "ct-base/result.hpp"
#include "ct-helper/admission.hpp"

namespace ct::helper {

inline constexpr std::string_view kUntrustedCaller = "untrusted_caller";

class McpWorkerRegistry {
  public:
    // Refuses ("untrusted_caller") worker pid 0 and a pid already registered.
    ct::base::Status insert(std::uint32_t worker_pid, std::uint32_t launcher_parent);
    void remove(std::uint32_t worker_pid);
    std::optional<std::uint32_t> launcher_parent(std::uint32_t worker_pid) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> workers_;
};

// The process-wide registry.
McpWorkerRegistry& mcp_worker_registry();

// Registers `worker_pid` for the parent of `launcher`, looked up before the registry's lock
// is taken; a parent that cannot be found is refused with "untrusted_caller" as well.
ct::base::Status register_mcp_worker(McpWorkerRegistry& registry, std::uint32_t worker_pid, const PeerFacts& launcher);
void unregister_mcp_worker(McpWorkerRegistry& registry, std::uint32_t worker_pid);

}  // namespace ct::helper
