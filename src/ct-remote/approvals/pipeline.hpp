// The approvals/ folder owns a credential use under remote approval from end to end: the pipeline,
// creation, claim, wait, decision, execution, continuation, local confirmation, the gateway's
// approvals, the decision scope, permanent rejections and the timer pass over pending approvals. It
// calls grants/, store/, state/, envelopes/, config/ and the root.
//
// The one road of a credential use under remote approval: the staged operation, the session
// and the unlock lifetime bound into the canonical request, which is normalised, then exactly
// one of a covering standing grant, the owner's confirmation at this computer, a pending
// approval for the paired devices, or nobody to ask. The lock is taken only around short
// reads and audit entries, never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// What the owner may take to answer at this computer, or the devices to answer within the
// call: the lesser of the budget less ten seconds (none below ten) and `wait_in_call_s`.
std::uint64_t in_call_wait_secs(const ApprovalConfig& config, std::uint64_t runtime_budget_s);

// Routes `input` (the operation as the front-end continuation built it) and answers with the
// ToolResult of its road, or a code. `runtime_budget_s` is what the caller may still spend.
boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
    std::shared_ptr<RemoteRuntime> runtime, OperationRequest input, std::uint64_t runtime_budget_s);

// The "use" entry with `approval_path`, then the operation run: ok with its result, or its
// code (the entry stays).
boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> record_use_and_execute(
    std::shared_ptr<RemoteRuntime> runtime, OperationRequest input, std::string_view approval_path);

}  // namespace ct::remote
