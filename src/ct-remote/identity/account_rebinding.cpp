/*
 * Moves this device's identity, directory and database row to another account, using a marker in
 * the vault as the shared record of what was decided. The marker is written first, then the
 * identity, then the directory, then the row, and it is cleared last, so a repeat after a stop at
 * any of these points finds enough to continue. Each vault rewrite names the value it expects to
 * replace. The rest guards the start of such a move: it checks that the device is idle and
 * unpaired and sets a flag in the runtime under its lock.
 */
#include "ct-remote/identity/account_rebinding.hpp"

#include <string>

#include "ct-base/json_equal.hpp"
#include "ct-base/utf.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::records::Directory;
using ct::records::Identity;

namespace {

// The IN list makes the update repeatable. A row still under ?3 moves to ?1, and a row that
// already moved matches through ?1 and is set to the same value, which SQLite still counts as one
// change. A row under a third account matches nothing, so the count is 0.
constexpr std::string_view kRebindDeviceAccountSql =
    "UPDATE devices SET account_id=?1 WHERE id=?2 AND account_id IN (?1,?3)";

// Lines two to four begin with eight spaces.
constexpr std::string_view kActivityQuery =
    "SELECT EXISTS(SELECT 1 FROM pending_approvals UNION ALL SELECT 1 FROM grants\n"
    "        UNION ALL SELECT 1 FROM issued_grants UNION ALL SELECT 1 FROM issued_approvals\n"
    "        UNION ALL SELECT 1 FROM issued_directives UNION ALL SELECT 1 FROM directives\n"
    "        UNION ALL SELECT 1 FROM nonces UNION ALL SELECT 1 FROM remote_outbox)";

ct::base::Error rebinding_code(std::string_view code) { return ct::base::coded_error(code); }

// A record read from its namespace together with the value it was read from, which its
// rewrite expects to replace.
template <class R>
struct StoredRecord {
    R record;
    JsonBox value;
};

// `absent_code` answers for a namespace that holds nothing; a value that is not an object
// or array, or fails to read, is "invalid_json".
template <class R>
Result<StoredRecord<R>> read_stored_record(const ct::vault::Vault& vault, std::string_view ns,
                                           std::string_view absent_code) {
    // Two layers are unwrapped here: the outer result says whether the read worked, the inner
    // optional whether the namespace holds anything. They are tested in that order because each
    // one may only be dereferenced after its own test.
    auto stored = ct::vault::get_private_metadata(vault, ns);
    if (!stored)
        return rebinding_code(kRemoteMetadataUnavailable);
    if (!*stored)
        return rebinding_code(absent_code);
    if (!(**stored)->is_object() && !(**stored)->is_array())
        return rebinding_code("invalid_json");
    auto record = ct::records::from_value<R>(***stored);
    if (!record)
        return rebinding_code("invalid_json");
    return StoredRecord<R>{std::move(*record), std::move(**stored)};
}

// The directory lists this device alone, unrevoked and as the record says.
bool only_entry_is(const Directory& directory, const ct::records::DeviceRecord& record) {
    // The size test comes first, so front() is never called on an empty list. The account is not
    // compared here; callers that care about it test it themselves.
    return directory.records.size() == 1 && !directory.records.front().revoked &&
           ct::records::same_value(directory.records.front().record, record);
}

// The marker when the namespace holds an object; none for absent or any other value.
Result<std::optional<JsonBox>> read_pending_marker(const ct::vault::Vault& vault) {
    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteAccountRebindingNamespace);
    if (!stored)
        return rebinding_code(kRemoteMetadataUnavailable);
    // A value that is not an object counts as no marker. finish_store_rebinding clears the marker
    // by putting null, so a null found here means that the last move was completed.
    if (!*stored || !(**stored)->is_object())
        return std::optional<JsonBox>();
    return std::move(*stored);
}

// The write goes through only against the value the record was read from. A record changed in
// between therefore ends in the same error as a failed write, instead of being overwritten.
Status rewrite_record(const ct::vault::Vault& vault, std::string_view ns, const Json& value, const JsonBox& expected) {
    if (!ct::vault::put_private_metadata(vault, ns, value, expected))
        return rebinding_code(kRemoteMetadataUnavailable);
    return {};
}

}  // namespace

bool rebinding_account_allowed(std::string_view account_id) {
    // The limit counts bytes, not characters: 128 characters of two bytes each make 256 and pass,
    // one more makes 258 and fails.
    return !account_id.empty() && account_id.size() <= kMaxAccountIdBytes && ct::base::is_valid_utf8(account_id) &&
           !ct::base::has_control_character(account_id);
}

Status rebind_identity_to_account(const ct::vault::Vault& vault, std::string_view account_id,
                                  const ct::records::DeviceRecord& record) {
    CT_ASSIGN_OR_RETURN(const auto identity, read_stored_record<Identity>(vault, ct::vault::kRemoteIdentityNamespace,
                                                                          kRemoteMetadataUnavailable));
    CT_ASSIGN_OR_RETURN(const auto directory, read_stored_record<Directory>(
                                                  vault, ct::vault::kRemoteDirectoryNamespace,
                                                  kRemoteMetadataUnavailable));
    // All three conditions are settled before the marker namespace is touched, so a refusal here
    // leaves the vault as it was.
    if (!ct::records::same_value(identity.record.local, record) || !only_entry_is(directory.record, record) ||
        !rebinding_account_allowed(account_id))
        return rebinding_code(kPairingRequiresUnpairedDevice);

    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteAccountRebindingNamespace);
    if (!stored)
        return rebinding_code(kRemoteMetadataUnavailable);
    if (*stored && (**stored)->is_object()) {
        // A rebinding decided earlier and not finished. Writing a new marker over it would
        // carry an account the vault records may already have moved to as "from", and the
        // database row would then match neither side. The same decision is applied as it was
        // recorded; another one waits for the start-up that finishes the first.
        const auto to = ct::base::json::text_member(***stored, "to");
        const auto device_id = ct::base::json::text_member(***stored, "device_id");
        if (!to || *to != account_id || !device_id || *device_id != record.device_id)
            return rebinding_code(store::kDeviceDirectoryMismatch);
        return apply_account_rebinding(vault);
    }

    // "from" is the account the identity holds now, before any rewrite. It has to be recorded
    // because once the identity and directory carry "to", the marker is what still tells
    // finish_store_rebinding which account the database row may be under.
    Json marker = Json::object();
    marker["from"] = ct::base::json::text(identity.record.account);
    marker["to"] = ct::base::json::text(account_id);
    marker["device_id"] = ct::base::json::text(record.device_id);
    // The expected value is what was read above: nothing, or a leftover that is not an object. If
    // another writer put a marker there meanwhile, this write fails and that marker stands.
    if (!ct::vault::put_private_metadata(vault, ct::vault::kRemoteAccountRebindingNamespace, marker, *stored))
        return rebinding_code(kRemoteMetadataUnavailable);
    crash_point("rebind.marker");
    return apply_account_rebinding(vault);
}

Status apply_account_rebinding(const ct::vault::Vault& vault) {
    CT_ASSIGN_OR_RETURN(const std::optional<JsonBox> marker, read_pending_marker(vault));
    if (!marker)
        return {};
    // The records are read afresh, also when rebind_identity_to_account has just read them, since
    // the rewrites below need the values as they are now.
    CT_ASSIGN_OR_RETURN(auto identity, read_stored_record<Identity>(vault, ct::vault::kRemoteIdentityNamespace,
                                                                    kRemoteMetadataUnavailable));
    CT_ASSIGN_OR_RETURN(auto directory, read_stored_record<Directory>(vault, ct::vault::kRemoteDirectoryNamespace,
                                                                      kRemoteMetadataUnavailable));
    const auto from = ct::base::json::text_member(**marker, "from");
    const auto to = ct::base::json::text_member(**marker, "to");
    const auto device_id = ct::base::json::text_member(**marker, "device_id");
    // The lambda dereferences `from` and `to` only when it is called. The condition below calls it
    // last, after both are known to be present, and that order must stay.
    const auto either = [&](const std::string& account) { return account == *from || account == *to; };
    // Example: a move from A to B stopped after the identity was written. The identity now says B
    // and the directory still A; both pass `either`, the identity is written again as B and the
    // directory follows. An identity under C would fail before any write.
    if (!from || !to || !rebinding_account_allowed(*to) || !device_id ||
        *device_id != identity.record.local.device_id || !only_entry_is(directory.record, identity.record.local) ||
        !either(identity.record.account) || !either(directory.record.account))
        return rebinding_code(store::kDeviceDirectoryMismatch);

    identity.record.account = std::string(*to);
    CT_TRY(rewrite_record(vault, ct::vault::kRemoteIdentityNamespace, ct::records::to_value(identity.record),
                          identity.value));
    crash_point("rebind.identity");
    directory.record.account = std::string(*to);
    CT_TRY(rewrite_record(vault, ct::vault::kRemoteDirectoryNamespace, ct::records::to_value(directory.record),
                          directory.value));
    crash_point("rebind.directory");
    return {};
}

Result<store::Statement> rebind_device_account(store::RemoteStore& store) {
    return store.db().prepare(kRebindDeviceAccountSql);
}

Status finish_store_rebinding(const ct::vault::Vault& vault, store::RemoteStore& store, const Identity& identity) {
    CT_ASSIGN_OR_RETURN(const std::optional<JsonBox> marker, read_pending_marker(vault));
    if (!marker)
        return {};
    const auto from = ct::base::json::text_member(**marker, "from");
    if (!from)
        return rebinding_code(store::kDeviceDirectoryMismatch);

    // The count is taken before the update, so a database with no device row or with several is
    // refused while its rows are still untouched.
    CT_ASSIGN_OR_RETURN(const std::int64_t rows, store::query_integer(store, "SELECT COUNT(*) FROM devices", {}));
    if (rows != 1)
        return rebinding_code(store::kDeviceDirectoryMismatch);

    // The new account is taken from the identity, not from the marker's "to", because
    // apply_account_rebinding has already brought the identity to it. A failure to prepare, bind
    // or run gives one and the same code.
    auto update = rebind_device_account(store);
    if (!update || !update->bind_all({store::SqlValue(identity.account), store::SqlValue(identity.local.device_id),
                                      store::SqlValue(std::string(*from))}) ||
        !update->run())
        return store::state_unavailable();
    // changes() reports on the latest data change of the connection, so it has to be read before
    // any other statement that writes. Zero means that the id or the account of the row did not
    // fit.
    if (store.db().changes() != 1)
        return rebinding_code(store::kDeviceDirectoryMismatch);
    crash_point("rebind.row");

    // The marker goes last. A stop before this line leaves it in place, and the next run updates
    // the row to the account it already has, counts one change and clears the marker then.
    if (!ct::vault::put_private_metadata(vault, ct::vault::kRemoteAccountRebindingNamespace, Json(nullptr), *marker))
        return rebinding_code(kRemoteMetadataUnavailable);
    return {};
}

Status require_unpaired_device(RemoteRuntime& runtime) {
    // The lock is held to the end of the function, so no work that needs it can begin between the
    // checks and the setting of the flag.
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    store::RemoteStore* database = state.store().database();
    if (database == nullptr)
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(const std::vector<store::DeviceListEntry> rows, store::list_devices(*database));
    const RemoteMaps& maps = state.maps();
    const bool alone = rows.size() == 1 && !rows.front().revoked &&
                       ct::base::json::same_json_value(ct::records::to_value(rows.front().record),
                                                       runtime.own_device());
    // These maps live in the runtime's memory, while the query further down looks at what the
    // database keeps. Both must be empty, since either can hold work without the other showing it.
    const bool idle = !maps.pairing.pending && maps.retries.empty() && maps.executions.empty() && maps.results.empty();
    if (!alone || !idle)
        return rebinding_code(kPairingRequiresUnpairedDevice);
    CT_ASSIGN_OR_RETURN(const std::int64_t active, store::query_integer(*database, kActivityQuery, {}));
    if (active != 0)
        return rebinding_code(kPairingRequiresUnpairedDevice);
    runtime.identity_changed_ = true;  // the state lock is held through `state`
    return {};
}

Status require_unpaired_mark(RemoteRuntime& runtime) {
    const std::lock_guard lock(runtime.mutex_);
    // Poisoning is tested before the flag, because the flag of a poisoned runtime says nothing
    // reliable about the device.
    if (runtime.poisoned_)
        return store::state_unavailable();
    if (!runtime.identity_changed_)
        return rebinding_code(kPairingRequiresUnpairedDevice);
    return {};
}

void clear_identity_changed_flag(RemoteRuntime& runtime) {
    const std::lock_guard lock(runtime.mutex_);
    // A poisoned runtime keeps the flag as it is, set or not, and the caller gets no sign that
    // nothing was cleared.
    if (!runtime.poisoned_)
        runtime.identity_changed_ = false;
}

}  // namespace ct::remote
