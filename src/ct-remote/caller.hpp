// The caller verdict that the helper's admission hands to the remote engine: which installed
// program asked, for which AI agent process, and the runtime budget of its requests.
#pragma once

#include <cstdint>

namespace ct::remote {

enum class RemoteCaller : std::uint8_t { relay = 0, hook = 1, mcp = 2, cli = 3, agent = 4 };

inline constexpr std::uint64_t kCallerRuntimeBudgetSeconds = 86400;

struct RemoteCallerInfo {
    std::uint64_t runtime_budget_s = kCallerRuntimeBudgetSeconds;
    std::uint32_t uid = 0;        // the owner's uid the caller acts for; 0 for the relay
    std::uint32_t agent_pid = 0;  // the process that stands for the calling AI agent; 0 for the relay
    RemoteCaller kind = RemoteCaller::relay;
    bool operator==(const RemoteCallerInfo&) const = default;
};

}  // namespace ct::remote
