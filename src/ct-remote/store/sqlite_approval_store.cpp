#include "ct-remote/store/sqlite_approval_store.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-records/record.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/approvals/timer_pass.hpp"

namespace ct::remote::store {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

Status sqlite_row_update(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params) {
    if (!execute_sql_params(store, sql, params))
        return state_unavailable();
    return {};
}

}  // namespace

Result<PendingApproval> pending_approval_value(std::string_view id, const PendingApprovalRecord& record) {
    PendingApproval row;
    row.id = std::string(id);
    row.claimed_at = record.claimed_at;
    row.approval_request = JsonBox(ct::records::to_value(record.request));
    OperationRequest& operation = row.operation;
    operation.canonical = JsonBox(ct::records::to_value(record.canonical));
    if (record.canonical.extra_fields.is_object())
        for (const auto& [name, value] : record.canonical.extra_fields.items())
            operation.extras.emplace(std::string(name), JsonBox(value));
    const auto& agent = record.canonical.agent;
    operation.requester = RequesterKey{agent.uid, agent.pid};
    operation.agent = AgentIdentity{agent.exe_sha256, 0, agent.uid, agent.pid};
    Json context = Json::object();
    context["session_id"] = ct::base::json::text(record.session_id);
    operation.context = JsonBox(std::move(context));
    row.state = record.state;
    row.created_at = record.created_at;
    row.session_id = record.session_id;
    if (record.decision)
        row.decision = JsonBox(ct::records::to_value(*record.decision));
    row.epoch = record.epoch;
    return row;
}

SqliteApprovalStore::SqliteApprovalStore(SqliteStoreParts parts)
    : store_(std::move(parts.store)),
      metadata_(std::move(parts.metadata)),
      directory_(std::move(parts.directory)),
      outbound_(std::move(parts.outbound)) {}

DeviceRowsRuntime SqliteApprovalStore::device_rows() {
    return DeviceRowsRuntime{store_, *directory_, outbound_.account_id, outbound_.device_id, *outbound_.clock,
                             [this](std::string_view op, Json members) { return append_remote_audit(op, members); }};
}

Result<PendingApproval> SqliteApprovalStore::load_pending_approval(std::string_view id) {
    CT_ASSIGN_OR_RETURN(const PendingApprovalRecord record, store::load_pending_approval(store_, id));
    return pending_approval_value(id, record);
}

Status SqliteApprovalStore::mark_approved_unused(std::string_view id) {
    return sqlite_row_update(store_, "UPDATE pending_approvals SET state='approved_unused' WHERE id=?1 AND state='approved'",
                             {SqlValue(std::string(id))});
}

Status SqliteApprovalStore::mark_executed(std::string_view id) {
    return sqlite_row_update(store_, "UPDATE pending_approvals SET state='executed' WHERE id=?1 AND state='approved'",
                             {SqlValue(std::string(id))});
}

Status SqliteApprovalStore::mark_claimed(std::string_view id, std::int64_t now) {
    return sqlite_row_update(store_, "UPDATE pending_approvals SET claimed_at=?1 WHERE id=?2 AND claimed_at IS NULL",
                             {SqlValue(now), SqlValue(std::string(id))});
}

Status SqliteApprovalStore::consume_approval_tx(std::string_view id, PendingState final_state) {
    return ct::remote::consume_approval_tx(*this, id, final_state);
}

Result<JsonBox> SqliteApprovalStore::load_device(std::string_view device_id) {
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord device, store::load_device(store_, device_id, account_id()));
    return JsonBox(ct::records::to_value(device));
}

Result<std::vector<JsonBox>> SqliteApprovalStore::list_trusted_devices() {
    CT_ASSIGN_OR_RETURN(const auto devices, store::list_trusted_devices(store_, account_id()));
    std::vector<JsonBox> out;
    out.reserve(devices.size());
    for (const auto& device : devices)
        out.emplace_back(ct::records::to_value(device));
    return out;
}

Result<std::optional<ct::ipc::Settings>> SqliteApprovalStore::get_local_settings() {
    return store_get_setting<ct::ipc::Settings>(store_, "local_settings");
}

Result<std::optional<std::string>> SqliteApprovalStore::get_setting_string(std::string_view key) {
    return store_get_setting<std::string>(store_, key);
}

Result<std::optional<std::uint64_t>> SqliteApprovalStore::get_setting_u64(std::string_view key) {
    return store_get_setting<std::uint64_t>(store_, key);
}

Status SqliteApprovalStore::put_local_settings(const ct::ipc::Settings& settings, std::string_view set_by,
                                               std::int64_t set_at) {
    return put_setting_settings(store_, "local_settings", settings, set_by, set_at);
}

Status SqliteApprovalStore::put_mode_setting(std::string_view mode, std::string_view set_by, std::int64_t set_at) {
    return put_setting_text(store_, "mode", mode, set_by, set_at);
}

Result<std::unique_ptr<ct::remote::StateTransaction>> SqliteApprovalStore::begin_state_transaction() {
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(store_, *metadata_));
    return std::unique_ptr<ct::remote::StateTransaction>(std::make_unique<store::StateTransaction>(std::move(tx)));
}

Status SqliteApprovalStore::commit_state_transaction(std::unique_ptr<ct::remote::StateTransaction> tx) {
    auto* own = dynamic_cast<store::StateTransaction*>(tx.get());
    if (!own)
        return state_unavailable();
    return store::commit_state_transaction(std::move(*own));
}

Status SqliteApprovalStore::set_local_grant_mode(ct::remote::StateTransaction&, const ct::ipc::Settings& settings,
                                                 std::string_view setter) {
    DeviceRowsRuntime rows = device_rows();
    return store::set_local_grant_mode(rows, settings, setter);
}

Status SqliteApprovalStore::append_remote_audit(std::string_view op, const Json& fields) {
    Json entry = fields.is_object() ? fields : Json::object();
    entry["op"] = ct::base::json::text(op);
    entry["account_id"] = ct::base::json::text(outbound_.account_id);
    entry["source_device"] = ct::base::json::text(outbound_.device_id);
    return append_audit_entry(store_, *metadata_, std::move(entry), now());
}

Status SqliteApprovalStore::run_remote_timers(std::int64_t now) {
    bool changed = false;
    return run_remote_timers(now, [](std::string_view) {}, changed);
}

Status SqliteApprovalStore::run_remote_timers(std::int64_t now,
                                              const std::function<void(std::string_view)>& forget_execution,
                                              bool& changed) {
    StoreTimerParts parts{store_, *metadata_, outbound_,
                          [this](std::string_view id) {
                              return ct::remote::consume_approval_tx(*this, id, PendingState::expired);
                          },
                          forget_execution};
    return run_store_timer_steps(parts, now, changed);
}

Result<SqliteApprovalStore*> sqlite_store_of(ApprovalStore& store) {
    auto* sqlite = dynamic_cast<SqliteApprovalStore*>(&store);
    if (!sqlite)
        return state_unavailable();
    return sqlite;
}

}  // namespace ct::remote::store
