/*
 * Signs grants with this device's strong key and gets them to their recipients, at once through
 * issue_grant or later through send_global_grants for a further device. issue_grant signs and
 * checks first, then takes the state lock, tests that the recipients it relied on haven't changed,
 * and writes rows, envelopes and audit entries in one transaction. The JSON it stores is what
 * send_global_grants reads back, so a later device gets the same signed object. Counting and
 * sending global grants select through one shared condition and so agree on which are active.
 */
#include "ct-remote/grants/grant_issue.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ct-base/saturating.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/record.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::Grant;

namespace {

// A revocation requested and not yet confirmed already keeps a grant from new devices.
#define CT_ACTIVE_GLOBAL_GRANT                                                                        \
    "g.peer='*' AND g.revoked_at IS NULL AND (g.exp IS NULL OR g.exp>=?1) AND "                       \
    "NOT EXISTS(SELECT 1 FROM issued_grant_revocations r WHERE r.jti=g.jti)"

bool device_executes(const DeviceRecord& device) {
    for (const auto& cap : device.caps)
        if (cap.named() == ct::records::DeviceCapabilityName::execute)
            return true;
    return false;
}

// Only queues the envelope in the caller's transaction; nothing leaves the store here, so a later
// failure in the batch also withdraws envelopes queued before it.
Status seal_grant_into_outbox(const OutboundContext& outbound, store::RemoteStore& db, const DeviceRecord& recipient,
                              const Grant& grant, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(const ct::records::Envelope envelope,
                        seal_grant_for_device(outbound, recipient, ct::records::EnvelopeType::parse("grant"),
                                              grant.jti, grant_envelope_exp(grant, now), grant));
    return store::enqueue_outbox_envelope(db, envelope);
}

// Under the lock: every recipient still stored exactly as resolved, and for "*" not
// excluded from grants for all peers since.
Status recheck_recipients(RemoteRuntime& runtime, store::RemoteStore& db, const Grant& grant,
                          const std::vector<DeviceRecord>& recipients) {
    for (const DeviceRecord& recipient : recipients) {
        CT_ASSIGN_OR_RETURN(const DeviceRecord stored,
                            store::load_device(db, recipient.device_id, runtime.account_id()));
        // The grant was checked against these records before the lock was taken. Comparing the
        // records again means that a change since then, for instance to the label, stops the issue
        // rather than leaving an outdated check in force.
        if (!(stored == recipient))
            return ct::base::coded_error("wrong_recipient");
        if (grant.aud != "*")
            continue;
        CT_ASSIGN_OR_RETURN(const std::optional<bool> excluded,
                            store::store_get_setting<bool>(db, "global_excluded:" + recipient.device_id));
        if (excluded.value_or(false))
            return ct::base::coded_error("wrong_recipient");
    }
    return {};
}

Status record_issued_grant(store::RemoteStore& db, const Grant& grant, const std::string& object_json,
                           std::int64_t issued_at, std::int64_t object_at) {
    CT_ASSIGN_OR_RETURN(const std::string level, ct::records::enumeration_name(ct::records::ApprovalLevel::strong));
    CT_ASSIGN_OR_RETURN(const std::string tier, ct::records::enumeration_name(grant.scope.max_tier));
    // Built in place: copying a variant that may hold a text out of a brace list makes GCC's
    // optimiser warn that the text may be read uninitialised.
    std::vector<store::SqlValue> row;
    // The order of these values must follow ?1 to ?8 in the statement below. A missing credential
    // or `exp` still takes its place as NULL, since leaving it out would shift the later values
    // into the wrong columns.
    row.reserve(8);
    row.emplace_back(grant.jti);
    row.emplace_back(grant.aud);
    row.emplace_back(level);
    if (grant.scope.credential)
        row.emplace_back(*grant.scope.credential);
    else
        row.emplace_back(nullptr);
    row.emplace_back(tier);
    if (grant.exp)
        row.emplace_back(*grant.exp);
    else
        row.emplace_back(nullptr);
    row.emplace_back(grant.origin);
    row.emplace_back(issued_at);
    if (!store::execute_sql_params(db,
                                   "INSERT INTO issued_grants (jti, peer, level, credential, max_tier, exp, origin, "
                                   "issued_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                   row))
        return store::state_unavailable();
    // Keeps the signed text beside the summary row under the same `jti`; the join in
    // send_global_grants needs both.
    if (!store::execute_sql_params(db, "INSERT INTO issued_grant_objects(jti,object_json,issued_at) VALUES(?1,?2,?3)",
                                   {grant.jti, object_json, object_at}))
        return store::state_unavailable();
    return {};
}

}  // namespace

// With now at 1,000 and no `exp`, the envelope runs until 87,400. That limits only the carrying;
// the grant itself stays without an end.
std::int64_t grant_envelope_exp(const Grant& grant, std::int64_t now) {
    return grant.exp ? *grant.exp : ct::base::saturating_add(now, kGrantEnvelopeLifetime);
}

Result<Grant> issue_grant(RemoteRuntime& runtime, Grant grant, const std::vector<DeviceRecord>& recipients) {
    CT_ASSIGN_OR_RETURN(const DeviceRecord own, ct::records::from_value<DeviceRecord>(runtime.own_device()));
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, ct::records::device_approval_key(own, ct::records::ApprovalLevel::strong));
    RemoteSigner* const signer = runtime.strong_signer();
    if (signer == nullptr)
        return ct::base::coded_error("key_unavailable");
    // An incoming signature is cleared first, so that the new one is made over a grant holding
    // none.
    grant.sig.clear();
    CT_ASSIGN_OR_RETURN(grant.sig, ct::core::sign_grant(grant, key.alg, *signer));
    // Runs the receiver's check here for each recipient, so that a grant one of them would refuse
    // fails before the lock and before anything is written.
    for (const DeviceRecord& recipient : recipients)
        CT_TRY(verify_grant(grant, recipient.device_id, recipient.label, own, ct::records::ApprovalLevel::strong,
                            runtime.now_unix_secs()));

    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_TRY(recheck_recipients(runtime, db, grant, recipients));

    // From here an early return drops the open transaction uncommitted, which takes back rows,
    // envelopes and installations together.
    auto tx = store::begin_state_transaction(db, sqlite->metadata());
    if (!tx)
        return store::state_unavailable();
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(const std::string object_json, ct::records::to_canonical_json(grant));
    CT_TRY(record_issued_grant(db, grant, object_json, now, runtime.now_unix_secs()));
    CT_ASSIGN_OR_RETURN(const std::string tier, ct::records::enumeration_name(grant.scope.max_tier));
    // The hash covers the same canonical text that is stored, so an audit entry can be matched to
    // its `issued_grant_objects` row.
    const std::string grant_hash = ct::records::sha256_hex(object_json);
    Json ids = Json::array();
    for (const DeviceRecord& recipient : recipients) {
        ids.push_back(ct::base::json::text(recipient.device_id));
        // Peers get an envelope; this device needs none and installs the grant directly below. For
        // the recipients [own, B] that gives one installed grant, one envelope and two ids in the
        // final audit entry.
        if (recipient.device_id != own.device_id) {
            CT_TRY(seal_grant_into_outbox(sqlite->outbound(), db, recipient, grant, now));
            continue;
        }
        // The authority records the strong level, which the matcher reads back to verify the grant
        // again at each match. No session is passed, so the grant isn't tied to one.
        const Json authority = grant_authority_value(SignedGrantAuthority{ct::records::ApprovalLevel::strong});
        CT_TRY(insert_grant(db, grant, authority, std::nullopt, now));
        CT_TRY(runtime.append_remote_audit(state, "grant_installed",
                                           Json{{"jti", ct::base::json::text(grant.jti)},
                                                {"iss", ct::base::json::text(grant.iss)},
                                                {"max_tier", ct::base::json::text(tier)},
                                                {"grant_hash", ct::base::json::text(grant_hash)}}));
    }
    CT_TRY(runtime.append_remote_audit(state, "grant_issued",
                                       Json{{"jti", ct::base::json::text(grant.jti)},
                                            {"iss", ct::base::json::text(grant.iss)},
                                            {"aud", ct::base::json::text(grant.aud)},
                                            {"recipients", std::move(ids)},
                                            {"max_tier", ct::base::json::text(tier)},
                                            {"grant_hash", ct::base::json::text(grant_hash)}}));
    CT_TRY(store::commit_state_transaction(std::move(*tx)));
    // Waiters are woken only after the commit, so that they find the new grant in the store when
    // they look again.
    runtime.wake_waiters();
    return grant;
}

Result<std::uint64_t> count_active_global_grants(store::RemoteStore& store, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(const std::int64_t count,
                        store::query_integer(store, "SELECT COUNT(*) FROM issued_grants g WHERE " CT_ACTIVE_GLOBAL_GRANT,
                                             {store::SqlValue(now)}));
    // A negative count would become a huge number in the cast, so it is reported as a store
    // failure.
    if (count < 0)
        return store::state_unavailable();
    return static_cast<std::uint64_t>(count);
}

Status send_global_grants(const GlobalGrantContext& context, store::RemoteStore& store, const DeviceRecord& device) {
    if (!device_executes(device))
        return {};
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> texts,
                        store::query_texts(store,
                                           "SELECT o.object_json FROM issued_grant_objects o JOIN issued_grants g ON "
                                           "g.jti=o.jti WHERE " CT_ACTIVE_GLOBAL_GRANT,
                                           {store::SqlValue(context.now)}));
    std::vector<Grant> grants;
    grants.reserve(texts.size());
    // Parses the whole batch before sealing, so an unreadable stored grant ends the call before
    // the first envelope is queued.
    for (const std::string& text : texts) {
        CT_ASSIGN_OR_RETURN(Grant grant, ct::records::parse_grant_json(text));
        grants.push_back(std::move(grant));
    }
    for (const Grant& grant : grants) {
        // The check is repeated for this device because issue_grant only checked the recipients it
        // was given. A failure at the third grant leaves two envelopes queued, and the caller must
        // roll its transaction back.
        CT_TRY(verify_grant(grant, device.device_id, device.label, context.own_device, ct::records::ApprovalLevel::strong,
                            context.now));
        CT_TRY(seal_grant_into_outbox(context.outbound, store, device, grant, context.now));
    }
    return {};
}

#undef CT_ACTIVE_GLOBAL_GRANT

}  // namespace ct::remote
