/*
 * Revokes one grant by id, or every grant not yet revoked, by writing a tombstone, marking the
 * grant row and appending an audit entry. The first two functions run inside a transaction the
 * caller has opened; revoke_grant_op supplies the lock and transaction for a single id. Any failed
 * step returns its error before the commit.
 */
#include "ct-remote/grants/grant_revoke.hpp"

#include <string>

#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Status;
using ct::base::json::Json;
using store::SqlValue;

Status revoke_grant(RemoteRuntime& runtime, StateGuard& state, std::string_view jti, std::string_view by) {
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    // The tombstone needs no grant row: for an unknown id the UPDATE matches nothing and the call
    // still succeeds. An id revoked at 100 and again at 200 keeps 100 in both tables.
    if (!store::execute_sql_params(db, "INSERT INTO revoked_jti (jti, revoked_at) VALUES (?1, ?2) ON CONFLICT(jti) DO NOTHING",
                                   {SqlValue(std::string(jti)), SqlValue(now)}) ||
        !store::execute_sql_params(db, "UPDATE grants SET revoked_at=COALESCE(revoked_at, ?1) WHERE jti=?2",
                                   {SqlValue(now), SqlValue(std::string(jti))}))
        return store::state_unavailable();
    Json members = Json::object();
    members["jti"] = ct::base::json::text(jti);
    members["by"] = ct::base::json::text(by);
    return runtime.append_remote_audit(state, "grant_revoked", members);
}

Status revoke_all_received_grants(RemoteRuntime& runtime, StateGuard& state, std::string_view by) {
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    // The tombstones must be written first, since they are selected by `revoked_at IS NULL`; after
    // the UPDATE that selection would be empty. Rows already revoked keep their time.
    if (!store::execute_sql_params(db,
                                   "INSERT INTO revoked_jti (jti, revoked_at) SELECT jti, ?1 FROM grants WHERE "
                                   "revoked_at IS NULL ON CONFLICT(jti) DO NOTHING",
                                   {SqlValue(now)}) ||
        !store::execute_sql_params(db, "UPDATE grants SET revoked_at=?1 WHERE revoked_at IS NULL", {SqlValue(now)}))
        return store::state_unavailable();
    // The single entry says `all` instead of listing ids, and is appended even when no row was
    // left to revoke.
    Json members = Json::object();
    members["all"] = true;
    members["by"] = ct::base::json::text(by);
    return runtime.append_remote_audit(state, "grant_revoked", members);
}

Status revoke_grant_op(RemoteRuntime& runtime, std::string_view jti, std::string_view by) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    // Opened after the lock is taken, and declared after it, so on an early return the transaction
    // is destroyed before the lock is released.
    auto tx = store::begin_state_transaction(sqlite->db(), sqlite->metadata());
    if (!tx)
        return store::state_unavailable();
    CT_TRY(revoke_grant(runtime, state, jti, by));
    return store::commit_state_transaction(std::move(*tx));
}

}  // namespace ct::remote
