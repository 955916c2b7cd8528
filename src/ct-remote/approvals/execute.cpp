/*
 * Closes pending approvals and runs approved operations. An execution passes through two locked
 * sections with the operation between them: the first checks the stored row, takes the staged
 * binding out of memory and marks the row executed, and the second audits the outcome and keeps it
 * for a claim. The row in the store and the in-memory maps for staged bindings, running ids and
 * results are tied together by the approval id. Closing works on the store alone and expects a
 * transaction around the row update, the queued notices and the audit entry.
 */
#include "ct-remote/approvals/execute.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/approvals/road.hpp"
#include "ct-remote/store/device_rows.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

inline constexpr std::int64_t kCancelLifetimeSecs = 60;

// An error without a code is reported as "state_unavailable", so audit entries and kept results
// have a reason text in that case too.
std::string code_text(const Error& error) { return error.code.value_or("state_unavailable"); }

// An approved row is not final, which is what lets refuse_and_cancel still close one as cancelled.
bool is_final(PendingState state) {
    return state == PendingState::executed || state == PendingState::denied || state == PendingState::expired ||
           state == PendingState::cancelled;
}

// What the locked checks hand to the run outside the lock.
struct ReadyExecution {
    OperationRequest request;
};

// Steps that refuse an approval end it: the refusal is audited, then the approval is closed
// as cancelled. The code is the reason unless one of those two failed first.
Error refuse_and_cancel(RemoteRuntime& runtime, StateGuard& state, const std::string& id, const std::string& reason) {
    // If this write fails, the function returns before the close, so the approval is not cancelled
    // without its refusal on record.
    if (auto written = audit_approval_rejection(state.store(), "approval_execution_rejected", reason, id); !written)
        return ct::base::coded_error(code_text(written.error()));
    if (auto closed = runtime.consume_approval_tx(state, id, PendingState::cancelled); !closed)
        return ct::base::coded_error(code_text(closed.error()));
    return ct::base::coded_error(reason);
}

// Steps 1 to 11: none when the task ends without any record.
Result<std::optional<ReadyExecution>> prepare_execution(RemoteRuntime& runtime, StateGuard& state,
                                                        const std::string& id) {
    CT_ASSIGN_OR_RETURN(PendingApproval row, state.store().load_pending_approval(id));
    const std::int64_t now = runtime.now_unix_secs();
    // The expiry second itself still counts: with exp 1000 the run goes ahead at 1000 and ends at
    // 1001. The empty optional is a success value, so the caller stops without an audit entry or a
    // wake-up.
    if (row.state != PendingState::approved || approval_exp(row) < now)
        return std::optional<ReadyExecution>();
    CT_ASSIGN_OR_RETURN(const auto epoch, state.store().get_setting_u64("epoch"));
    // A store without an epoch setting counts as epoch 0. A row stored under any other epoch than
    // the current one is refused, even though it was approved.
    if (row.epoch != epoch.value_or(0))
        return refuse_and_cancel(runtime, state, id, "authorization_revoked");
    // The decision is verified again at this point rather than taken from the row's state, and the
    // verifier's code becomes the audited reason.
    if (auto verified = verify_stored_decision(row, state.store(), now); !verified)
        return refuse_and_cancel(runtime, state, id, code_text(verified.error()));
    if (!runtime.production().session_alive(row.operation)) {
        CT_TRY(state.store().mark_approved_unused(id));
        return std::optional<ReadyExecution>();
    }
    auto& staged = state.maps().retries;
    const auto found = staged.find(id);
    // Nothing staged means nothing to run. Since the entry is removed below under the same lock, a
    // second task for this id ends here or at the state check.
    if (found == staged.end())
        return std::optional<ReadyExecution>();
    // The binding must be moved out before the erase, which invalidates `found`.
    ExecutionBinding binding = std::move(found->second);
    staged.erase(found);
    // Compares the digest recorded with the approved operation to one computed now from the staged
    // binding, so what runs is what was approved. A missing or non-string digest counts as a
    // mismatch.
    const auto approved = row.operation.extras.find("execution_sha256");
    const bool same = approved != row.operation.extras.end() && approved->second->is_string() &&
                      ct::base::json::to_std(approved->second->get_ref<const ct::base::json::String&>()) ==
                          execution_sha256(binding);
    if (!same) {
        binding.bytes.wipe();
        if (auto written = audit_approval_rejection(state.store(), "approval_execution_rejected", "digest_mismatch", id);
            !written)
            return ct::base::coded_error(code_text(written.error()));
        return ct::base::coded_error("digest_mismatch");
    }
    // The mark comes before the operation starts, so a failure during the run cannot lead to a
    // second run: a later task finds the row no longer approved.
    CT_TRY(state.store().mark_executed(id));
    Json started = Json::object();
    started["approval_id"] = ct::base::json::text(id);
    const Json* digest = ct::base::json::find_member(*row.approval_request, "digest");
    started["digest"] = digest ? *digest : Json(nullptr);
    started["approval_path"] = "remote";
    // The start must be on record before the operation may run. If the append fails, the binding's
    // bytes are wiped and the operation is not started.
    if (auto written = runtime.append_remote_audit(state, "approval_execution_started", started); !written) {
        binding.bytes.wipe();
        return written.error();
    }
    state.maps().executions.insert(id);
    row.operation.binding = std::move(binding);
    return std::optional<ReadyExecution>(ReadyExecution{std::move(row.operation)});
}

// Steps 13 to 15 with the operation's outcome.
Status finish_execution(RemoteRuntime& runtime, StateGuard& state, const std::string& id, Result<JsonBox>& outcome) {
    // Removed first, so the id stops counting as running even when an audit write below fails and
    // returns early.
    state.maps().executions.erase(id);
    JsonBox kept;
    if (outcome) {
        Json completed = Json::object();
        completed["approval_id"] = ct::base::json::text(id);
        completed["ok"] = true;
        // Audited before the result is kept, so a result whose completion could not be recorded is
        // not handed to a claim.
        CT_TRY(runtime.append_remote_audit(state, "approval_execution_completed", completed));
        kept = std::move(*outcome);
    } else {
        const std::string reason = code_text(outcome.error());
        CT_TRY(audit_approval_rejection(state.store(), "approval_execution_failed", reason, id));
        // A failed operation is kept as a result too, so the waiter learns of it: a code of
        // "timeout" becomes {"ok": false, "error": {"code": "timeout"}}.
        Json error = Json::object();
        error["code"] = ct::base::json::text(reason);
        Json failed = Json::object();
        failed["ok"] = false;
        failed["error"] = std::move(error);
        kept = JsonBox(std::move(failed));
    }
    // The row is read again because the lock was free while the operation ran. Once `exp` has
    // passed, the outcome is dropped without an error, as its audit entry is already written.
    CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(id));
    const std::int64_t exp = approval_exp(row);
    if (exp >= runtime.now_unix_secs()) {
        state.maps().results.insert_or_assign(id, std::move(kept));
        state.maps().result_exp.insert_or_assign(id, exp);
    }
    return {};
}

// The audit's own failure is discarded because no caller is left to receive it, and the waiters
// are woken either way. The references stay valid because the calling coroutine awaits this one.
asio::awaitable<void> execution_error_tail(RemoteRuntime& runtime, const std::string& id, const Error& error) {
    const std::string reason = code_text(error);
    (void)co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        return audit_approval_rejection(state.store(), "approval_execution_rejected", reason, id);
    });
    runtime.wake_waiters();
}

}  // namespace

Status queue_approval_cancels(store::SqliteApprovalStore& sqlite, std::string_view approval_id, std::int64_t exp) {
    CT_ASSIGN_OR_RETURN(auto devices, store::list_trusted_devices(sqlite.db(), sqlite.account_id()));
    const ct::records::ApprovalCancel notice{std::string(approval_id), Json::object()};
    // The first device that fails ends the loop with earlier envelopes already queued, so the
    // caller's transaction has to undo them.
    for (const auto& device : filter_approver_devices(std::move(devices), sqlite.outbound().device_id)) {
        CT_ASSIGN_OR_RETURN(const ct::records::Envelope envelope,
                            seal_approval_notice_for_device(sqlite.outbound(), device,
                                                            ct::records::EnvelopeType::parse("approval_cancel"),
                                                            approval_id, exp, notice));
        CT_TRY(store::enqueue_outbox_envelope(sqlite.db(), envelope));
    }
    return {};
}

Status consume_approval(store::SqliteApprovalStore& sqlite, std::string_view approval_id, PendingState target) {
    if (target != PendingState::expired && target != PendingState::cancelled)
        return ct::base::coded_error("invalid_pending_state");
    const std::int64_t now = sqlite.now();
    CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord row, store::load_pending_approval(sqlite.db(), approval_id));
    // Makes closing a one-time step: a second call stops here, before it could queue another round
    // of notices or append another audit entry.
    if (is_final(row.state))
        return ct::base::coded_error("already_consumed");
    // The statement does not repeat the state test, so the read above and this write must share
    // one transaction.
    if (!store::execute_sql_params(sqlite.db(), "UPDATE pending_approvals SET state=?1, resolved_at=?2 WHERE id=?3",
                                   {store::SqlValue(std::string(pending_state_name(target))), store::SqlValue(now),
                                    store::SqlValue(std::string(approval_id))}))
        return store::state_unavailable();
    // The notices' lifetime counts from now and not from the approval's own expiry, which may have
    // passed already. At now 1000 they expire at 1060.
    CT_TRY(queue_approval_cancels(sqlite, approval_id, ct::base::saturating_add(now, kCancelLifetimeSecs)));
    Json members = Json::object();
    members["approval_id"] = ct::base::json::text(approval_id);
    return sqlite.append_remote_audit(target == PendingState::expired ? "approval_expired" : "approval_cancelled",
                                      members);
}

Status consume_approval_tx(store::SqliteApprovalStore& sqlite, std::string_view approval_id, PendingState target) {
    // The head is read by the transaction's start; the commit is guarded by it.
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(sqlite.db(), sqlite.metadata()));
    CT_TRY(consume_approval(sqlite, approval_id, target));
    return store::commit_state_transaction(std::move(tx));
}

asio::awaitable<Status> schedule_approval_execution(std::shared_ptr<RemoteRuntime> runtime, std::string approval_id) {
    // This answer is only a first filter. The lock is released before the task starts, so
    // prepare_execution tests the state and the staged entry again.
    auto due = co_await with_remote_state(*runtime, [&](StateGuard& state) -> Result<bool> {
        CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(approval_id));
        return row.state == PendingState::approved && state.maps().retries.contains(approval_id);
    });
    if (!due)
        co_return due.error();
    // The detached task can outlive this coroutine, so it gets its own copy of the id and shared
    // ownership of the runtime.
    if (*due)
        asio::co_spawn(co_await asio::this_coro::executor, run_approval_execution(approval_id, std::move(runtime)),
                       asio::detached);
    co_return Status{};
}

asio::awaitable<void> run_approval_execution(std::string approval_id, std::shared_ptr<RemoteRuntime> runtime) {
    RemoteRuntime& rt = *runtime;
    auto ready = co_await with_remote_state(rt, [&](StateGuard& state) -> Result<std::optional<ReadyExecution>> {
        return prepare_execution(rt, state, approval_id);
    });
    // An error is audited and wakes the waiters, whereas an empty optional below ends the task
    // silently.
    if (!ready) {
        co_await execution_error_tail(rt, approval_id, ready.error());
        co_return;
    }
    if (!*ready)
        co_return;
    OperationRequest& request = (*ready)->request;
    // Runs without the state lock, so a slow operation does not block other approvals. The
    // request's canonical form and binding are moved away and must not be read afterwards.
    Result<JsonBox> outcome = co_await rt.production().execute_approved_operation(
        std::move(request.canonical), std::move(request.binding), approval_id);
    auto finished = co_await with_remote_state(
        rt, [&](StateGuard& state) -> Status { return finish_execution(rt, state, approval_id, outcome); });
    if (!finished) {
        // A result that could not be kept is dropped with the task.
        co_await execution_error_tail(rt, approval_id, finished.error());
        co_return;
    }
    // Woken only after finish_execution has returned, so a waiter that looks again can find the
    // kept outcome.
    rt.wake_waiters();
}

}  // namespace ct::remote
