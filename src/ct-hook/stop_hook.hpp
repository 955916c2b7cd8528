// The stop hook: while one of the agent's remote approvals is pending, the agent is asked not
// to end its turn but to wait for the approval. The helper counts how often each approval may
// do so, and the agents' own loop markers end it too; every failure lets the agent stop.
#pragma once

#include <cstdint>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-hook/helper_link.hpp"
#include "ct-hook/hook_checks.hpp"

namespace ct::hook {

// stop, claude-stop, codex-stop, devin-stop, cursor-stop, gemini-stop, gemini-after-agent.
bool is_stop_event(std::string_view event);

// The stop reason naming each blocking approval's wait call, in order.
std::string stop_reason(const std::vector<std::string>& approval_ids);

// The answer for `event` with the agent `agent` (the outcome of the parent lookup) at `now`
// (whole UNIX seconds). Helper calls go over `link`: remote.pending.for_agent first, then one
// remote.pending.stop_block per pending approval that may still block.
HookAnswer stop_hook_decide(std::string_view event, const EventValue& input, HelperLink& link,
                            const ct::base::Result<std::uint32_t>& agent, std::int64_t now);

// The same for the running hook: its own parent, the current time and the helper's socket.
HookAnswer stop_hook_decide(std::string_view event, const EventValue& input, const HelperLinkSettings& settings = {});

// Whole UNIX seconds; 0 before 1970.
std::int64_t unix_now();

}  // namespace ct::hook
