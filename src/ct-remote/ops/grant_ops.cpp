/*
 * Issues, lists and revokes grants, with the owner's confirmation standing before every change. An
 * ordinary intent or a finished grant needs one strong confirmation and is then issued. An intent
 * for sensitive operations takes three calls, linked by tokens whose pending entries live in the
 * runtime's locked maps. Listing merges the grants held here with those issued here. Revoking an
 * issued grant first records the request, then sends a directive to each recipient not yet
 * confirmed, and marks the grant revoked only after the last one, so an interrupted revocation can
 * be taken up again.
 */
#include "ct-remote/ops/grant_ops.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/directives/ledger.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/grants/grant_revoke.hpp"
#include "ct-remote/grants/issued_views.hpp"
#include "ct-remote/grants/pages.hpp"
#include "ct-remote/grants/recipients.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;
using ct::records::ApprovalKey;
using ct::records::DeviceRecord;
using ct::records::Grant;
using ct::records::GrantIntent;
using store::SqlValue;

namespace {

// One code answers an unknown token, another caller, a changed intent or recipient and a wrong
// label alike, so the reply does not tell which check refused.
constexpr std::string_view kSecondConfirmation = "secondary_confirmation_required";

RemoteAnswer grant_op_refusal(std::string_view code) { return op_failure(coded_error(std::string(code))); }

// Reads the key from this device's own record, so it is the public half that the record names, not
// something asked of the signer. Fails when the record does not parse or yields no strong key.
Result<ApprovalKey> own_strong_key(const RemoteRuntime& runtime) {
    CT_ASSIGN_OR_RETURN(const DeviceRecord own, ct::records::from_value<DeviceRecord>(runtime.own_device()));
    return ct::records::device_approval_key(own, ct::records::ApprovalLevel::strong);
}

// The owner at this computer, who must reach the strong level for `action`.
asio::awaitable<Status> owner_confirms_strong(RemoteRuntime& runtime, std::string action, Json details) {
    // May take as long as the owner does, so callers check again afterwards whatever could have
    // changed. The callers in these operations hold no state lock while waiting here.
    auto level = co_await runtime.production().confirm_locally(std::move(action), JsonBox(std::move(details)));
    if (!level)
        co_return level.error();
    if (*level != ct::core::ApprovalLevel::strong)
        co_return coded_error("insufficient_level");
    co_return Status{};
}

// Signs the owner's proof of `action` with the strong signer and checks it against the
// strong key: both must work before the action goes on. The proof itself is dropped.
asio::awaitable<Status> prove_strong_signer(RemoteRuntime& runtime, Json proof) {
    RemoteSigner* const signer = runtime.strong_signer();
    // Without a strong signer the action stops here, after the owner has confirmed but before
    // anything is stored or sent.
    if (signer == nullptr)
        co_return coded_error("key_unavailable");
    auto nonce = random_token();
    if (!nonce)
        co_return nonce.error();
    // A fresh random value in each proof makes it a new document every time, so two proofs of the
    // same action are not the same bytes to sign.
    proof["nonce"] = ct::base::json::text(*nonce);
    // The lambda refers to `proof`, `runtime` and `signer`; they stay valid because this frame is
    // suspended until the lane is done.
    co_return co_await on_remote_lane([&]() -> Status {
        CT_ASSIGN_OR_RETURN(const ApprovalKey key, own_strong_key(runtime));
        CT_ASSIGN_OR_RETURN(const std::string signature, ct::core::sign_canonical_document(proof, key.alg, *signer));
        // Verifying against the key from the device record catches a signer that works but belongs
        // to a different key, which signing alone would not show.
        return ct::core::verify_canonical_document(proof, signature, ct::records::to_value(key));
    });
}

// The owner's intent as the grant rules take it.
Status check_grant_intent(const GrantIntent& intent, std::int64_t now) {
    const auto invalid = [] { return coded_error("invalid_grant"); };
    // Both ends are measured against the same `now`. With now at 1000, a start of 1000 passes and
    // 1001 is refused, while an end of 1000 is refused and 1001 passes; an intent without an end
    // passes.
    if (intent.origin != "settings" || intent.nbf > now || (intent.exp && *intent.exp <= now))
        return invalid();
    // A credential scope has to name its credential, since a missing or empty one would leave the
    // grant without a subject.
    if (intent.scope.level == ct::records::GrantScopeLevel::credential &&
        (!intent.scope.credential || intent.scope.credential->empty()))
        return invalid();
    // A one-character audience names every peer exactly when it is "*", and only a scope
    // for all reaches them all; a longer one is one device and never global.
    const bool global = intent.scope.level == ct::records::GrantScopeLevel::global;
    // "*" with a global scope gives true != true, so it passes; "*" with any other scope is
    // refused. A longer audience such as "dev1" takes the other branch, where a global scope is
    // refused and any other passes.
    if (intent.aud.size() == 1 ? global != (intent.aud == "*") : global)
        return invalid();
    // A budget that allows nothing is refused. Leaving out the budget, or only its byte limit, is
    // allowed; a byte limit that is given must not be zero.
    if (intent.budget && (intent.budget->calls == 0 || (intent.budget->bytes && *intent.budget->bytes == 0)))
        return invalid();
    return {};
}

// Builds the unsigned grant from an intent that `check_grant_intent` has accepted. The issuer is
// this device, and the algorithm must be that of its strong key.
Grant prepared_grant(const GrantIntent& intent, std::string jti, std::string iss,
                     ct::records::SignatureAlgorithm alg, std::int64_t now) {
    Grant grant;
    grant.kind = intent.kind;
    grant.jti = std::move(jti);
    grant.iss = std::move(iss);
    grant.iss_kind = ct::records::ApproverKind::parse("device");
    grant.iss_alg = alg;
    grant.aud = intent.aud;
    grant.scope = intent.scope;
    // Without a budget in the intent the grant keeps the one it was constructed with.
    if (intent.budget)
        grant.budget = *intent.budget;
    // The start is the time of this call, not the intent's own `nbf`, which may lie in the past.
    grant.nbf = now;
    grant.exp = intent.exp;
    grant.origin = "settings";
    return grant;
}

// Shared end of the roads that issue a grant: the issued grant under "grant", or the error's code.
RemoteAnswer issued_answer(const Result<Grant>& issued) {
    if (!issued)
        return op_failure(issued.error());
    Json out = Json::object();
    out["grant"] = ct::records::to_value(*issued);
    return RemoteAnswer::success(std::move(out));
}

// The plain token leaves only in this answer; the map keeps its hash. The label returned here is
// what the next call must send back as its confirmation.
RemoteAnswer confirmation_answer(std::string token, const PendingGrantConfirmation& entry) {
    ct::records::GrantConfirmation answer;
    answer.confirmation_token = std::move(token);
    answer.expires_at = entry.expires_at;
    answer.device_id = entry.recipient.device_id;
    answer.label = entry.recipient.label;
    answer.confirmations_left = entry.confirmations_left;
    return RemoteAnswer::success(ct::records::to_value(answer));
}

// What one issue call from an intent carries from its first steps into its branch.
struct IntentCall {
    // Prepared anew on every call, but a call that presents a token issues the grant stored with
    // that token instead, so the id from the first call is the one that counts.
    Grant grant;
    // Hash over the intent without its confirmation members; it ties the later calls to the same
    // intent.
    std::string intent_hash;
    Json details;  // {"intent": the intent without its confirmation members}
    std::vector<DeviceRecord> recipients;
    // Kept beside the grant because the grant is moved into the pending entry before this is read
    // for the last time.
    std::optional<std::int64_t> exp;
    // The audience as asked for, used to resolve the recipients a second time after the owner has
    // confirmed.
    std::string aud;
    // Taken once at the start of the call, so that all checks against it agree; code that waits
    // for the owner reads the clock again.
    std::int64_t now = 0;
};

// The first call of a grant for sensitive operations: the owner confirms, the strong key
// proves it can sign, and a short-lived token stands for the grant prepared here.
asio::awaitable<RemoteAnswer> prepare_second_confirmation(RemoteRuntime& runtime, IntentCall call,
                                                          const RemotePeer& peer) {
    if (auto confirmed = co_await owner_confirms_strong(runtime, "prepare_grant", call.details); !confirmed)
        co_return op_failure(confirmed.error());
    // The proof names the intent by its hash and the recipient by id and label, so the signature
    // covers exactly what the owner was shown and for whom.
    Json proof = Json::object();
    proof["action"] = "prepare_grant";
    proof["draft_hash"] = ct::base::json::text(call.intent_hash);
    proof["device_id"] = ct::base::json::text(call.recipients.front().device_id);
    proof["label"] = ct::base::json::text(call.recipients.front().label);
    if (auto proved = co_await prove_strong_signer(runtime, std::move(proof)); !proved)
        co_return op_failure(proved.error());
    // The owner may have taken long enough for the grant to end, or for its peer to change.
    const std::int64_t now = runtime.now_unix_secs();
    // The end itself already counts as over: with an end of 1200, a confirmation that returns at
    // 1200 is refused.
    if (call.exp && now >= *call.exp)
        co_return grant_op_refusal("expired");
    auto again = co_await on_remote_lane([&] { return resolve_recipients(runtime, call.aud); });
    if (!again)
        co_return op_failure(again.error());
    // Whole records are compared, not just ids, so a change of label or keys during the
    // confirmation also sends the caller back to the start.
    if (*again != call.recipients)
        co_return grant_op_refusal(kSecondConfirmation);
    auto token = random_token();
    if (!token)
        co_return op_failure(token.error());

    PendingGrantConfirmation entry;
    entry.grant = std::move(call.grant);
    entry.intent_hash = std::move(call.intent_hash);
    entry.recipient = call.recipients.front();
    // The token ends with its window or with the grant, whichever is first. If the window would
    // close at 1300 and the grant ends at 1200, the entry expires at 1200. The saturating sum
    // keeps a very large time from wrapping round.
    entry.expires_at = ct::base::saturating_add(now, kGrantConfirmationSecs);
    if (call.exp && *call.exp < entry.expires_at)
        entry.expires_at = *call.exp;
    // The later calls must come from the same user, process and kind of caller, so a token passed
    // to another process is of no use there.
    entry.caller_uid = peer.uid;
    entry.caller_agent_pid = peer.agent_pid;
    entry.caller_kind = peer.kind;
    // Two calls must still present a token: the first lowers this to 1 and gets a new token, the
    // second finds 1 and issues the grant.
    entry.confirmations_left = 2;
    // The map is keyed by the token's hash, so the runtime's state does not hold the token itself;
    // a later call hashes what it presents to find the entry.
    const std::string key = ct::records::sha256_hex(*token);
    auto stored = co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        auto& pending = state.maps().grant_confirmations;
        const std::int64_t current = state.runtime().now_unix_secs();
        // Expired entries go before the count, so that abandoned confirmations do not use up the
        // limit. The clock is read again because time may have passed before the lock was
        // obtained.
        std::erase_if(pending, [&](const auto& item) { return item.second.expires_at <= current; });
        if (pending.size() >= kGrantConfirmationLimit)
            return coded_error("rate_limited");
        // The entry is copied, not moved, since the answer below is still built from it.
        pending.insert_or_assign(key, entry);
        return {};
    });
    if (!stored)
        co_return op_failure(stored.error());
    co_return confirmation_answer(std::move(*token), entry);
}

// A later call presenting its token: the entry is taken out before it is looked at, so a
// token serves one call only, whatever that call's outcome.
asio::awaitable<RemoteAnswer> take_second_confirmation(RemoteRuntime& runtime, IntentCall call,
                                                       const std::string& token,
                                                       const std::optional<std::string>& confirm,
                                                       const RemotePeer& peer) {
    const std::string key = ct::records::sha256_hex(token);
    auto taken = co_await with_remote_state(runtime, [&](StateGuard& state) -> Result<std::optional<PendingGrantConfirmation>> {
        // Extracting under the lock means that of two calls with the same token only one gets the
        // entry; the other finds an empty node and is refused.
        auto node = state.maps().grant_confirmations.extract(key);
        if (node.empty())
            return std::optional<PendingGrantConfirmation>();
        return std::optional<PendingGrantConfirmation>(std::move(node.mapped()));
    });
    if (!taken)
        co_return op_failure(taken.error());
    if (!*taken)
        co_return grant_op_refusal(kSecondConfirmation);
    PendingGrantConfirmation entry = std::move(**taken);
    // The entry is already out of the map here, so an expired or mismatched attempt cannot be
    // repeated with the same token; the caller has to begin again without one.
    if (call.now >= entry.expires_at)
        co_return grant_op_refusal("expired");
    const bool same_caller =
        peer.uid == entry.caller_uid && peer.agent_pid == entry.caller_agent_pid && peer.kind == entry.caller_kind;
    // The recipient is resolved afresh on this call and must equal the stored record, so a peer
    // that changed between the calls is noticed.
    const bool same_recipient = call.recipients.size() == 1 && call.recipients.front() == entry.recipient;
    // `confirm` has to be the recipient's label, character for character, on both calls that
    // present a token; leaving it out is refused like a wrong one.
    if (!same_caller || call.intent_hash != entry.intent_hash || !same_recipient || !confirm ||
        *confirm != entry.recipient.label)
        co_return grant_op_refusal(kSecondConfirmation);

    // The last of the three calls. The stored grant is issued, not the one prepared on this call,
    // so its id and start date from the first call.
    if (entry.confirmations_left < 2)
        co_return issued_answer(co_await on_remote_lane([&] { return issue_grant(runtime, entry.grant, call.recipients); }));
    auto next = random_token();
    if (!next)
        co_return op_failure(next.error());
    // Goes from 2 to 1. Arithmetic on the small type yields an int, hence the cast back.
    entry.confirmations_left = static_cast<std::uint8_t>(entry.confirmations_left - 1);
    const std::string next_key = ct::records::sha256_hex(*next);
    auto stored = co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        // The entry returns under the hash of the new token with its expiry untouched, so the
        // second step does not extend the window set by the first.
        state.maps().grant_confirmations.insert_or_assign(next_key, entry);
        return {};
    });
    if (!stored)
        co_return op_failure(stored.error());
    co_return confirmation_answer(std::move(*next), entry);
}

// Common start of every call from an intent: check it, resolve its recipients and prepare the
// grant. Then it branches by tier and by whether a token came along. Nothing is stored and the
// owner is not asked before the branches.
asio::awaitable<RemoteAnswer> issue_from_intent(RemoteRuntime& runtime, GrantIntent intent, const RemotePeer& peer) {
    IntentCall call;
    call.now = runtime.now_unix_secs();
    if (auto checked = check_grant_intent(intent, call.now); !checked)
        co_return op_failure(checked.error());
    const bool sensitive = intent.scope.max_tier == ct::records::Tier::T2;
    // A grant for sensitive operations is typed for one named device by the owner.
    if (sensitive && (intent.source != ct::records::GrantSource::settings || intent.aud == "*"))
        co_return grant_op_refusal(kSecondConfirmation);
    // Both members are taken out before the intent is hashed and shown. They differ from call to
    // call, and left in place they would give each call another hash, so no token would ever match
    // its entry.
    const std::optional<std::string> confirm = std::exchange(intent.confirm, std::nullopt);
    const std::optional<std::string> token = std::exchange(intent.confirmation_token, std::nullopt);
    auto signing = ct::records::grant_intent_signing_json(intent);
    if (!signing)
        co_return op_failure(signing.error());
    call.intent_hash = ct::records::sha256_hex(*signing);
    // Resolving comes before the owner is asked, so an audience that cannot be resolved costs no
    // confirmation.
    auto recipients = co_await on_remote_lane([&] { return resolve_recipients(runtime, intent.aud); });
    if (!recipients)
        co_return op_failure(recipients.error());
    call.recipients = std::move(*recipients);
    auto key = own_strong_key(runtime);
    if (!key)
        co_return op_failure(key.error());
    auto jti = new_ulid(call.now);
    if (!jti)
        co_return op_failure(jti.error());
    call.grant = prepared_grant(intent, std::move(*jti), runtime.own_device_id(), key->alg, call.now);
    call.exp = intent.exp;
    call.aud = intent.aud;
    call.details = Json::object();
    call.details["intent"] = ct::records::to_value(intent);

    // An ordinary grant needs no token; one that arrives with a token or a label is refused, not
    // silently issued without using them.
    if (!sensitive) {
        if (token || confirm)
            co_return grant_op_refusal("invalid_grant");
        if (auto confirmed = co_await owner_confirms_strong(runtime, "issue_grant", call.details); !confirmed)
            co_return op_failure(confirmed.error());
        co_return issued_answer(co_await on_remote_lane([&] { return issue_grant(runtime, call.grant, call.recipients); }));
    }
    // No token means the first call. A label without a token has nothing to refer to and is
    // refused.
    if (!token) {
        if (confirm)
            co_return grant_op_refusal(kSecondConfirmation);
        co_return co_await prepare_second_confirmation(runtime, std::move(call), peer);
    }
    co_return co_await take_second_confirmation(runtime, std::move(call), *token, confirm, peer);
}

// Takes a finished grant as it stands: nothing in it is filled in or corrected here, so whatever
// does not fit this device is refused. The tier for sensitive operations is turned away, since
// only an intent can go through the token steps.
asio::awaitable<RemoteAnswer> issue_unsigned_grant(RemoteRuntime& runtime, Grant grant) {
    if (grant.scope.max_tier == ct::records::Tier::T2)
        co_return grant_op_refusal(kSecondConfirmation);
    // This device can sign only in its own name, so both the issuer's id and its kind have to
    // match.
    if (grant.iss != runtime.own_device_id() || grant.iss_kind.named() != ct::records::ApproverKindName::device)
        co_return grant_op_refusal("wrong_sender");
    auto recipients = co_await on_remote_lane([&] { return resolve_recipients(runtime, grant.aud); });
    if (!recipients)
        co_return op_failure(recipients.error());
    // The owner is shown the full unsigned grant, the same content that is issued below.
    if (auto confirmed = co_await owner_confirms_strong(runtime, "issue_grant", ct::records::unsigned_grant_to_value(grant));
        !confirmed)
        co_return op_failure(confirmed.error());
    auto key = own_strong_key(runtime);
    if (!key)
        co_return op_failure(key.error());
    // The algorithm is part of the grant the owner confirmed, so a mismatch is refused instead of
    // rewritten.
    if (key->alg != grant.iss_alg)
        co_return grant_op_refusal("unsupported_algorithm");
    co_return issued_answer(co_await on_remote_lane([&] { return issue_grant(runtime, grant, *recipients); }));
}

// Copies the member, so the row may be moved from afterwards; a missing member reads as null and
// the merged row has the same keys every time.
Json member_or_null_of(const Json& row, std::string_view name) {
    const Json* member = ct::base::json::find_member(row, name);
    return member ? *member : Json(nullptr);
}

// The issued rows first; a held grant that was also issued here marks its issued row
// instead of being listed twice.
std::vector<Json> merge_grant_rows(std::vector<Json> issued, std::vector<Json> held, const std::string& own_id) {
    // The issued rows are put in a JSON array because `find_by_jti` searches one.
    Json issued_rows = Json::array();
    for (Json& row : issued)
        issued_rows.push_back(std::move(row));
    std::vector<Json> appended;
    for (Json& row : held) {
        // Reset for each held row, as the search must begin at the front every time.
        std::size_t from = 0;
        // No match means that the grant was issued elsewhere and is only held here; it is listed
        // after the issued ones, in its original order.
        if (find_by_jti(issued_rows, row, from) == nullptr) {
            appended.push_back(std::move(row));
            continue;
        }
        Json usage = Json::object();
        for (const char* name : {"budget_left", "uses_n", "last_used_at", "revoked_at"})
            usage[name] = member_or_null_of(row, name);
        usage["device_id"] = ct::base::json::text(own_id);
        // The search leaves `from` one past the match: a match at index 2 leaves 3, so the row is
        // at 3 - 1. This holds only because a match was found, which makes `from` at least 1.
        Json& mine = issued_rows[from - 1];
        mine["installed"] = true;
        // The usage counted on this device is nested under its own member, so it does not
        // overwrite what the issued row says under the same names.
        mine["local_usage"] = std::move(usage);
    }
    std::vector<Json> merged;
    merged.reserve(issued_rows.size() + appended.size());
    for (Json& row : issued_rows)
        merged.push_back(std::move(row));
    for (Json& row : appended)
        merged.push_back(std::move(row));
    return merged;
}

// What this device knows of a grant it may have issued: no peer when it did not.
struct IssuedGrantLookup {
    // Later resolved like a grant's audience to find the devices that have to be told.
    std::optional<std::string> peer;
    // Meaningful only when `peer` is set; the lookup leaves it false otherwise.
    bool revoked = false;
};

Result<IssuedGrantLookup> look_up_issued_grant(StateGuard& state, const std::string& jti) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> peers,
                        store::query_texts(sqlite->db(), "SELECT peer FROM issued_grants WHERE jti=?1", {SqlValue(jti)}));
    IssuedGrantLookup out;
    // An unknown id is no error: the caller takes the missing peer as the sign to revoke the id
    // locally.
    if (peers.empty())
        return out;
    out.peer = peers.front();
    CT_ASSIGN_OR_RETURN(out.revoked, query_issued_grant_revoked(sqlite->db(), jti));
    return out;
}

// Runs one statement with bound values and reports any failure as the store's general unavailable
// error, which makes the caller return before its commit.
Status run_revocation_statements(store::RemoteStore& db, std::string_view sql, const std::vector<SqlValue>& params) {
    if (!store::execute_sql_params(db, sql, params))
        return store::state_unavailable();
    return {};
}

// The revocation is requested before any peer is told: a later call resumes from here.
Status request_issued_revocation(StateGuard& state, const std::string& jti, const std::vector<DeviceRecord>& recipients) {
    // Request, targets and audit entry are written in one transaction, so there is no recorded
    // request without its list of peers.
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    // With OR IGNORE a row that would clash with an existing key is left as it is, so a resumed
    // revocation does not fail on the rows of the first attempt. The audit entry below is appended
    // on each attempt.
    CT_TRY(run_revocation_statements(db, "INSERT OR IGNORE INTO issued_grant_revocations(jti,requested_at) VALUES(?1,?2)",
                                     {SqlValue(jti), SqlValue(state.runtime().now_unix_secs())}));
    for (const DeviceRecord& recipient : recipients)
        CT_TRY(run_revocation_statements(db,
                                         "INSERT OR IGNORE INTO issued_grant_revocation_targets(jti,peer) VALUES(?1,?2)",
                                         {SqlValue(jti), SqlValue(recipient.device_id)}));
    Json members = Json::object();
    members["jti"] = ct::base::json::text(jti);
    CT_TRY(state.runtime().append_remote_audit(state, "grant_revocation_requested", members));
    return store::commit_state_transaction(std::move(tx));
}

// Marks the grant revoked in its issued rows and confirms the request, together with the audit
// entry, in one transaction. Call it only after every recipient has confirmed, because the entry
// states that the revocation was propagated.
Status finish_issued_revocation(StateGuard& state, const std::string& jti) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    // All three statements share this order: ?1 is the time and ?2 the id. One reading of the
    // clock gives them the same timestamp.
    const std::vector<SqlValue> params{SqlValue(state.runtime().now_unix_secs()), SqlValue(jti)};
    for (const std::string_view sql : {"UPDATE issued_grants SET revoked_at=?1 WHERE jti=?2",
                                       "UPDATE issued_grant_objects SET revoked_at=?1 WHERE jti=?2",
                                       "UPDATE issued_grant_revocations SET confirmed_at=?1 WHERE jti=?2"})
        CT_TRY(run_revocation_statements(db, sql, params));
    Json members = Json::object();
    members["jti"] = ct::base::json::text(jti);
    members["by"] = "local";
    members["propagated"] = true;
    CT_TRY(state.runtime().append_remote_audit(state, "grant_revoked", members));
    return store::commit_state_transaction(std::move(tx));
}

}  // namespace

// Holds the shared pointer and the peer in its own frame while the inner coroutines work on plain
// references to them. The type of the parsed parameters picks the road: an intent is completed
// here, a finished grant is checked and confirmed as it is.
asio::awaitable<RemoteAnswer> grant_issue_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer) {
    auto read = ct::records::grant_issue_params(params);
    if (!read)
        co_return op_failure(read.error());
    if (auto* intent = std::get_if<GrantIntent>(&*read))
        co_return co_await issue_from_intent(*runtime, std::move(*intent), peer);
    co_return co_await issue_unsigned_grant(*runtime, std::get<Grant>(std::move(*read)));
}

// Reads the held rows under the state lock and the issued rows on the lane, both with the same
// parameters, then merges them and renders the page last, so that a grant found in both counts as
// one row.
asio::awaitable<RemoteAnswer> grant_list_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    auto read = ct::records::read_params<ct::records::GrantListParams>(params);
    if (!read)
        co_return op_failure(read.error());
    auto held = co_await with_remote_state(*runtime, [&](StateGuard& state) -> Result<std::vector<Json>> {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        return list_grants_page(sqlite->db(), *read);
    });
    if (!held)
        co_return op_failure(held.error());
    auto issued = co_await on_remote_lane([&] { return list_issued_grant_objects_page(*runtime, *read); });
    if (!issued)
        co_return op_failure(issued.error());
    co_return op_answer(
        render_grant_page(merge_grant_rows(std::move(*issued), std::move(*held), runtime->own_device_id()), *read));
}

// Two roads: an id that was not issued here is revoked locally, an issued one is revoked at its
// recipients first. An error on the second road leaves the recorded request in place, and a
// repeated call goes on with the recipients still open.
asio::awaitable<RemoteAnswer> grant_revoke_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                              DirectiveWaitClock wait) {
    auto read = ct::records::read_params<ct::records::GrantRevokeParams>(params);
    if (!read)
        co_return op_failure(read.error());
    RemoteRuntime& rt = *runtime;
    const std::string jti = read->jti;
    auto lookup = co_await with_remote_state(rt, [&](StateGuard& state) { return look_up_issued_grant(state, jti); });
    if (!lookup)
        co_return op_failure(lookup.error());
    // Serves both as what the owner is shown and as the arguments of each directive, so both name
    // the same id.
    Json details = Json::object();
    details["jti"] = ct::base::json::text(jti);

    // On this road an error-free confirmation of any level is enough; the strong level is asked
    // for only when the grant was issued here.
    if (!lookup->peer) {
        // A grant held here, or one not known at all: its id is refused from now on.
        auto confirmed = co_await rt.production().confirm_locally("revoke_grant", JsonBox(details));
        if (!confirmed)
            co_return op_failure(confirmed.error());
        auto revoked = co_await on_remote_lane([&] { return revoke_grant_op(rt, jti, "local"); });
        if (!revoked)
            co_return op_failure(revoked.error());
        co_return RemoteAnswer::success(Json::object());
    }
    // Repeating a completed revocation succeeds without asking the owner or telling the peers
    // again.
    if (lookup->revoked)
        co_return RemoteAnswer::success(Json::object());
    auto recipients = co_await on_remote_lane([&] { return resolve_recipients(rt, *lookup->peer); });
    if (!recipients)
        co_return op_failure(recipients.error());
    if (auto confirmed = co_await owner_confirms_strong(rt, "revoke_grant", details); !confirmed)
        co_return op_failure(confirmed.error());
    Json proof = Json::object();
    proof["action"] = "revoke_grant";
    proof["jti"] = ct::base::json::text(jti);
    if (auto proved = co_await prove_strong_signer(rt, std::move(proof)); !proved)
        co_return op_failure(proved.error());
    // Comes after the confirmation and the proof, so a refused attempt leaves no request behind,
    // and before the first directive, so a break during the loop leaves a record to resume from.
    auto requested = co_await with_remote_state(
        rt, [&](StateGuard& state) { return request_issued_revocation(state, jti, *recipients); });
    if (!requested)
        co_return op_failure(requested.error());

    // Recipients are told one after another. The first error or refusal ends the operation before
    // the finishing step, and the grant is not marked revoked.
    for (const DeviceRecord& recipient : *recipients) {
        auto confirmed = co_await with_remote_state(rt, [&](StateGuard& state) -> Result<bool> {
            CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
            return query_revocation_target_confirmed(sqlite->db(), jti, recipient.device_id);
        });
        if (!confirmed)
            co_return op_failure(confirmed.error());
        // Already confirmed in an earlier attempt, so no second directive is sent.
        if (*confirmed)
            continue;
        ct::records::DirectiveIntent intent;
        intent.aud = recipient.device_id;
        intent.op = ct::records::DirectiveOp::revoke_grant;
        intent.args.value = details;
        // The runtime pointer and the clock are copied, not moved, because the next round needs
        // them again.
        auto result = co_await prepare_directive(runtime, std::move(intent), wait);
        if (!result)
            co_return op_failure(result.error());
        if (!result->ok)
            co_return grant_op_refusal("grant_revoke_failed");
    }
    // Reached only when each recipient was either confirmed before or has just answered ok; with
    // no recipients the loop is empty and this runs at once.
    auto finished = co_await with_remote_state(rt, [&](StateGuard& state) { return finish_issued_revocation(state, jti); });
    if (!finished)
        co_return op_failure(finished.error());
    co_return RemoteAnswer::success(Json::object());
}

// The steady clock is a named local: GCC destroys a temporary argument of a coroutine call
// that is awaited in place once too often.
asio::awaitable<RemoteAnswer> grant_revoke_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    DirectiveWaitClock steady;
    co_return co_await grant_revoke_op(params, std::move(runtime), std::move(steady));
}

}  // namespace ct::remote
