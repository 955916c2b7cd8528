// The paired devices, the used nonces, the outbox of sealed envelopes and the commit ids that
// tie a change of the devices table to the signed device directory; with the rename of a
// device and the owner's grant mode kept as remote settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/settings.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote::store {

inline constexpr std::string_view kDeviceDirectoryMismatch = "device_directory_mismatch";
inline constexpr std::string_view kInvalidDeviceLabel = "invalid_device_label";
inline constexpr std::size_t kMaxDeviceLabelBytes = 100;

// Appends a remote audit entry: the event name and its own members (an object).
using AuditAppend = std::function<ct::base::Status(std::string_view op, ct::base::json::Json members)>;

// Checks a device's key set before it is restored into the table; its code on refusal.
using DeviceKeyCheck = std::function<ct::base::Status(const ct::records::DeviceRecord&)>;

// What the device operations use of the remote runtime.
struct DeviceRowsRuntime {
    RemoteStore& store;
    DeviceDirectoryStore& directory;
    std::string account_id;  // the local identity's account
    std::string device_id;   // the local identity's own device
    const RemoteClock& clock;
    AuditAppend append_audit;
};

// A new row of `account_id` with trust "verified_sas". A canonical-writer code before any
// write; "state_unavailable" for any storage failure, an existing id among them.
ct::base::Status insert_device(RemoteStore& store, const ct::records::DeviceRecord& record, std::string_view account_id,
                               std::int64_t added_at);
// The device of `account_id`: "unpaired_device", "revoked_device", "untrusted_device", or
// the record reader's code. A "recovery" row is trusted like a "verified_sas" one.
ct::base::Result<ct::records::DeviceRecord> load_device(RemoteStore& store, std::string_view device_id,
                                                        std::string_view account_id);
// The account's unrevoked, trusted devices by id.
ct::base::Result<std::vector<ct::records::DeviceRecord>> list_trusted_devices(RemoteStore& store,
                                                                              std::string_view account_id);
// Every row by id, revoked ones included.
ct::base::Result<std::vector<DeviceListEntry>> list_devices(RemoteStore& store);
// The same in the order the rows were added.
ct::base::Result<std::vector<DeviceListEntry>> list_devices_in_row_order(RemoteStore& store);

// Restores the vault's directory into an empty table, all or nothing. The directory is
// checked first; a table with rows or an empty account is "device_directory_mismatch".
ct::base::Status reconcile_devices_with_directory(RemoteStore& store, std::string_view account_id,
                                                  const std::vector<DeviceListEntry>& entries,
                                                  DeviceDirectoryStore& directory, std::int64_t now,
                                                  const DeviceKeyCheck& check_keys);

// A nonce used once for good: "replay" when it was already used, whatever its digest.
ct::base::Status record_nonce(RemoteStore& store, std::string_view nonce, std::string_view digest, std::int64_t used_at,
                              std::int64_t exp);
// A new outbox row, and a "pending" receipt under the SHA-256 of the same canonical text
// unless one exists. Runs inside the caller's transaction; opens none.
ct::base::Status enqueue_outbox_envelope(RemoteStore& store, const ct::records::Envelope& envelope);

// The staged directory revision of a store transaction that changes the devices table.
// Dropped while staged and not finished, it aborts the staged revision.
class DirectoryCommit {
  public:
    DirectoryCommit(std::string commit_id, DeviceDirectoryStore& directory, bool staged) noexcept;
    DirectoryCommit(DirectoryCommit&& other) noexcept;
    DirectoryCommit& operator=(DirectoryCommit&&) = delete;
    DirectoryCommit(const DirectoryCommit&) = delete;
    ~DirectoryCommit();

    const std::string& commit_id() const noexcept { return commit_id_; }
    bool staged() const noexcept { return staged_; }
    // After the caller's store transaction committed: makes the staged revision current
    // (nothing to do when nothing was staged). The handle is finished even when this fails:
    // the committed directory_commits row lets start-up complete the revision, so it must
    // never be aborted now.
    ct::base::Status finish();

  private:
    std::string commit_id_;
    DeviceDirectoryStore* directory_;
    bool staged_;
    bool finished_ = false;
};

// Inside the caller's store transaction: stages the directory revision for the current
// devices table under a fresh commit id and records the id in directory_commits.
ct::base::Result<DirectoryCommit> stage_directory_commit(DeviceRowsRuntime& runtime);

// A new label (at most 100 bytes, not blank, no control character; stored as given) for a
// device of the local account; for the own device also the setting `device_label`.
ct::base::Status rename_device(DeviceRowsRuntime& runtime, std::string_view device_id, std::string_view label);

// The owner's grant mode as the settings `local_settings` and `mode`, then the audit entry
// "setting_changed" {key "mode", by `set_by`}. "invalid_settings" for hours outside 0..8760
// or a negative or infinite remember_until.
ct::base::Status set_local_grant_mode(DeviceRowsRuntime& runtime, const ct::ipc::Settings& settings,
                                      std::string_view set_by);

}  // namespace ct::remote::store
