// The owner's approval dialog for a request another device sent here: when one opens (the owner at
// hand, a banner delivery, or an escalation), that at most one is open per request, and what its
// answer leads to. A dialog waits for the owner as long as the agent lets it; no lock is held
// meanwhile.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The agent's answer to a "remote_approval" dialog: the owner's choice (`params` as the agent sent
// it, null when it sent none), or deferred when the agent kept the request for later instead of
// showing it.
struct ApprovalDialogAnswer {
    bool deferred = false;
    JsonBox params;
};

// One "remote_approval" dialog through the runtime's open_remote_ui, with {request, context}. A
// reply whose `ok` is not true fails with agent_reply_error_code of its `error`.
boost::asio::awaitable<ct::base::Result<ApprovalDialogAnswer>> open_approval_dialog(RemoteRuntime& runtime,
                                                                                    JsonBox request, JsonBox context);

// Runs the owner's dialog for `request` to its end: the owner's choice decided as from the dialog;
// a failure audited as "remote_ui_rejected"; a deferred answer ends it quietly. The request's id
// leaves the open dialogs at the end whatever happened.
boost::asio::awaitable<void> owner_dialog_task(std::shared_ptr<RemoteRuntime> runtime,
                                               ct::records::ApprovalRequest request);

// After an inbound "approval_request" (force false) or "approval_escalate" (force true) was taken:
// starts the owner's dialog for it, detached on the caller's executor, unless the request is gone,
// no dialog is due (neither forced nor a banner delivery, and the owner not present here), or one
// is open already. Never waits for the owner; the locked part runs on the blocking lane. Codes:
// those of the state lock.
boost::asio::awaitable<ct::base::Status> lookup_inbound_request(std::shared_ptr<RemoteRuntime> runtime,
                                                                std::string approval_id, bool force);

}  // namespace ct::remote
