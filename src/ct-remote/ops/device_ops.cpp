/*
 * Lists, revokes and renames paired devices, each operation turning its parameters into one answer
 * of {} or a result, or a failure code. A rename first decides under the state lock which road it
 * takes. Either the label travels to the device as a directive and the device's result settles the
 * answer, or the owner confirms and the local store is changed in one transaction. The lock is
 * taken anew for each of these steps, so nothing read from the store in one step is relied on in
 * the next.
 */
#include "ct-remote/ops/device_ops.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/relay/device_revocation.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;

namespace {

// Runs with the state lock held. The store hands over each record together with its revoked mark,
// so revoked devices stay in the list, in row order, and an empty store gives an empty array.
Result<Json> device_rows_listing(StateGuard& state) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<store::DeviceListEntry> entries, store::list_devices_in_row_order(sqlite->db()));
    Json devices = Json::array();
    for (const store::DeviceListEntry& entry : entries)
        devices.push_back(ct::records::device_list_entry_to_value(entry.record, entry.revoked));
    Json result = Json::object();
    result["devices"] = std::move(devices);
    return result;
}

// True when at least one capability is `execute`; a device with no capabilities gives false and is
// therefore renamed here.
bool may_execute(const ct::records::DeviceRecord& device) {
    return std::ranges::any_of(device.caps, [](const auto& cap) {
        return cap.named() == ct::records::DeviceCapabilityName::execute;
    });
}

// Whether the new label goes to the device itself as a directive: another device, reachable
// through a relay, that runs directives.
Result<bool> rename_on_device(StateGuard& state, const std::string& device_id) {
    // This device never sends itself a directive; its own label goes down the local road.
    if (device_id == state.runtime().own_device_id())
        return false;
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::optional<std::string> relay_url,
                        store::store_get_setting<std::string>(sqlite->db(), "relay_url"));
    // Without a stored relay address no directive could be delivered, so the rename stays local
    // even for a device that may execute.
    if (!relay_url)
        return false;
    // A device that fails to load ends the rename with that error, before any directive is sent or
    // the owner is asked.
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord device,
                        store::load_device(sqlite->db(), device_id, state.runtime().account_id()));
    return may_execute(device);
}

// The rename, the directory revision and its audit entry in one transaction; the device is
// loaded again inside it, since it may have changed while the owner confirmed.
Status rename_locally(StateGuard& state, const std::string& device_id, const std::string& label) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    // Each step below returns early on failure, before the commit, so label, directory revision
    // and audit entry are committed together or not at all.
    CT_ASSIGN_OR_RETURN(auto tx, state.store().begin_state_transaction());
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    CT_TRY(store::rename_device(rows, device_id, label));
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit commit, store::stage_directory_commit(rows));
    Json members = Json::object();
    members["device_id"] = device_id;
    members["by"] = "local";
    CT_TRY(state.runtime().append_remote_audit(state, "device_renamed", members));
    CT_TRY(state.store().commit_state_transaction(std::move(tx)));
    // The staged directory commit is finished only after the transaction has been committed; a
    // failed commit returns on the line above and never gets here.
    return commit.finish();
}

// The device applies its own label rule; this helper learns the new label from its result.
asio::awaitable<RemoteAnswer> rename_through_directive(std::shared_ptr<RemoteRuntime> runtime, std::string device_id,
                                                       std::string label, DirectiveWaitClock wait) {
    ct::records::DirectiveIntent intent;
    intent.aud = std::move(device_id);
    intent.op = ct::records::DirectiveOp::set_device_label;
    intent.args.value = Json::object();
    intent.args.value["label"] = std::move(label);
    // The two errors differ: a directive that could not be issued or answered keeps its own code,
    // while one that was answered with a refusal becomes "device_rename_failed".
    auto result = co_await prepare_directive(std::move(runtime), std::move(intent), std::move(wait));
    if (!result)
        co_return op_failure(result.error());
    if (!result->ok)
        co_return op_failure(coded_error("device_rename_failed"));
    co_return RemoteAnswer::success(Json::object());
}

}  // namespace

asio::awaitable<RemoteAnswer> devices_list_op(std::shared_ptr<RemoteRuntime> runtime) {
    co_return op_answer(co_await with_remote_state(*runtime, device_rows_listing));
}

// Checks the shape of the parameters only; `revoke_device` does the work, and its error code is
// passed on unchanged.
asio::awaitable<RemoteAnswer> devices_revoke_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    auto read = ct::records::read_params<ct::records::DeviceIdParams>(params);
    if (!read)
        co_return op_failure(read.error());
    auto revoked = co_await revoke_device(std::move(runtime), std::move(read->device_id));
    if (!revoked)
        co_return op_failure(revoked.error());
    co_return RemoteAnswer::success(Json::object());
}

// Renames a device by one of two roads, chosen by `rename_on_device`. Both need a label that is
// not empty, which is checked first so that neither a directive nor a question to the owner is
// spent on it.
asio::awaitable<RemoteAnswer> devices_rename_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                DirectiveWaitClock wait) {
    auto read = ct::records::read_params<ct::records::DeviceRenameParams>(params);
    if (!read)
        co_return op_failure(read.error());
    if (read->label.empty())
        co_return op_failure(coded_error(store::kInvalidDeviceLabel));
    // The lambda hands back a plain bool, so nothing that belongs to the locked state outlives the
    // lock.
    auto on_device = co_await with_remote_state(
        *runtime, [&](StateGuard& state) -> Result<bool> { return rename_on_device(state, read->device_id); });
    if (!on_device)
        co_return op_failure(on_device.error());
    if (*on_device)
        co_return co_await rename_through_directive(std::move(runtime), std::move(read->device_id),
                                                    std::move(read->label), std::move(wait));

    // The lock is not held while the owner is asked.
    Json asked = Json::object();
    // The owner sees the very id and label that `rename_locally` later writes; both stay in `read`
    // until then.
    asked["device_id"] = read->device_id;
    asked["label"] = read->label;
    auto confirmed = co_await runtime->production().confirm_locally("rename_device", JsonBox(std::move(asked)));
    if (!confirmed)
        co_return op_failure(confirmed.error());
    // A confirmation at a lower level is a valid reply but does not permit the change, so nothing
    // has been written when this refusal is returned.
    if (*confirmed != ct::core::ApprovalLevel::strong)
        co_return op_failure(coded_error("insufficient_level"));
    auto renamed = co_await with_remote_state(
        *runtime, [&](StateGuard& state) -> Status { return rename_locally(state, read->device_id, read->label); });
    if (!renamed)
        co_return op_failure(renamed.error());
    co_return RemoteAnswer::success(Json::object());
}

// Not a coroutine: the default clock is built here and moved into the operation's frame, so no
// temporary of the caller's co_await expression owns it.
asio::awaitable<RemoteAnswer> devices_rename_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    return devices_rename_op(params, std::move(runtime), DirectiveWaitClock{});
}

}  // namespace ct::remote
