/*
 * Puts another device's request before the owner and carries the answer on to decide_approval.
 * lookup_inbound_request claims the request's id in open_dialogs under the state lock and spawns
 * owner_dialog_task, which runs the dialog and then takes the lock again to release the id and
 * audit a failure. In between, the task works on its own copy of the request, so the inbound table
 * may change while the owner thinks.
 */
#include "ct-remote/relay/owner_dialogs.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-records/approval_decision.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/directives/status.hpp"
#include "ct-remote/relay/inbound_decide.hpp"
#include "ct-remote/approvals/local_confirm.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::find_member;
using ct::base::json::Json;

namespace {

// The dialog's outcome: none when the owner's choice was recorded or the agent shelved the request,
// else the code to audit.
asio::awaitable<std::optional<std::string>> run_owner_dialog(const std::shared_ptr<RemoteRuntime>& runtime,
                                                             const ct::records::ApprovalRequest& request) {
    // The reference stays good across the waits below because owner_dialog_task, which awaits this
    // coroutine, holds the shared_ptr in its own frame.
    RemoteRuntime& rt = *runtime;
    const std::int64_t now = rt.now_unix_secs();
    auto unattended =
        co_await with_remote_state(rt, [&](StateGuard& state) { return status_unattended(state, now); });
    if (!unattended)
        co_return unattended.error().code.value_or("state_unavailable");
    Json context = Json::object();
    context["now"] = now;
    context["unattended"] = *unattended;
    auto answer =
        co_await open_approval_dialog(rt, JsonBox(ct::records::to_value(request)), JsonBox(std::move(context)));
    if (!answer)
        co_return answer.error().code.value_or("remote_ui_unavailable");
    // Deferral is not a failure, so nothing is audited. The request stays in the inbound table and
    // its id is released, so a later lookup can open a dialog again.
    if (answer->deferred)
        co_return std::nullopt;
    // A reply without params arrives here as null; whatever does not read as a DecideIntent ends
    // as "invalid_json".
    auto intent = ct::records::from_value<ct::records::DecideIntent>(*answer->params);
    if (!intent)
        co_return std::string("invalid_json");
    // The answer must name the request that was shown. The call below passes from_dialog as true
    // and so skips the second confirmation, which would be wrong for a request the owner did not
    // see.
    if (intent->approval_id != request.approval_id)
        co_return std::string("invalid_approval_request");
    const Status decided = co_await decide_approval(runtime, std::move(*intent), true);
    if (!decided)
        co_return decided.error().code.value_or("state_unavailable");
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<ApprovalDialogAnswer>> open_approval_dialog(RemoteRuntime& runtime, JsonBox request,
                                                                   JsonBox context) {
    Json parameter = Json::object();
    parameter["request"] = std::move(*request);
    parameter["context"] = std::move(*context);
    std::string kind = "remote_approval";
    CT_CO_ASSIGN_OR_RETURN(const JsonBox reply, co_await runtime.production().open_remote_ui(
                                                    std::move(kind), JsonBox(std::move(parameter))));
    const Json& object = *reply;
    const Json* ok = find_member(object, "ok");
    // Anything but a boolean true is a refusal: a missing ok, false, or the string "true".
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
        const std::string code = agent_reply_error_code(ct::base::json::text_member(object, "error"));
        co_return Error::with_code(code, code);
    }
    const Json* deferred = find_member(object, "deferred");
    // Checked before params, so a deferred reply's params are dropped. A deferred that is not a
    // boolean counts as absent.
    if (deferred && deferred->is_boolean() && deferred->get<bool>())
        co_return ApprovalDialogAnswer{true, JsonBox()};
    const Json* params = find_member(object, "params");
    co_return ApprovalDialogAnswer{false, JsonBox(params ? *params : Json())};
}

// Both parameters are taken by value because the task runs detached: its frame has to own them
// after the caller has returned.
asio::awaitable<void> owner_dialog_task(std::shared_ptr<RemoteRuntime> runtime, ct::records::ApprovalRequest request) {
    const std::optional<std::string> failure = co_await run_owner_dialog(runtime, request);
    (void)co_await with_remote_state(*runtime, [&](StateGuard& state) -> Status {
        // The id is released before the audit, so an audit that fails cannot keep the request from
        // getting another dialog.
        state.maps().open_dialogs.erase(request.approval_id);
        if (!failure)
            return {};
        return audit_approval_rejection(state.store(), "remote_ui_rejected", *failure, request.approval_id);
    });
}

asio::awaitable<Status> lookup_inbound_request(std::shared_ptr<RemoteRuntime> runtime, std::string approval_id,
                                               bool force) {
    using Due = std::optional<ct::records::ApprovalRequest>;
    CT_CO_ASSIGN_OR_RETURN(Due due, co_await with_remote_state(*runtime, [&](StateGuard& state) -> Result<Due> {
                               auto& maps = state.maps();
                               const auto found = maps.inbound_requests.find(approval_id);
                               if (found == maps.inbound_requests.end())
                                   return Due();
                               // A silent request waits for the owner to be here, or for the
                               // requester's escalation.
                               if (!force && found->second.delivery.mode != ct::records::DeliveryMode::banner &&
                                   current_presence(state.runtime(), maps, state.runtime().now_unix_secs()) !=
                                       ct::records::Presence::present)
                                   return Due();
                               // The insert is test and claim in one step under the lock, so of
                               // two lookups for the same id only one gets a dialog. It comes last
                               // because an id claimed before a return without a dialog would stay
                               // claimed.
                               if (!maps.open_dialogs.insert(approval_id).second)
                                   return Due();  // its dialog is open already
                               return Due(found->second);
                           }));
    // From here the spawned task is responsible for releasing the claimed id.
    if (due)
        asio::co_spawn(co_await asio::this_coro::executor, owner_dialog_task(std::move(runtime), std::move(*due)),
                       asio::detached);
    // Success also covers the cases where no dialog was started, so the caller cannot tell them
    // apart.
    co_return Status{};
}

}  // namespace ct::remote
