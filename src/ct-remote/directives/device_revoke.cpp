/*
 * Withdraws a paired device's standing in the local store. revoke_device_locally does the row
 * changes and the audit entry on whatever transaction is already open, so a larger operation can
 * include it; commit_device_revocation supplies that transaction, stages the directory revision
 * after the changes and commits. Both work under the caller's state lock, and an error before the
 * commit leaves none of the steps in place.
 */
#include "ct-remote/directives/device_revoke.hpp"

#include "ct-base/json.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using store::SqlValue;

Result<std::vector<std::string>> revoke_device_locally(RemoteRuntime& runtime, StateGuard& state,
                                                       std::string_view device_id, std::string_view by) {
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    const SqlValue id{std::string(device_id)};
    CT_ASSIGN_OR_RETURN(const std::int64_t paired,
                        store::query_integer(db, "SELECT EXISTS(SELECT 1 FROM devices WHERE id=?1 AND account_id=?2)",
                                             {id, SqlValue(runtime.account_id())}));
    // Must come before the updates: they match on the device id or issuer alone, so this query is
    // what limits the revocation to the runtime's account.
    if (paired == 0)
        return ct::base::coded_error("unpaired_device");
    // Each statement uses both ?1 (the time) and ?2 (the device), so one loop can bind the same
    // pair to all four. Repeating them is harmless: a device revoked at 100 and again at 200 keeps
    // 100, existing tombstones stay, and grants already revoked are not matched again.
    static constexpr std::string_view kStatements[] = {
        "UPDATE devices SET revoked_at=COALESCE(revoked_at,?1), trust='revoked' WHERE id=?2",
        "INSERT INTO revoked_jti (jti, revoked_at) SELECT jti, ?1 FROM grants WHERE iss=?2 ON CONFLICT(jti) DO NOTHING",
        "UPDATE grants SET revoked_at=?1 WHERE iss=?2 AND revoked_at IS NULL",
        "UPDATE pending_approvals SET state='cancelled', resolved_at=?1 WHERE approver=?2 AND state IN "
        "('approved','approved_unused')",
    };
    for (std::string_view sql : kStatements)
        if (!store::execute_sql_params(db, sql, {SqlValue(now), id}))
            return store::state_unavailable();
    Json members = Json::object();
    members["device_id"] = ct::base::json::text(device_id);
    members["by"] = ct::base::json::text(by);
    CT_TRY(runtime.append_remote_audit(state, "device_revoked", members));

    // Read back after the updates, within the same transaction, so the list already reflects the
    // approvals just cancelled.
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> ids, store::list_pending_ids(db));
    std::vector<std::string> cancelled;
    for (const std::string& approval_id : ids) {
        CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord record, store::load_pending_approval(db, approval_id));
        if (record.state == PendingState::cancelled)
            cancelled.push_back(approval_id);
    }
    return cancelled;
}

ct::base::Result<std::vector<std::string>> commit_device_revocation(RemoteRuntime& runtime, StateGuard& state,
                                                                    std::string_view device_id, std::string_view by) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(sqlite->db(), sqlite->metadata()));
    CT_ASSIGN_OR_RETURN(std::vector<std::string> cancelled, revoke_device_locally(runtime, state, device_id, by));
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit directory_commit, store::stage_directory_commit(rows));
    // The commit comes before finish(), whose result is ignored because the revocation already
    // stands by then.
    CT_TRY(store::commit_state_transaction(std::move(tx)));
    (void)directory_commit.finish();
    return cancelled;
}

}  // namespace ct::remote
