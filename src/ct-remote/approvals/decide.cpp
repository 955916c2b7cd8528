/*
 * Settles a waiting approval from a device's signed decision. The stored row is loaded and checked
 * against the sender and the decision before a store transaction opens. Inside it the nonce is
 * recorded, the shared check runs over value forms of the same records, and the grant, row update,
 * audit entry and cancel notices follow. Each failing step returns early, before the commit.
 * In-memory staging and waiters are touched only once the commit has succeeded, so the caller must
 * hold the state lock throughout.
 */
#include "ct-remote/approvals/decide.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "ct-remote/grants/decision_grants.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::ApprovalDecision;
using ct::records::ApprovalLevel;
using ct::records::ApprovalRequest;
using store::SqlValue;

namespace {

// The builtin reports a product that does not fit, and the sign of the input then picks the limit.
// 9223372036854775 still multiplies exactly, while 9223372036854776 gives the maximum.
std::int64_t saturating_millis(std::int64_t seconds) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out))
        return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

// Steps 2 to 10: whether this decision may settle this row at `now`.
Status check_decision_before_writing(const store::PendingApprovalRecord& row, const ct::records::DeviceRecord& sender,
                                     const ApprovalDecision& decision, std::int64_t now) {
    const ApprovalRequest& request = row.request;
    // Tested first, so a row already settled answers "not_waiting" even when it has expired too.
    if (row.state != PendingState::waiting)
        return ct::base::coded_error("not_waiting");
    // The expiry second itself still counts: with exp 100, a decision at 100 passes and one at 101
    // is refused.
    if (request.exp < now)
        return ct::base::coded_error("expired");
    // The digest is computed afresh from the stored canonical request, then compared with both the
    // request's and the decision's copy. A row whose parts disagree is therefore refused as well
    // as a decision made for something else.
    CT_ASSIGN_OR_RETURN(const std::string digest, ct::records::approval_digest(row.canonical));
    if (digest != request.digest || digest != decision.digest || row.canonical.exp != request.exp ||
        row.canonical.kind != request.kind || row.canonical.requester != request.requester.device_id)
        return ct::base::coded_error("digest_mismatch");
    if (decision.nonce != request.nonce || decision.nonce != row.canonical.nonce)
        return ct::base::coded_error("nonce_mismatch");
    // Relies on the order of the level enumerators, with strong ranking above weaker ones.
    if (decision.level < required_decision_level(request, decision))
        return ct::base::coded_error("insufficient_level");
    if (decision.approver_kind.text() != "device" || decision.quorum.has_value())
        return ct::base::coded_error("unsupported_authority");
    // The key below comes from the sender's record, so the named approver has to be that same
    // device.
    if (decision.approver != sender.device_id)
        return ct::base::coded_error("wrong_sender");
    // The claimed level selects the key, so a decision claiming strong must verify under the
    // sender's key for strong.
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, ct::records::device_approval_key(sender, decision.level));
    return verify_decision_signature(decision, key);
}

// The shared check of a decision against its request, over the records' value forms.
Status check_decision_values(const store::PendingApprovalRecord& row, const ct::records::DeviceRecord& sender,
                             const ApprovalDecision& decision, std::int64_t now) {
    return ct::core::check_decision_matches_request(ct::records::to_value(decision), ct::records::to_value(row.request),
                                                    ct::records::to_value(row.canonical),
                                                    ct::records::to_value(sender), now);
}

}  // namespace

ApprovalLevel required_decision_level(const ApprovalRequest& request, const ApprovalDecision& decision) {
    // The scope is the decision's own choice, so one request can need different levels: a use
    // outside T2 takes min_level for a non-standing scope but strong for a standing one.
    if (request.kind != ct::records::ApprovalKind::use || request.tier == ct::records::Tier::T2 ||
        decision.scope.mode == ct::records::ScopeMode::standing)
        return ApprovalLevel::strong;
    return request.min_level;
}

Status apply_remote_decision(RemoteRuntime& runtime, StateGuard& state, const ct::records::DeviceRecord& sender,
                             const ApprovalDecision& decision, std::int64_t sent_at, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord row, store::load_pending_approval(db, decision.approval_id));
    CT_TRY(check_decision_before_writing(row, sender, decision, now));

    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    // Recorded within the transaction, so a later failure does not use the nonce up.
    CT_TRY(store::record_nonce(db, decision.nonce, decision.digest, now, row.request.exp));
    CT_TRY(check_decision_values(row, sender, decision, now));
    const bool allow = decision.decision == ct::records::Decision::allow;
    if (allow)
        CT_TRY(install_grant_from_decision(runtime, state, row, decision));

    // A denial keeps this value. An allowed decision whose session has ended becomes
    // approved_unused, although its grant was installed above.
    PendingState next = PendingState::denied;
    if (allow) {
        CT_ASSIGN_OR_RETURN(const PendingApproval value, store::pending_approval_value(decision.approval_id, row));
        next = runtime.production().session_alive(value.operation) ? PendingState::approved
                                                                    : PendingState::approved_unused;
    }
    CT_ASSIGN_OR_RETURN(std::string level, ct::records::enumeration_name(decision.level));
    CT_ASSIGN_OR_RETURN(std::string scope, ct::records::canonical_json_bytes(decision.scope));
    // The same text goes into the row and into the audit's decision_hash, so the two can be
    // matched later.
    CT_ASSIGN_OR_RETURN(std::string decision_text, ct::records::decision_canonical_text(decision));
    if (!store::execute_sql_params(db,
                                   "UPDATE pending_approvals SET state=?1, resolved_at=?2, approver=?3, level=?4, "
                                   "scope_json=?5, decision_json=?6 WHERE id=?7 AND state='waiting'",
                                   {SqlValue(std::string(pending_state_name(next))), SqlValue(now),
                                    SqlValue(sender.device_id), SqlValue(level), SqlValue(std::move(scope)),
                                    SqlValue(decision_text), SqlValue(decision.approval_id)}))
        return store::state_unavailable();

    Json members = Json::object();
    members["approval_id"] = ct::base::json::text(decision.approval_id);
    members["digest"] = ct::base::json::text(decision.digest);
    members["approver_device"] = ct::base::json::text(sender.device_id);
    members["decision"] = allow ? "allow" : "deny";
    members["decision_hash"] = ct::base::json::text(ct::records::sha256_hex(decision_text));
    members["approval_level"] = ct::base::json::text(level);
    // Built from whole seconds: created at 100 and decided at 112 gives 12000.
    members["approval_latency_ms"] = saturating_millis(ct::base::saturating_sub(now, row.created_at));
    members["approval_path"] = "remote";
    members["unattended_t2"] = false;
    // Negative when the sender's clock runs ahead: sent at 105 and handled at 100 gives -5.
    members["relay_clock_skew_s"] = ct::base::saturating_sub(now, sent_at);
    members["state"] = ct::base::json::text(pending_state_name(next));
    CT_TRY(runtime.append_remote_audit(state, allow ? "remote_approval_accepted" : "remote_approval_denied", members));
    // With now at 100, a request expiring at 130 gives notices until 130, and one expiring at 500
    // gives 160.
    CT_TRY(queue_approval_cancels(*sqlite, decision.approval_id,
                                  std::min(row.request.exp, ct::base::saturating_add(now, kDecisionCancelLifetimeSecs))));
    CT_TRY(store::commit_state_transaction(std::move(tx)));

    // Placed after the commit so that a failed commit leaves the staged entry alone. An allowed
    // decision does not drop it here.
    if (!allow)
        state.maps().drop_staged(decision.approval_id);
    // The wakers only post, so waking under the caller's lock is safe.
    runtime.wake_waiters();
    return {};
}

}  // namespace ct::remote
