// The frame around every tools/call: the argument checks made before anything reaches the
// helper, the call's deadline, progress notifications while the call waits, the answer when the
// client cancels (the approval is still pending as far as the agent knows), and the call's
// pending approval kept for the wait tool however the call ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-mcp/mcp/connection.hpp"
#include "ct-mcp/session.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

inline constexpr std::string_view kApprovalIdInvalidZh = "approval_id 必须是非空字符串，仅 approved_retry_required 时填写";
inline constexpr std::string_view kApprovalIdInvalidEn =
    "approval_id must be a nonempty string; supply it only for approved_retry_required";

// The progress of one call: its start and its last notification (the start until the
// first), on the session's clock; shared by the call's two phases.
struct CallProgress {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;
};

// The notifications/progress params `elapsed` after the start: the token unchanged, the
// elapsed seconds with their fraction, and the message with the whole seconds.
ct::base::json::Json progress_params(const JsonBox& token, std::chrono::steady_clock::duration elapsed);

// Waits until the request is cancelled, sending a progress notification at every tick of
// `interval` meanwhile (first at the last one plus `interval`, late ticks not caught up) when
// the request has a progress token. Runs beside the call's operation, which ends it.
boost::asio::awaitable<void> watch_progress(std::chrono::steady_clock::duration interval, CallProgress& progress,
                                            const SessionClock& clock, const layer::RequestContext& request);

// Runs the tool in a fresh call context with `deadline`, keeping the call's pending approval
// when it ends, also when it is abandoned.
boost::asio::awaitable<ToolOutcome> run_tool_call(const std::shared_ptr<McpHandler>& handler, const std::string& tool,
                                                  const std::optional<JsonBox>& arguments,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::shared_ptr<layer::Cancellation> cancellation);

// The answer to a tools/call request.
boost::asio::awaitable<layer::Answer> handle_tool_call(const std::shared_ptr<McpHandler>& handler,
                                                       const layer::RequestContext& request);

}  // namespace ct::mcp
