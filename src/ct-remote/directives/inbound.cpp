/*
 * Handles both ends of a directive's round trip between paired devices. take_directive applies an
 * incoming directive and queues a sealed reply whether it was accepted or refused;
 * take_directive_result receives such a reply on the issuing side, matches it to the ledger, and
 * publishes it in memory for whoever waits. Each ties the payload's id to the envelope's before
 * acting, and both run under the caller's state lock.
 */
#include "ct-remote/directives/inbound.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/directives/application.hpp"
#include "ct-remote/directives/ledger.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Status;
using ct::base::json::Json;
using ct::records::DirectiveResult;
using store::SqlValue;

Status take_directive(RemoteRuntime& runtime, StateGuard& state, const ct::records::Envelope& envelope,
                      const ct::records::DeviceRecord& sender, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::Directive directive, ct::records::parse_directive_json(plaintext));
    if (directive.id != envelope.id)
        return ct::base::coded_error("invalid_directive");
    // No level is stated for a directive that arrives by envelope, so it is derived from whichever
    // of the sender's keys verifies the signature.
    auto applied = apply_directive(runtime, state, directive, sender, std::nullopt);
    DirectiveResult answer;
    if (applied) {
        answer = std::move(*applied);
    } else {
        // A refusal becomes data for the reply rather than an error of this function. An error
        // without a code is reported as "state_unavailable".
        const std::string code = applied.error().code.value_or("state_unavailable");
        CT_TRY(audit_approval_rejection(state.store(), "directive_rejected", code, directive.id));
        answer.id = directive.id;
        answer.ok = false;
        answer.error = code;
    }
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    // With the clock at 1000 the reply expires at 1060; the saturating addition keeps a clock near
    // the integer limit from overflowing.
    const std::int64_t exp = ct::base::saturating_add(runtime.now_unix_secs(), kDirectiveResultLifetimeSecs);
    CT_ASSIGN_OR_RETURN(const ct::records::Envelope reply,
                        seal_directive_result_for_device(sqlite->outbound(), sender,
                                                         ct::records::EnvelopeType::parse("directive_result"),
                                                         directive.id, exp, answer));
    // The outbox row and its receipt go in together.
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(sqlite->db(), sqlite->metadata()));
    // This is a second transaction: an accepted directive has already been committed by
    // apply_directive, so a failure while sealing or queueing the reply doesn't undo it.
    CT_TRY(store::enqueue_outbox_envelope(sqlite->db(), reply));
    return store::commit_state_transaction(std::move(tx));
}

Status take_directive_result(RemoteRuntime& runtime, StateGuard& state, const ct::records::Envelope& envelope,
                             const ct::records::DeviceRecord& sender, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(DirectiveResult result, ct::records::parse_directive_result_json(plaintext));
    if (result.id != envelope.id)
        return ct::base::coded_error(kUnexpectedDirectiveResult);
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const auto issued, store::read_issued_directive_result(db, result.id));
    // An unknown id and a known id answered by the wrong peer give the same code, so one paired
    // device can't complete a directive sent to another.
    if (!issued || issued->peer != sender.device_id)
        return ct::base::coded_error(kUnexpectedDirectiveResult);
    if (issued->result_ok)
        return ct::base::coded_error("already_consumed");

    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    // The IS NULL condition keeps a recorded outcome from being overwritten. The summary follows
    // the error and not ok: a result with ok false and error "expired" stores 0 and "expired", and
    // one without an error stores NULL.
    if (!store::execute_sql_params(
            db, "UPDATE issued_directives SET result_ok=?1, result_summary=?2 WHERE id=?3 AND result_ok IS NULL",
            {SqlValue(std::int64_t{result.ok ? 1 : 0}), result.error ? SqlValue(*result.error) : SqlValue(nullptr),
             SqlValue(result.id)}))
        return store::state_unavailable();
    // Runs inside the transaction, so the ledger row and the result's local effects are kept or
    // dropped together.
    CT_TRY(apply_directive_result(runtime, state, sender, result));
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit directory_commit, store::stage_directory_commit(rows));
    Json members = Json::object();
    members["id"] = ct::base::json::text(result.id);
    members["peer"] = ct::base::json::text(sender.device_id);
    members["ok"] = result.ok;
    CT_TRY(runtime.append_remote_audit(state, "directive_result", members));
    CT_TRY(store::commit_state_transaction(std::move(tx)));
    // Committed: start-up completes a revision left staged from its directory_commits row.
    (void)directory_commit.finish();
    // Copied first because result is moved in the next statement, and a key referring to result.id
    // could be read after the move.
    const std::string id = result.id;
    // Published after the commit and before the wake-up, so a woken waiter finds a result that is
    // already recorded. An earlier entry under the same id is replaced.
    state.maps().directive_results.insert_or_assign(id, PeerDirectiveResult{sender.device_id, std::move(result)});
    runtime.wake_waiters();
    return {};
}

}  // namespace ct::remote
