// The session's road for credential uses while remote approval runs: the runtime budget of
// a request, the pipeline call, and the one-time re-execution of an approved request that a
// front end re-sends with its `approval_id`. Each answers with a ToolResult or the error
// text the session replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-ipc/records.hpp"

namespace ct::remote {

// get, aws, totp, httpTest, accessToken, httpRequest and gatewayOpen.
bool is_approval_routed_operation(std::string_view op);

// Such an operation takes the approval road only with the runtime and its second handle
// installed and a caller of a known kind; otherwise the dispatcher's.
bool approval_road_open(const std::optional<RemoteCallerInfo>& caller);

// The caller's budget, lowered by a non-negative integer `runtime_budget_s` and by a
// non-negative integer `wait_in_call_ms` W to W/1000 + 10; other JSON types are ignored.
std::uint64_t effective_runtime_budget(std::uint64_t caller_budget_s, const ct::base::json::Json& params);

// The requester key of an admitted caller.
remote::RequesterKey requester_key(const RemoteCallerInfo& caller);

// The decision stored with an approved row still answers its request: "invalid_decision"
// when there is none or it denies, the device load's code, or the decision check's code.
ct::base::Status verify_stored_decision(const remote::PendingApproval& row, remote::ApprovalStore& store,
                                        std::int64_t now);

// Runs an approved request once: timers, the row (its requester, state and expiry), the
// binding of this request to the approved one, the store's epoch, the stored decision, the
// requesting session, then the execution; its result is kept for one claim, which answers.
// Refusals that end the approval are audited in the remote chain and cancel the row.
boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> reexecute_approved_request(
    std::shared_ptr<remote::RemoteRuntime> runtime, std::string approval_id, remote::OperationRequest request,
    remote::RequesterKey requester);

// What the session passes for one approval-routed request.
struct ApprovalRoadInput {
    std::string op;
    ct::base::json::JsonBox params;  // an object
    ct::ipc::ClientContext context;
    RemoteCallerInfo caller;
    std::string session_id;  // the asking session's `session` text
};

// The pipeline road: budget, owner presence, request building, then either the pipeline
// (a failure audited as `approval_rejected`) or, with `approval_id`, the binding checks
// and the re-execution.
boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> run_approval_road(
    std::shared_ptr<remote::RemoteRuntime> runtime, std::shared_ptr<remote::ApprovalEngine> engine,
    std::shared_ptr<remote::LiveSessionRegistry> sessions, ApprovalRoadInput input);

}  // namespace ct::remote
