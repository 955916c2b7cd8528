/*
 * Turns the answer to an issued directive into changes to the issuer's own tables.
 * apply_directive_result loads the stored directive by the result's id and lets its operation, not
 * the answer, decide which helper runs: revocation, renaming, status or grant list. The helpers
 * issue several statements each and open no transaction, so they depend on the caller's to keep a
 * partial update from being committed. What a peer reports is filtered before it is stored:
 * unreadable numbers become NULL, and grants are matched against this device's own records. The
 * queries at the end read single facts back.
 */
#include "ct-remote/directives/ledger.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using store::SqlValue;

namespace {

// The origin of a grant made from a remembered approval is this prefix followed by the approval's
// id: "approval:a1" gives "a1".
constexpr std::string_view kApprovalOrigin = "approval:";

std::optional<std::string> member_text(const Json& object, std::string_view name) {
    const auto value = ct::base::json::text_member(object, name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// An absent value is bound as SQL NULL, which the revocation statements test for with "?3 IS
// NULL".
SqlValue optional_sql(const std::optional<std::string>& text) { return text ? SqlValue(*text) : SqlValue(nullptr); }
SqlValue optional_sql(const std::optional<std::int64_t>& number) {
    return number ? SqlValue(*number) : SqlValue(nullptr);
}

// Binds the same parameters to every statement, so ?1, ?2 and so on must mean the same in each of
// them. It stops at the first failure, and undoing the earlier statements is left to the caller's
// transaction.
Status run_all(store::RemoteStore& db, std::initializer_list<std::string_view> statements,
               const std::vector<SqlValue>& params) {
    for (std::string_view sql : statements)
        if (!store::execute_sql_params(db, sql, params))
            return store::state_unavailable();
    return {};
}

// Without a jti the NULL test is true for every row, so all grants of the peer are marked; with
// one, only that grant. COALESCE keeps the first recorded time: a grant revoked at 500 and
// confirmed at 900 still reads 500.
Status confirm_grant_revocation(store::RemoteStore& db, std::string_view peer, const std::optional<std::string>& jti,
                                std::int64_t now) {
    CT_TRY(run_all(db,
                   {"UPDATE issued_grants SET revoked_at=COALESCE(revoked_at,?1) WHERE peer=?2 AND (?3 IS NULL OR jti=?3)",
                    "UPDATE issued_grant_objects SET revoked_at=COALESCE(revoked_at,?1) WHERE jti IN (SELECT jti FROM "
                    "issued_grants WHERE peer=?2 AND (?3 IS NULL OR jti=?3))",
                    "UPDATE issued_grant_revocation_targets SET confirmed_at=COALESCE(confirmed_at,?1) WHERE peer=?2 AND "
                    "(?3 IS NULL OR jti=?3)"},
                   {SqlValue(now), SqlValue(std::string(peer)), optional_sql(jti)}));
    // Has to follow the target updates above. A revocation counts as confirmed once none of its
    // targets is open: with targets A and B, A's answer alone changes nothing here, and B's then
    // sets confirmed_at. The later two statements read the value the first has just written, and
    // mark the grant revoked whichever peer holds it.
    return run_all(db,
                   {"UPDATE issued_grant_revocations SET confirmed_at=?1 WHERE confirmed_at IS NULL AND NOT EXISTS(SELECT 1 "
                    "FROM issued_grant_revocation_targets t WHERE t.jti=issued_grant_revocations.jti AND "
                    "t.confirmed_at IS NULL)",
                    "UPDATE issued_grants SET revoked_at=COALESCE(revoked_at,?1) WHERE jti IN (SELECT jti FROM "
                    "issued_grant_revocations WHERE confirmed_at IS NOT NULL)",
                    "UPDATE issued_grant_objects SET revoked_at=COALESCE(revoked_at,?1) WHERE jti IN (SELECT jti FROM "
                    "issued_grant_revocations WHERE confirmed_at IS NOT NULL)"},
                   {SqlValue(now)});
}

Status record_peer_status(store::SqliteApprovalStore& sqlite, std::string_view peer, const Json& status,
                          std::int64_t now) {
    store::RemoteStore& db = sqlite.db();
    // A status without a label leaves the stored device name alone.
    if (const auto label = member_text(status, "label")) {
        store::DeviceRowsRuntime rows = sqlite.device_rows();
        CT_TRY(store::rename_device(rows, peer, *label));
    }
    // Reads a counter into SQLite's signed 64-bit range. A value of 2^63 or more becomes none,
    // stored as NULL, instead of wrapping to a negative number.
    const auto count = [&](std::string_view name) -> std::optional<std::int64_t> {
        const Json* value = ct::base::json::find_member(status, name);
        const auto n = value ? json_count(*value) : std::nullopt;
        return n && *n <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(static_cast<std::int64_t>(*n))
                                                                : std::nullopt;
    };
    ct::records::DirectiveStateWire wire;
    wire.mode = member_text(status, "mode");
    if (const Json* ttl = ct::base::json::find_member(status, "unlock_ttl_s"))
        wire.unlock_ttl_s = json_count(*ttl);
    // prepare_directive reads this entry to choose the minimum level for the next directive to the
    // peer, so a status answer can change what the owner is asked for.
    CT_TRY(store::put_setting_directive_state(db, peer_settings_key(peer), wire, "remote", now));
    const Json* unattended = ct::base::json::find_member(status, "unattended");
    // Every column is overwritten, also with NULL, so the row describes one answer and never mixes
    // an old count with a new mode. unattended has three states: 1, 0, or NULL when it is missing
    // or not a boolean.
    return run_all(db,
                   {"INSERT INTO peer_state_cache (peer, mode, unattended, grants_count, pending_count, fetched_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(peer) DO UPDATE SET mode=excluded.mode, "
                    "unattended=excluded.unattended, grants_count=excluded.grants_count, "
                    "pending_count=excluded.pending_count, fetched_at=excluded.fetched_at"},
                   {SqlValue(std::string(peer)), optional_sql(wire.mode),
                    unattended && unattended->is_boolean() ? SqlValue(std::int64_t{unattended->get<bool>() ? 1 : 0})
                                                           : SqlValue(nullptr),
                    optional_sql(count("grants_n")), optional_sql(count("pending_n")), SqlValue(now)});
}

// Whether a grant entry is a grant the peer made from a remembered approval of this device.
Result<bool> adoptable(store::RemoteStore& db, const Json& entry, const std::string& jti, std::string_view peer,
                       std::string_view own_device, std::string& approval_id) {
    const auto origin = member_text(entry, "origin");
    if (!origin || !origin->starts_with(kApprovalOrigin))
        return false;
    // Written before the remaining checks have passed, so the caller may use approval_id only when
    // the result is true.
    approval_id = origin->substr(kApprovalOrigin.size());
    CT_ASSIGN_OR_RETURN(const bool allowed, store::issued_allow_with_scope_exists(db, approval_id, peer));
    const Json* omitted = ct::base::json::find_member(entry, "object_omitted");
    const Json* scope = ct::base::json::find_member(entry, "scope");
    // All conditions must hold: this device's allowing approval exists, the entry is complete,
    // names this device as issuer, has its origin as jti, and is capped at T1. The signature must
    // be present and empty; a missing one compares unequal to "" and fails.
    return allowed && !(omitted && omitted->is_boolean() && omitted->get<bool>()) &&
           member_text(entry, "iss") == std::string(own_device) && jti == *origin && member_text(entry, "sig") == "" &&
           scope && member_text(*scope, "max_tier") == "T1";
}

// Gives an adopted grant the same two rows as any issued grant, so revocation and the queries
// below treat it alike.
Status adopt_grant(store::RemoteStore& db, const Json& entry, std::string_view peer, const std::string& approval_id) {
    auto grant = ct::records::from_value<ct::records::Grant>(entry);
    if (!grant)
        return ct::base::coded_error("invalid_json");
    // The stored object is encoded again from the parsed grant, not copied from the peer's text.
    CT_ASSIGN_OR_RETURN(const std::string object_json, ct::records::canonical_json_bytes(*grant));
    // The level comes from this device's own issued_approvals row, not from the peer's entry, and
    // without such a row nothing is inserted. 'T1' is what adoptable has already required. OR
    // IGNORE leaves a conflicting row untouched, so listing a grant again does not reset its
    // revocation. The grant's nbf serves as issued_at.
    CT_TRY(run_all(db,
                   {"INSERT OR IGNORE INTO issued_grants (jti, peer, level, credential, max_tier, exp, origin, issued_at) "
                    "SELECT ?1, ?2, level, ?3, 'T1', ?4, ?5, ?6 FROM issued_approvals WHERE approval_id=?7"},
                   {SqlValue(grant->jti), SqlValue(std::string(peer)), grant->scope.credential ? SqlValue(*grant->scope.credential) : SqlValue(nullptr),
                    optional_sql(grant->exp), SqlValue(grant->origin), SqlValue(grant->nbf), SqlValue(approval_id)}));
    return run_all(db, {"INSERT OR IGNORE INTO issued_grant_objects(jti,object_json,issued_at) VALUES(?1,?2,?3)"},
                   {SqlValue(grant->jti), SqlValue(object_json), SqlValue(grant->nbf)});
}

Status record_peer_grants(store::SqliteApprovalStore& sqlite, std::string_view peer, std::string_view own_device,
                          const Json& state, std::int64_t now) {
    store::RemoteStore& db = sqlite.db();
    const Json* grants = ct::base::json::find_member(state, "grants");
    // An answer without a grant array is accepted and changes nothing.
    if (!grants || !grants->is_array())
        return {};
    // Bounds the work one answer can cause: of 250 entries, the first 200 are examined.
    const std::size_t examined = std::min(grants->size(), kLedgerGrantEntries);
    for (std::size_t i = 0; i < examined; ++i) {
        const Json& entry = (*grants)[i];
        const auto jti = member_text(entry, "jti");
        if (!jti)
            continue;
        std::string approval_id;
        // Adoption comes before the visibility query, so a grant adopted in this round already has
        // its row when that query runs.
        CT_ASSIGN_OR_RETURN(const bool adopt, adoptable(db, entry, *jti, peer, own_device, approval_id));
        if (adopt)
            CT_TRY(adopt_grant(db, entry, peer, approval_id));
        CT_ASSIGN_OR_RETURN(const bool visible, store::issued_grant_visible_to_peer(db, *jti, peer));
        // A jti that is not visible to this peer gets neither a revocation time nor a usage row,
        // so a peer cannot alter the records of another peer's grant by naming it.
        if (!visible)
            continue;
        const Json* revoked_at = ct::base::json::find_member(entry, "revoked_at");
        // Uses the time the peer reported, not now, and only where none is stored yet.
        // issued_grant_objects is reached through an issued_grants row with the same jti and peer,
        // which ties the update to the reporting peer.
        if (const auto at = revoked_at ? ct::base::json::read_signed(*revoked_at) : std::nullopt)
            CT_TRY(run_all(db,
                           {"UPDATE issued_grants SET revoked_at=COALESCE(revoked_at,?1) WHERE jti=?2 AND peer=?3",
                            "UPDATE issued_grant_objects SET revoked_at=COALESCE(revoked_at,?1) WHERE jti=?2 AND "
                            "EXISTS(SELECT 1 FROM issued_grants WHERE jti=?2 AND peer=?3)"},
                           {SqlValue(*at), SqlValue(*jti), SqlValue(std::string(peer))}));
        Json usage = Json::object();
        // Absent members are written as null, so every snapshot has the same set of names whatever
        // the peer left out.
        for (std::string_view name : {"budget_left", "uses_n", "last_used_at", "revoked_at"}) {
            const Json* value = ct::base::json::find_member(entry, name);
            usage[ct::base::json::text(name)] = value ? *value : Json(nullptr);
        }
        usage["fetched_at"] = now;
        usage["device_id"] = ct::base::json::text(peer);
        // The members are copied as the peer reported them, and a peer may report integers
        // beyond the canonical writer's ±(2^53 − 1) (a revocation time of 2^64 − 1): the
        // snapshot is only stored, never hashed or signed, so its sorted compact text keeps
        // every integer exact instead of failing the whole update.
        const std::string usage_json = ct::base::json::to_std(ct::base::json::write_compact(usage));
        // One row per grant and peer: a newer answer replaces the earlier snapshot, so no history
        // of usage builds up.
        CT_TRY(run_all(db,
                       {"INSERT INTO issued_grant_usage(jti,peer,usage_json,fetched_at) VALUES(?1,?2,?3,?4) ON "
                        "CONFLICT(jti,peer) DO UPDATE SET usage_json=excluded.usage_json, fetched_at=excluded.fetched_at"},
                       {SqlValue(*jti), SqlValue(std::string(peer)), SqlValue(usage_json), SqlValue(now)}));
    }
    return {};
}

}  // namespace

// Peer "d1" gives "peer_settings:d1". Writing the state and reading it must both go through this
// function, or the level choice would not find what was stored.
std::string peer_settings_key(std::string_view peer) { return "peer_settings:" + std::string(peer); }

Status apply_directive_result(RemoteRuntime& runtime, StateGuard& state, const ct::records::DeviceRecord& peer,
                              const ct::records::DirectiveResult& result) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const std::optional<std::string> stored, query_issued_directive_object(db, result.id));
    if (!stored)
        return {};
    // Parsed before ok is looked at, so a stored directive that cannot be read is an error even
    // when the peer's answer was a refusal.
    CT_ASSIGN_OR_RETURN(const ct::records::Directive directive, ct::records::parse_directive_json(*stored));
    if (!result.ok)
        return {};
    const std::int64_t now = runtime.now_unix_secs();
    const Json& args = directive.args.value;
    switch (directive.op) {
        case ct::records::DirectiveOp::revoke_grant:
        case ct::records::DirectiveOp::revoke_all_grants:
            // Both operations share this path: the jti argument narrows it to one grant, and
            // without it every grant of the peer is marked.
            return confirm_grant_revocation(db, peer.device_id, member_text(args, "jti"), now);
        case ct::records::DirectiveOp::set_device_label: {
            const auto label = member_text(args, "label");
            if (!label)
                return {};
            // The peer must echo the label that was asked for before the local name changes. A
            // missing label in its state also compares unequal and is refused.
            if (member_text(result.state.value, "label") != label)
                return ct::base::coded_error(kUnexpectedDirectiveResult);
            store::DeviceRowsRuntime rows = sqlite->device_rows();
            return store::rename_device(rows, peer.device_id, *label);
        }
        case ct::records::DirectiveOp::query_status:
            return record_peer_status(*sqlite, peer.device_id, result.state.value, now);
        case ct::records::DirectiveOp::query_grants:
            return record_peer_grants(*sqlite, peer.device_id, runtime.own_device_id(), result.state.value, now);
        // Other operations need no ledger change beyond the result row, which the caller has
        // already updated.
        default:
            return {};
    }
}

Result<std::optional<std::string>> query_issued_directive_object(store::RemoteStore& db, std::string_view id) {
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> rows,
                        store::query_texts(db, "SELECT object_json FROM issued_directive_objects WHERE id=?1",
                                           {SqlValue(std::string(id))}));
    // Here a missing row is an ordinary empty value, which apply_directive_result uses to pass
    // over unknown ids; the queries below treat it as an error.
    if (rows.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(rows.front());
}

Result<std::string> query_issued_grant_peer(store::RemoteStore& db, std::string_view jti) {
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> rows,
                        store::query_texts(db, "SELECT peer FROM issued_grants WHERE jti=?1", {SqlValue(std::string(jti))}));
    if (rows.empty())
        return store::state_unavailable();
    return rows.front();
}

Result<bool> query_issued_grant_revoked(store::RemoteStore& db, std::string_view jti) {
    // Keeps three outcomes apart: a failed read, no row, and a known answer. Only the last yields
    // a boolean, so a missing grant is never taken for an unrevoked one.
    CT_ASSIGN_OR_RETURN(const std::optional<bool> revoked, store::read_issued_grant_revoked(db, jti));
    if (!revoked)
        return store::state_unavailable();
    return *revoked;
}

Result<bool> query_revocation_target_confirmed(store::RemoteStore& db, std::string_view jti, std::string_view peer) {
    // The NULL test is done in SQL, so the column is 0 or 1 whenever a row exists. An open target
    // therefore reads as false, while a missing target is an error.
    CT_ASSIGN_OR_RETURN(auto row, store::query_first_row(db,
                                                         "SELECT confirmed_at IS NOT NULL FROM "
                                                         "issued_grant_revocation_targets WHERE jti=?1 AND peer=?2",
                                                         {SqlValue(std::string(jti)), SqlValue(std::string(peer))}));
    if (!row)
        return store::state_unavailable();
    auto confirmed = row->column_int64(0);
    if (!confirmed)
        return store::state_unavailable();
    return *confirmed != 0;
}

}  // namespace ct::remote
