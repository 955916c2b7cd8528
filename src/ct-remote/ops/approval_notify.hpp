// Approval notifications: an MCP client whose approval has been resolved is told so on its own
// connection without asking. The source looks in the store, after every change of the remote
// state, for resolved approvals of the connection's agent process that the connection has not
// been told of yet; nothing is queued for a connection but the set of ids it was told.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::string_view kApprovalResolvedOp = "remote.approval.resolved";

// The ids one connection has been told of.
using NotifiedApprovals = std::set<std::string>;

// The next notification for `peer`: {"op":"remote.approval.resolved","params":{"approval_id",
// "status"}} with status "ok" (approved, or executed while its execution runs or its result
// is held) or "approved_retry_required" (approved_unused), for the oldest unclaimed, unexpired
// approval of the peer's agent process not in `notified`, which it then holds. Waits for the
// next change of the remote state while there is none. Codes: "forbidden" (not an MCP
// caller), the timer pass's, the lock's ("state_unavailable", "remote_identity_changed"), the
// store's; each but the lock's is audited "approval_notification_rejected" (the audit's own
// failure replaces the code).
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> next_approval_notification(
    std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer, NotifiedApprovals& notified);

}  // namespace ct::remote
