// The approvals database behind the runtime's store interface: the rows the sessions and the
// router read as JSON are the typed rows of approvals.sqlite3, the chain appends pin the
// vault's checkpoint, and closing an approval tells every approver device to withdraw it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-remote/state/approval_store.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote::store {

struct SqliteStoreParts {
    RemoteStore store;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata;
    std::shared_ptr<DeviceDirectoryStore> directory;
    OutboundContext outbound;  // this device, its account, identity key and the runtime clock
};

class SqliteApprovalStore final : public ApprovalStore {
  public:
    explicit SqliteApprovalStore(SqliteStoreParts parts);

    ct::base::Result<PendingApproval> load_pending_approval(std::string_view id) override;
    ct::base::Status mark_approved_unused(std::string_view id) override;
    ct::base::Status mark_executed(std::string_view id) override;
    ct::base::Status mark_claimed(std::string_view id, std::int64_t now) override;
    ct::base::Status consume_approval_tx(std::string_view id, PendingState final_state) override;
    ct::base::Result<JsonBox> load_device(std::string_view device_id) override;
    ct::base::Result<std::vector<JsonBox>> list_trusted_devices() override;
    ct::base::Result<std::optional<ct::ipc::Settings>> get_local_settings() override;
    ct::base::Result<std::optional<std::string>> get_setting_string(std::string_view key) override;
    ct::base::Result<std::optional<std::uint64_t>> get_setting_u64(std::string_view key) override;
    ct::base::Status put_local_settings(const ct::ipc::Settings& settings, std::string_view set_by,
                                        std::int64_t set_at) override;
    ct::base::Status put_mode_setting(std::string_view mode, std::string_view set_by, std::int64_t set_at) override;
    ct::base::Result<std::unique_ptr<ct::remote::StateTransaction>> begin_state_transaction() override;
    ct::base::Status commit_state_transaction(std::unique_ptr<ct::remote::StateTransaction> tx) override;
    ct::base::Status set_local_grant_mode(ct::remote::StateTransaction& tx, const ct::ipc::Settings& settings,
                                          std::string_view setter) override;
    ct::base::Status append_remote_audit(std::string_view op, const ct::base::json::Json& fields) override;
    ct::base::Status run_remote_timers(std::int64_t now) override;
    ct::base::Status run_remote_timers(std::int64_t now,
                                       const std::function<void(std::string_view)>& forget_execution,
                                       bool& changed) override;
    // Presence hints are kept as the devices send them; there is no switch to turn them off.
    bool presence_tracking_on() override { return true; }
    RemoteStore* database() noexcept override { return &store_; }
    std::shared_ptr<const ct::platform::DeviceKey> identity_key() const override { return outbound_.identity; }

    RemoteStore& db() noexcept { return store_; }
    ct::vault::AuthenticatedMetadataStore& metadata() noexcept { return *metadata_; }
    const OutboundContext& outbound() const noexcept { return outbound_; }
    const std::string& account_id() const noexcept { return outbound_.account_id; }
    std::int64_t now() const { return outbound_.clock->now_unix_secs(); }
    // What the device operations use of the runtime, bound to this store.
    DeviceRowsRuntime device_rows();

  private:
    RemoteStore store_;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata_;
    std::shared_ptr<DeviceDirectoryStore> directory_;
    OutboundContext outbound_;
};

// The runtime's store as the approvals database; "state_unavailable" for any other store.
ct::base::Result<SqliteApprovalStore*> sqlite_store_of(ApprovalStore& store);

// The row in the JSON form the sessions read: the stored request and decision as values, the
// canonical request whole (its extra members too, which the digest covers) with those members
// also as the operation's extras, and the requester as the canonical agent's uid and pid.
ct::base::Result<PendingApproval> pending_approval_value(std::string_view id, const PendingApprovalRecord& record);

}  // namespace ct::remote::store
