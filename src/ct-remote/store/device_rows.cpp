/*
 * Keeps the devices table and some rows beside it: used nonces, outgoing envelopes and the local
 * grant settings. A record is turned into its column texts before it is written, and reads rebuild
 * it from record_json. After device rows change, stage_directory_commit hands the table's present
 * entries to the vault directory; finish belongs after the store commit, and a DirectoryCommit
 * dropped before that aborts its staged revision. reconcile_devices_with_directory goes the other
 * way and fills an empty table from directory entries. It is also the one function here that opens
 * a transaction itself; elsewhere the caller decides what commits together.
 */
#include "ct-remote/store/device_rows.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote::store {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;

namespace {

// The texts of a device row's columns, all made before anything is written.
struct DeviceColumns {
    std::string os;
    std::string key_kind;
    std::string dk_pub;
    std::optional<std::string> akq_pub;
    std::optional<std::string> akq_alg;
    std::optional<std::string> aks_pub;
    std::optional<std::string> aks_alg;
    std::string caps;
    std::optional<std::string> attestation;
    // The full record in canonical form. Reads in this code parse this text and not the separate
    // columns, so a change to either must be made to both.
    std::string record_json;
};

// Without a key both outputs stay empty, and insert_device then stores NULL in both columns.
Status approval_key_columns(const std::optional<ct::records::ApprovalKey>& key, std::optional<std::string>& pub,
                            std::optional<std::string>& alg) {
    if (!key)
        return {};
    CT_ASSIGN_OR_RETURN(pub, ct::records::canonical_json_bytes(key->pub));
    CT_ASSIGN_OR_RETURN(alg, ct::records::enumeration_name(key->alg));
    return {};
}

// The first conversion that fails ends the call, so insert_device returns that error with no row
// written.
Result<DeviceColumns> device_columns(const DeviceRecord& record) {
    DeviceColumns columns;
    CT_ASSIGN_OR_RETURN(columns.os, ct::records::enumeration_name(record.os));
    CT_ASSIGN_OR_RETURN(columns.key_kind, ct::records::enumeration_name(record.key_kind));
    CT_ASSIGN_OR_RETURN(columns.dk_pub, ct::records::canonical_json_bytes(record.dk_pub));
    CT_TRY(approval_key_columns(record.ak_q, columns.akq_pub, columns.akq_alg));
    CT_TRY(approval_key_columns(record.ak_s, columns.aks_pub, columns.aks_alg));
    CT_ASSIGN_OR_RETURN(columns.caps, ct::records::canonical_json_bytes(record.caps));
    if (record.attestation) {
        CT_ASSIGN_OR_RETURN(columns.attestation, ct::records::canonical_json_bytes(*record.attestation));
    }
    CT_ASSIGN_OR_RETURN(columns.record_json, ct::records::canonical_json_bytes(record));
    return columns;
}

// An absent text becomes SQL NULL, which stays distinct from an empty string.
SqlValue optional_value(const std::optional<std::string>& text) { return text ? SqlValue(*text) : SqlValue(nullptr); }

// Runs one statement; any failure is "state_unavailable".
Status run_statement(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params) {
    if (!execute_sql_params(store, sql, params))
        return state_unavailable();
    return {};
}

// At most 100 bytes of UTF-8, not empty or white space only, no C0 or C1 control character
// and no DEL.
bool device_label_allowed(std::string_view label) {
    if (label.size() > kMaxDeviceLabelBytes || !ct::base::is_valid_utf8(label))
        return false;
    if (ct::base::trim_white_space(label).empty())
        return false;
    // Control characters are looked for by code point, not by byte: U+00C9 is the bytes C3 89, and
    // a byte test for 0x7F to 0x9F would refuse it because of the 89. Decoding relies on the UTF-8
    // check above.
    for (std::size_t at = 0; at < label.size();) {
        const ct::base::Utf8Char c = ct::base::decode_utf8_char(label, at);
        if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F))
            return false;
        at += c.length;
    }
    return true;
}

}  // namespace

// Each inserted row starts with trust 'verified_sas' and names no revoked_at. An entry that is
// already revoked needs a second statement, as in reconcile_devices_with_directory.
Status insert_device(RemoteStore& store, const DeviceRecord& record, std::string_view account_id,
                     std::int64_t added_at) {
    CT_ASSIGN_OR_RETURN(DeviceColumns columns, device_columns(record));
    return run_statement(
        store,
        "INSERT INTO devices (id, account_id, label, os, key_kind, dk_pub, akq_pub, akq_alg, aks_pub, "
        "aks_alg, caps, attestation, trust, added_at, record_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, 'verified_sas', ?13, ?14)",
        {SqlValue(record.device_id), SqlValue(std::string(account_id)), SqlValue(record.label),
         SqlValue(std::move(columns.os)), SqlValue(std::move(columns.key_kind)), SqlValue(std::move(columns.dk_pub)),
         optional_value(columns.akq_pub), optional_value(columns.akq_alg), optional_value(columns.aks_pub),
         optional_value(columns.aks_alg), SqlValue(std::move(columns.caps)), optional_value(columns.attestation),
         SqlValue(added_at), SqlValue(std::move(columns.record_json))});
}

// The order of the checks decides the code a caller sees: no row, then revocation, then account,
// then trust. A revoked device of another account therefore gives "revoked_device", not
// "untrusted_device".
Result<DeviceRecord> load_device(RemoteStore& store, std::string_view device_id, std::string_view account_id) {
    CT_ASSIGN_OR_RETURN(
        const auto row,
        query_first_row(store, "SELECT record_json, trust, revoked_at, account_id FROM devices WHERE id = ?1",
                        {SqlValue(std::string(device_id))}));
    if (!row)
        return ct::base::coded_error("unpaired_device");
    auto record_json = row->column_text(0);
    auto trust = row->column_text(1);
    // Two layers: the outer result fails when the column cannot be read, the inner optional is
    // empty for NULL.
    auto revoked_at = row->column_optional_int64(2);
    auto stored_account = row->column_text(3);
    if (!record_json || !trust || !revoked_at || !stored_account)
        return state_unavailable();
    // Either mark is enough. The test asks whether revoked_at has a value, not what it is, so a
    // stored 0 also counts as revoked.
    if (*revoked_at || *trust == "revoked")
        return ct::base::coded_error("revoked_device");
    if (*stored_account != account_id)
        return ct::base::coded_error("untrusted_device");
    // An allow list: a trust text other than these two is refused, including one added to the
    // table later.
    if (*trust != "verified_sas" && *trust != "recovery")
        return ct::base::coded_error("untrusted_device");
    return ct::records::parse_device_record_json(*record_json);
}

// Applies load_device's account, revocation and trust conditions in SQL, so the two must change
// together. One record that does not parse fails the whole list instead of being left out.
Result<std::vector<DeviceRecord>> list_trusted_devices(RemoteStore& store, std::string_view account_id) {
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> texts,
                        query_texts(store,
                                    "SELECT record_json FROM devices WHERE account_id = ?1 AND revoked_at IS NULL AND "
                                    "trust IN ('verified_sas', 'recovery') ORDER BY id",
                                    {SqlValue(std::string(account_id))}));
    std::vector<DeviceRecord> devices;
    for (const std::string& text : texts) {
        CT_ASSIGN_OR_RETURN(DeviceRecord record, ct::records::parse_device_record_json(text));
        devices.push_back(std::move(record));
    }
    return devices;
}

namespace {

// `sql` must select record_json as column 0 and revoked_at as column 1. Whether an entry is
// revoked follows from revoked_at alone; the trust text is not read.
Result<std::vector<DeviceListEntry>> device_entries(RemoteStore& store, std::string_view sql) {
    std::vector<DeviceListEntry> entries;
    CT_TRY(for_each_row(
        store, sql, {}, [&](const Statement& row) -> Status {
            auto record_json = row.column_text(0);
            auto revoked_at = row.column_optional_int64(1);
            if (!record_json || !revoked_at)
                return state_unavailable();
            CT_ASSIGN_OR_RETURN(DeviceRecord record, ct::records::parse_device_record_json(*record_json));
            entries.push_back(DeviceListEntry{std::move(record), revoked_at->has_value()});
            return {};
        }));
    return entries;
}

}  // namespace

// Includes revoked devices and those of every account, unlike list_trusted_devices.
Result<std::vector<DeviceListEntry>> list_devices(RemoteStore& store) {
    return device_entries(store, "SELECT record_json, revoked_at FROM devices ORDER BY id");
}

Result<std::vector<DeviceListEntry>> list_devices_in_row_order(RemoteStore& store) {
    return device_entries(store, "SELECT record_json, revoked_at FROM devices ORDER BY rowid");
}

// Rebuilds the table from entries the directory has confirmed. Times are not carried over:
// added_at, and revoked_at for revoked entries, are both set to `now`.
Status reconcile_devices_with_directory(RemoteStore& store, std::string_view account_id,
                                        const std::vector<DeviceListEntry>& entries, DeviceDirectoryStore& directory,
                                        std::int64_t now, const DeviceKeyCheck& check_keys) {
    CT_TRY(directory.verify_directory(account_id, entries));
    // Counts rows of any account, revoked ones too. A single row stops the rebuild, so existing
    // devices are never merged with directory entries.
    CT_ASSIGN_OR_RETURN(const std::int64_t rows, query_integer(store, "SELECT COUNT(*) FROM devices", {}));
    if (rows != 0 || account_id.empty())
        return ct::base::coded_error(kDeviceDirectoryMismatch);
    auto tx = Transaction::begin(store.db());
    if (!tx)
        return state_unavailable();
    for (const DeviceListEntry& entry : entries) {  // any failure drops `tx`: ROLLBACK
        // The key check comes before the insert, and one refused record undoes the rows already
        // written for earlier entries.
        CT_TRY(check_keys(entry.record));
        CT_TRY(insert_device(store, entry.record, account_id, now));
        // Sets both revocation marks, since load_device accepts either while device_entries looks
        // at revoked_at only.
        if (entry.revoked)
            CT_TRY(run_statement(store, "UPDATE devices SET revoked_at=?1,trust='revoked' WHERE id=?2",
                                 {SqlValue(now), SqlValue(entry.record.device_id)}));
    }
    if (!tx->commit())
        return state_unavailable();
    return {};
}

// Relies on the table's constraints to detect reuse: the insert itself is the test, so there is no
// gap between looking up a nonce and storing it. A constraint failure is reported as "replay",
// other failures as "state_unavailable".
Status record_nonce(RemoteStore& store, std::string_view nonce, std::string_view digest, std::int64_t used_at,
                    std::int64_t exp) {
    auto inserted = execute_sql_params(
        store, "INSERT OR FAIL INTO nonces (nonce, digest, used_at, exp) VALUES (?1, ?2, ?3, ?4)",
        {SqlValue(std::string(nonce)), SqlValue(std::string(digest)), SqlValue(used_at), SqlValue(exp)});
    if (inserted)
        return {};
    if (inserted.error().code == kSqliteConstraint)
        return ct::base::coded_error("replay");
    return state_unavailable();
}

Status enqueue_outbox_envelope(RemoteStore& store, const ct::records::Envelope& envelope) {
    CT_ASSIGN_OR_RETURN(std::string envelope_json, ct::records::canonical_json_bytes(envelope));
    // Hashed before the text is moved into the insert below; afterwards envelope_json no longer
    // holds it.
    const std::string envelope_hash = ct::records::sha256_hex(envelope_json);
    CT_TRY(run_statement(store, "INSERT INTO remote_outbox (envelope_json, exp) VALUES (?1, ?2)",
                         {SqlValue(std::move(envelope_json)), SqlValue(envelope.exp)}));
    // A receipt that already exists for this hash is kept with its stage and exp, so queueing the
    // same envelope again does not set it back to 'pending'.
    return run_statement(
        store, "INSERT OR IGNORE INTO remote_outbox_receipts(envelope_hash,stage,exp) VALUES(?1,'pending',?2)",
        {SqlValue(envelope_hash), SqlValue(envelope.exp)});
}

// Keeps a pointer to `directory` without owning it, so the directory must outlive this object.
DirectoryCommit::DirectoryCommit(std::string commit_id, DeviceDirectoryStore& directory, bool staged) noexcept
    : commit_id_(std::move(commit_id)), directory_(&directory), staged_(staged) {}

DirectoryCommit::DirectoryCommit(DirectoryCommit&& other) noexcept
    : commit_id_(std::move(other.commit_id_)),
      directory_(other.directory_),
      staged_(std::exchange(other.staged_, false)),
      finished_(other.finished_) {}

DirectoryCommit::~DirectoryCommit() {
    if (staged_ && !finished_)
        (void)directory_->abort_directory_update(commit_id_);
}

// Call after the store transaction has committed. With nothing staged, or on a second call, it
// succeeds without reaching the directory.
Status DirectoryCommit::finish() {
    if (!staged_ || finished_)
        return {};
    // Set before the call, so that even when finishing fails the destructor does not abort a
    // revision whose store transaction has already committed.
    finished_ = true;
    return directory_->finish_directory_update(commit_id_);
}

// Reads the table as it stands, so the device rows must be changed before this call. When nothing
// differs, the returned commit is inert: finish and the destructor both do nothing.
Result<DirectoryCommit> stage_directory_commit(DeviceRowsRuntime& runtime) {
    CT_ASSIGN_OR_RETURN(std::string commit_id, random_token());
    CT_ASSIGN_OR_RETURN(const std::vector<DeviceListEntry> entries, list_devices(runtime.store));
    CT_ASSIGN_OR_RETURN(const bool changed,
                        runtime.directory.stage_directory_update(runtime.account_id, entries, commit_id));
    // Built before the insert below so that its destructor covers a failure there. It gets a copy
    // of the id, which the insert still needs.
    DirectoryCommit commit(commit_id, runtime.directory, changed);
    if (!changed)
        return commit;
    // A failure drops `commit` unfinished, which aborts the staged revision.
    CT_TRY(run_statement(runtime.store, "INSERT INTO directory_commits(id) VALUES(?1)", {SqlValue(commit_id)}));
    return commit;
}

Status rename_device(DeviceRowsRuntime& runtime, std::string_view device_id, std::string_view label) {
    if (!device_label_allowed(label))
        return ct::base::coded_error(kInvalidDeviceLabel);
    // Loading first also means that a revoked, untrusted or unknown device cannot be renamed; its
    // code is returned.
    CT_ASSIGN_OR_RETURN(DeviceRecord record, load_device(runtime.store, device_id, runtime.account_id));
    record.label = std::string(label);
    CT_ASSIGN_OR_RETURN(std::string record_json, ct::records::canonical_json_bytes(record));
    // Label column and record text change in one statement, so they cannot drift apart.
    CT_TRY(run_statement(
        runtime.store, "UPDATE devices SET label=?1,record_json=?2 WHERE id=?3",
        {SqlValue(std::string(label)), SqlValue(std::move(record_json)), SqlValue(std::string(device_id))}));
    // This device's own name is also kept as a setting, which has to follow the rename.
    if (device_id == runtime.device_id)
        return put_setting_text(runtime.store, "device_label", label, "local", runtime.clock.now_unix_secs());
    return {};
}

// Both time checks come before the first write, so refused settings leave nothing behind.
Status set_local_grant_mode(DeviceRowsRuntime& runtime, const ct::ipc::Settings& settings, std::string_view set_by) {
    const double hours = settings.remember_hours;
    // The finite test is needed besides the range: NaN compares false with both bounds and would
    // pass them.
    if (!std::isfinite(hours) || hours < 0 || hours > kMaxRememberHours)
        return ct::base::coded_error(kInvalidSettings);
    if (settings.remember_until && (!std::isfinite(*settings.remember_until) || *settings.remember_until < 0))
        return ct::base::coded_error(kInvalidSettings);
    const std::int64_t now = runtime.clock.now_unix_secs();
    CT_TRY(put_setting_settings(runtime.store, "local_settings", settings, set_by, now));
    // The mode is derived from the settings just stored and kept under its own key as well, so
    // both must be written together.
    CT_ASSIGN_OR_RETURN(const std::string mode, settings_mode_text(settings));
    CT_TRY(put_setting_text(runtime.store, "mode", mode, set_by, now));
    // The audit entry records which key changed and by whom, not the new value.
    Json members = Json::object();
    members["key"] = "mode";
    members["by"] = ct::base::json::text(set_by);
    return runtime.append_audit("setting_changed", std::move(members));
}

}  // namespace ct::remote::store
