/*
 * Turns an accepted approval decision into lasting state and later proves that a stored grant row
 * still follows from it. grant_from_decision is the shared core: install_grant_from_decision
 * builds the row with it, and verify_decision_authority builds the grant again at each match and
 * compares. Both must work from the same pending approval, approver and acceptance time, which is
 * why that time is stored in the authority beside the grant. Unlock decisions take a separate path
 * and only write a session setting.
 */
#include "ct-remote/grants/decision_grants.hpp"

#include <limits>
#include <vector>

#include "ct-base/saturating.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::ApprovalDecision;
using ct::records::Grant;
using ct::records::ScopeMode;
using ct::records::Tristate;

namespace {

// The request may carry its own lifetime in `unlock_ttl_s`; a missing member, or one json_count
// gives no number for, falls back to the 43,200 s default. The count is unsigned, so a value above
// the int64 maximum is held there before the cast instead of turning negative.
std::int64_t decision_ttl(const ct::records::CanonicalRequest& canonical) {
    const auto found = canonical.extra_fields.find("unlock_ttl_s");
    if (found == canonical.extra_fields.end())
        return kDefaultDecisionGrantTtlSecs;
    const std::optional<std::uint64_t> ttl = json_count(*found);
    if (!ttl)
        return kDefaultDecisionGrantTtlSecs;
    return *ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(*ttl);
}

// A `grant_limits` member given as a list of texts narrows the grant to it; one that is
// absent leaves the request's own value, when it has one.
Result<Tristate<std::vector<std::string>>> decision_grant_list(const Json* limits, const char* name,
                                                               const std::optional<std::string>& own) {
    // `limits` is null when the request carried no `grant_limits` object. An empty list is kept as
    // an empty list, which names no host or method for the matcher, and so differs from an absent
    // member.
    if (limits) {
        if (const auto member = limits->find(name); member != limits->end()) {
            if (!member->is_array())
                return ct::base::coded_error("invalid_json");
            std::vector<std::string> list;
            for (const Json& entry : *member) {
                if (!entry.is_string())
                    return ct::base::coded_error("invalid_json");
                list.emplace_back(entry.get_ref<const ct::base::json::String&>());
            }
            return Tristate<std::vector<std::string>>(std::move(list));
        }
    }
    if (own)
        return Tristate<std::vector<std::string>>(std::vector<std::string>{*own});
    return Tristate<std::vector<std::string>>();
}

bool session_bound(ScopeMode mode) { return mode == ScopeMode::per_credential || mode == ScopeMode::per_session; }

}  // namespace

// Works from its arguments alone and reads no clock or store, because a later rebuild has to
// compare equal with the installed grant. A change to what is derived here makes rows installed
// earlier fail that comparison.
Result<Grant> grant_from_decision(const store::PendingApprovalRecord& pending, const ApprovalDecision& decision,
                                  const ct::records::DeviceRecord& approver, std::int64_t verified_at,
                                  std::string_view own_device_id) {
    const ct::records::CanonicalRequest& canonical = pending.canonical;
    const std::int64_t ttl = decision_ttl(canonical);
    Grant grant;
    // Accepted at 1,000, a per-use allow ends at 1,030, a per-session one without its own lifetime
    // at 44,200, and a remembered one at the decision's `until`. A standing scope leaves `exp`
    // unset, which the match query reads as no end.
    switch (decision.scope.mode) {
        case ScopeMode::per_use:
            grant.exp = ct::base::saturating_add(verified_at, kPerUseGrantLifetimeSecs);
            break;
        case ScopeMode::per_credential:
        case ScopeMode::per_session:
            grant.exp = ct::base::saturating_add(verified_at, ttl);
            break;
        case ScopeMode::remember:
            grant.exp = decision.scope.until;
            break;
        case ScopeMode::standing:
            break;
    }
    const Json* limits = nullptr;
    if (const auto found = canonical.extra_fields.find("grant_limits");
        found != canonical.extra_fields.end() && found->is_object())
        limits = &*found;
    CT_ASSIGN_OR_RETURN(grant.scope.hosts, decision_grant_list(limits, "hosts", canonical.host));
    CT_ASSIGN_OR_RETURN(grant.scope.methods, decision_grant_list(limits, "methods", canonical.method));

    grant.jti = "approval:" + decision.approval_id;
    grant.origin = grant.jti;
    grant.iss = decision.approver;
    grant.iss_kind = ct::records::ApproverKind::parse("device");
    grant.aud = std::string(own_device_id);
    // Looking up the key also tests that the approver can decide at this level. Only the algorithm
    // is taken over; `sig` is left alone, since the decision is the proof.
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, ct::records::device_approval_key(approver, decision.level));
    grant.iss_alg = key.alg;

    // A per-session scope covers the whole device whatever level the decision names; the other
    // modes do so only at device level and otherwise need the request's credential.
    if (decision.scope.mode == ScopeMode::per_session ||
        decision.scope.level == ct::records::DecisionScopeLevel::device) {
        grant.scope.level = ct::records::GrantScopeLevel::device;
    } else {
        if (!canonical.credential)
            return ct::base::coded_error("invalid_scope");
        grant.scope.level = ct::records::GrantScopeLevel::credential;
        grant.scope.credential = *canonical.credential;
    }
    // The cap is fixed whatever tier the request had, so a grant made from a decision can't answer
    // a request whose tier compares above T1.
    grant.scope.max_tier = ct::records::Tier::T1;
    grant.nbf = verified_at;
    return grant;
}

Status install_grant_from_decision(RemoteRuntime& runtime, StateGuard& state, const store::PendingApprovalRecord& pending,
                                   const ApprovalDecision& decision) {
    // One clock reading serves the grant's `nbf`, the stored `verified_at` and the row. Two
    // readings could differ by a second, and the rebuild in verify_decision_authority would then
    // reject the row.
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> unlock_ttl,
                        store::store_get_setting<std::uint64_t>(db, "unlock_ttl"));
    switch (pending.request.kind) {
        case ct::records::ApprovalKind::unlock: {
            // The stored setting wins over the runtime's default. With now at 1,000 and a lifetime
            // of 600 the session stays unlocked until 1,600; both the cast and the sum are held at
            // the int64 maximum.
            const std::uint64_t ttl = unlock_ttl.value_or(runtime.default_unlock_ttl_s());
            const std::int64_t secs = ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                          ? std::numeric_limits<std::int64_t>::max()
                                          : static_cast<std::int64_t>(ttl);
            return store::put_setting_json(db, "unlock:" + pending.session_id,
                                           Json(ct::base::saturating_add(now, secs)), "remote:" + decision.approver,
                                           now);
        }
        case ct::records::ApprovalKind::use:
            // A single per-use request leaves no row behind. From two merged requests on, a short
            // grant is installed so that the others can be covered too.
            if (decision.scope.mode == ScopeMode::per_use && pending.request.merged_count < 2)
                return {};
            break;
        case ct::records::ApprovalKind::admin:
            return {};
    }
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord device,
                        store::load_device(db, decision.approver, runtime.account_id()));
    CT_ASSIGN_OR_RETURN(const Grant grant,
                        grant_from_decision(pending, decision, device, now, runtime.own_device_id()));
    const DecisionGrantAuthority authority{decision, pending.request, pending.canonical, now};
    std::optional<std::string_view> session;
    if (session_bound(decision.scope.mode))
        session = pending.session_id;
    CT_TRY(insert_grant(db, grant, grant_authority_value(authority), session, now));
    Json members = Json::object();
    members["jti"] = ct::base::json::text(grant.jti);
    members["iss"] = ct::base::json::text(grant.iss);
    members["approval_id"] = ct::base::json::text(decision.approval_id);
    members["max_tier"] = "T1";
    return runtime.append_remote_audit(state, "grant_installed", members);
}

Result<GrantRowCheck> verify_decision_authority(RemoteRuntime& runtime, store::RemoteStore& store,
                                                std::optional<std::string_view> row_session_id, const Grant& grant,
                                                const Json& authority, const GrantMatchRequest& request,
                                                const ct::records::DeviceRecord& approver) {
    const GrantRowCheck reject{GrantRowVerdict::reject, "invalid_grant"};
    CT_ASSIGN_OR_RETURN(const DecisionGrantAuthority proof, read_decision_authority(authority));
    CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord pending,
                        store::load_pending_approval(store, proof.decision.approval_id));

    const Status matches = ct::core::check_decision_matches_request(
        ct::records::to_value(proof.decision), ct::records::to_value(proof.request),
        ct::records::to_value(proof.canonical), ct::records::to_value(approver), proof.verified_at);
    if (!matches || proof.decision.decision != ct::records::Decision::allow || !(proof.canonical == pending.canonical) ||
        !(proof.request == pending.request) || !pending.decision || !(*pending.decision == proof.decision))
        return reject;

    // The two must agree in both directions: a per-session row without a session is refused, and
    // so is a standing row that carries one.
    const bool bound = session_bound(proof.decision.scope.mode);
    if (bound != row_session_id.has_value() || (bound && *row_session_id != pending.session_id))
        return reject;

    // Rebuilding covers the fields the proof doesn't state directly, such as `exp`, the host list
    // and the tier cap: a per-use row whose `exp` was raised from 1,030 to 9,000 no longer equals
    // the rebuilt grant.
    CT_ASSIGN_OR_RETURN(const Grant expected, grant_from_decision(pending, proof.decision, approver, proof.verified_at,
                                                                  runtime.own_device_id()));
    if (!(expected == grant))
        return reject;

    // A different operation is no fault of the row, so it is skipped without an audit entry and
    // stays usable for the operation that was approved.
    if (proof.decision.scope.mode == ScopeMode::per_use) {
        CT_ASSIGN_OR_RETURN(const std::string approved, request_identity_json(proof.canonical));
        CT_ASSIGN_OR_RETURN(const std::string asked, request_identity_json(request.canonical));
        if (approved != asked)
            return GrantRowCheck{GrantRowVerdict::skip, {}};
    }
    return GrantRowCheck{};
}

}  // namespace ct::remote
