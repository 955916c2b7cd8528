#include "ct-remote/relay/inbound_decide.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/saturating.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/approvals/decision_scope.hpp"
#include "ct-remote/directives/status.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::ApprovalDecision;
using ct::records::ApprovalRequest;
using ct::records::DecideIntent;

namespace {

ct::core::ApprovalLevel core_level(ct::records::ApprovalLevel level) {
    return level == ct::records::ApprovalLevel::strong ? ct::core::ApprovalLevel::strong
                                                       : ct::core::ApprovalLevel::quick;
}

// This device's own approval key of `level`, by its own record's capabilities and keys.
Result<ct::records::ApprovalKey> own_approval_key(const RemoteRuntime& runtime, ct::records::ApprovalLevel level) {
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord own,
                        ct::records::from_value<ct::records::DeviceRecord>(runtime.own_device()));
    return ct::records::device_approval_key(own, level);
}

bool acceptable_reason(const ct::records::Tristate<std::string>& reason) {
    if (!reason.has_value())
        return true;
    const std::string& text = *reason;
    // The owner's words travel to another device's dialog: they are refused, never cleaned.
    return ct::base::truncate_chars(text, kMaxDecideReasonChars).size() == text.size() &&
           !ct::base::has_control_character(text);
}

// The decision's first form, before any wait: everything but the signature, issued at `now`.
ApprovalDecision unsigned_decision(const RemoteRuntime& runtime, const ApprovalRequest& request,
                                   const DecideIntent& intent, ct::records::DecisionScope scope,
                                   ct::records::ApprovalLevel level, std::int64_t now) {
    ApprovalDecision decision;
    decision.approval_id = request.approval_id;
    decision.digest = request.digest;
    decision.nonce = request.nonce;
    decision.decision = intent.decision;
    decision.level = level;
    decision.scope = std::move(scope);
    decision.approver = runtime.own_device_id();
    decision.approver_kind = ct::records::DecisionApproverKind::parse("device");
    decision.issued_at = now;
    decision.reason = intent.reason;
    return decision;
}

// The owner's confirmation of a decision that did not come from the owner's dialog.
asio::awaitable<Status> confirm_decision(RemoteRuntime& runtime, const ApprovalRequest& request,
                                         const DecideIntent& intent, const ApprovalDecision& decision) {
    CT_CO_ASSIGN_OR_RETURN(const bool unattended, co_await with_remote_state(runtime, [&](StateGuard& state) {
                               return status_unattended(state, runtime.now_unix_secs());
                           }));
    Json details = Json::object();
    details["request"] = ct::records::to_value(request);
    details["decision"] = decision.decision == ct::records::Decision::allow ? "allow" : "deny";
    details["scope"] = ct::records::to_value(decision.scope);
    details["scope_option"] = intent.scope_option ? Json(ct::base::json::text(*intent.scope_option)) : Json();
    details["minimum_level"] = decision.level == ct::records::ApprovalLevel::strong ? "strong" : "quick";
    details["unattended"] = unattended;
    std::string operation = "remote_decide";
    CT_CO_ASSIGN_OR_RETURN(
        const ct::core::ApprovalLevel confirmed,
        co_await runtime.production().confirm_locally(std::move(operation), JsonBox(std::move(details))));
    if (confirmed < core_level(decision.level))
        co_return coded_error("insufficient_level");
    co_return Status{};
}

// Steps after the signature, under one holding of the lock: the request unchanged and unexpired,
// the requester still a usable device, then every row, the envelope and the audit entry in one
// transaction.
Status record_decision(RemoteRuntime& runtime, StateGuard& state, const ApprovalRequest& copy,
                       const ApprovalDecision& decision) {
    auto& held = state.maps().inbound_requests;
    const auto found = held.find(copy.approval_id);
    if (found == held.end() || !same_approval_request(found->second, copy))
        return coded_error("not_waiting");
    if (copy.exp < runtime.now_unix_secs())
        return coded_error("expired");
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord requester,
                        store::load_device(db, copy.requester.device_id, runtime.account_id()));

    CT_ASSIGN_OR_RETURN(const std::string kind, ct::records::enumeration_name(copy.kind));
    CT_ASSIGN_OR_RETURN(const std::string level, ct::records::enumeration_name(decision.level));
    CT_ASSIGN_OR_RETURN(std::string scope, ct::records::canonical_json_bytes(decision.scope));
    // The requester hashes the decision it receives, signature and all: the same text here lets the
    // two audit chains be compared.
    CT_ASSIGN_OR_RETURN(const std::string decision_text, ct::records::decision_canonical_text(decision));
    const bool allow = decision.decision == ct::records::Decision::allow;

    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    CT_TRY(store::record_issued_approval(
        db, store::IssuedApproval{.approval_id = copy.approval_id,
                                  .peer = requester.device_id,
                                  .kind = kind,
                                  .digest = copy.digest,
                                  .decision = allow ? "allow" : "deny",
                                  .level = level,
                                  .scope_json = std::move(scope),
                                  .issued_at = decision.issued_at,
                                  // The column takes no NULL: a request without an operation (an
                                  // unlock, an admin action) has nothing to summarise.
                                  .summary_text = copy.operation ? copy.operation->summary : std::string()}));
    CT_TRY(store::record_approval_history(db, copy.approval_id));
    CT_ASSIGN_OR_RETURN(const ct::records::Envelope envelope,
                        seal_approval_decision_for_device(sqlite->outbound(), requester,
                                                          ct::records::EnvelopeType::parse("approval_decision"),
                                                          copy.approval_id, copy.exp, decision));
    CT_TRY(store::enqueue_outbox_envelope(db, envelope));
    Json members = Json::object();
    members["approval_id"] = ct::base::json::text(copy.approval_id);
    members["digest"] = ct::base::json::text(copy.digest);
    members["peer"] = ct::base::json::text(requester.device_id);
    members["approval_level"] = ct::base::json::text(level);
    members["decision"] = allow ? "allow" : "deny";
    members["decision_hash"] = ct::base::json::text(ct::records::sha256_hex(decision_text));
    CT_TRY(runtime.append_remote_audit(state, "remote_approval_issued", members));
    CT_TRY(store::commit_state_transaction(std::move(tx)));

    held.erase(found);
    // The wakers only post, so waking under the lock is safe.
    runtime.wake_waiters();
    return {};
}

}  // namespace

asio::awaitable<Status> decide_approval(std::shared_ptr<RemoteRuntime> runtime, DecideIntent intent, bool from_dialog) {
    RemoteRuntime& rt = *runtime;
    CT_CO_ASSIGN_OR_RETURN(const ApprovalRequest request,
                           co_await with_remote_state(rt, [&](StateGuard& state) -> Result<ApprovalRequest> {
                               const auto& held = state.maps().inbound_requests;
                               const auto found = held.find(intent.approval_id);
                               if (found == held.end())
                                   return coded_error("not_waiting");
                               return found->second;
                           }));
    // One reading for the expiry, the scope option's end and the first `issued_at`.
    const std::int64_t first = rt.now_unix_secs();
    if (request.exp < first)
        co_return coded_error("expired");
    ct::records::DecisionScope scope = intent.scope;
    if (intent.scope_option) {
        CT_CO_ASSIGN_OR_RETURN(scope, parse_scope_option(*intent.scope_option, first));
    }

    ApprovalDecision decision =
        unsigned_decision(rt, request, intent, std::move(scope), ct::records::ApprovalLevel::quick, first);
    const ct::records::ApprovalLevel required = required_decision_level(request, decision);
    ct::records::ApprovalLevel chosen = intent.level.value_or(required);
    if (chosen < required)
        co_return coded_error("insufficient_level");
    // A device that cannot approve at quick signs at strong: the owner then confirms at strong.
    if (chosen == ct::records::ApprovalLevel::quick && !own_approval_key(rt, ct::records::ApprovalLevel::quick))
        chosen = ct::records::ApprovalLevel::strong;
    decision.level = chosen;
    if (!acceptable_reason(decision.reason))
        co_return coded_error("invalid_approval_request");
    CT_CO_TRY(check_decision_scope(decision.scope, decision.issued_at, request));

    if (!from_dialog) {
        CT_CO_TRY(co_await confirm_decision(rt, request, intent, decision));
    }

    // The confirmation may have taken a while: the decision counts from now, and a remembered allow
    // keeps the span the owner chose.
    const std::int64_t second = rt.now_unix_secs();
    if (decision.scope.mode == ct::records::ScopeMode::remember)
        decision.scope.until =
            ct::base::saturating_add(decision.scope.until, ct::base::saturating_sub(second, decision.issued_at));
    decision.issued_at = second;
    CT_CO_TRY(check_decision_scope(decision.scope, decision.issued_at, request));

    RemoteSigner* signer = chosen == ct::records::ApprovalLevel::strong ? rt.strong_signer() : rt.quick_signer();
    if (!signer)
        co_return coded_error("key_unavailable");
    CT_CO_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, own_approval_key(rt, chosen));
    // A hardware key may take its time: the signature is made off the I/O threads.
    auto signed_text = co_await ct::async::run_blocking(
        [&] { return ct::core::sign_approval_decision(decision, key.alg, *signer); }, ct::async::LaneWork::read);
    if (!signed_text)
        co_return coded_error("cancelled");
    CT_CO_ASSIGN_OR_RETURN(decision.sig, std::move(*signed_text));

    co_return co_await with_remote_state(
        rt, [&](StateGuard& state) -> Status { return record_decision(rt, state, request, decision); });
}

}  // namespace ct::remote
