// Turning the remote state folder into a working engine state: the checks of a first set-up's
// parameters and the device record of a new identity, made from the keys the provider gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <filesystem>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/device.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/config/approval_config.hpp"
#include "ct-remote/identity/keys.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

inline constexpr std::size_t kMaxDeviceLabelBytes = 100;
inline constexpr std::size_t kMaxBootstrapAccountBytes = 300;
inline constexpr std::string_view kUnregisteredAccountPrefix = "unregistered:";

// What a first set-up asks for. An empty account_id means the device is not registered yet.
struct BootstrapParams {
    std::string account_id;
    std::string label;
    ct::base::SecretString recovery_password;
    ct::records::DeviceOs os;
};

// "invalid_bootstrap" unless the label is 1 to 100 bytes, the account_id at most 300 bytes
// (or empty with a registrar to give the account), and neither holds a control character
// (U+0000 to U+001F, U+007F to U+009F) or text that is not UTF-8.
ct::base::Status check_bootstrap_params(const BootstrapParams& params, bool has_registrar);

// A key the new identity holds, with the metadata that reopens it.
struct HeldDeviceKey {
    std::shared_ptr<ct::platform::DeviceKey> key;
    ct::base::json::JsonBox metadata;
};

// The new device and its keys: the identity, and the quick and strong keys of the roles the
// provider offers.
struct NewDeviceIdentity {
    ct::records::DeviceRecord record;
    HeldDeviceKey identity;
    std::optional<HeldDeviceKey> quick;
    std::optional<HeldDeviceKey> strong;
};

// Makes the identity key and one key per approval role of the provider, in its order, and
// the record of a new device (`device_id` a ULID of `now`; caps "execute" then one capability
// per role; `dk_sig` only when the identity has a separate signing key; no attestation). A
// role other than quick or strong is "invalid_bootstrap"; a role offered twice keeps the
// later key and repeats its capability. The record must pass check_device_approval_keys.
// Every key's and the ULID's own code passes through.
ct::base::Result<NewDeviceIdentity> make_new_device_identity(const DeviceKeyProvider& provider,
                                                             const BootstrapParams& params, std::int64_t now);

// "unregistered:" and the device id when no account is given, else the given account.
std::string initial_account(const BootstrapParams& params, const ct::records::DeviceRecord& record);

// How a first set-up registers its new device with the relay (or an account recovery takes
// over an account): the answer names the account and the device.
class DeviceRegistrar {
  public:
    virtual ~DeviceRegistrar() = default;
    virtual ct::base::Result<ct::records::RegisterDeviceResponse> register_device(
        const ct::records::DeviceRecord& record, const ct::platform::DeviceKey& identity,
        const ct::vault::Vault& vault) = 0;
    // Called once the new identity and directory are written.
    virtual ct::base::Result<ct::records::RegisterDeviceResponse> register_new_identity(
        const ct::records::DeviceRecord& record, const ct::platform::DeviceKey& identity,
        const ct::vault::Vault& vault) = 0;
};

struct BootstrapConfig {
    ApprovalConfig approval;
    std::optional<BootstrapParams> params;  // none: load what exists
    std::filesystem::path state_dir;
};

struct BootstrapServices {
    std::shared_ptr<const DeviceKeyProvider> keys;
    std::shared_ptr<IdentityKeyStore> identity_keys;  // over `keys`
    std::shared_ptr<ApprovalProduction> production;   // may be null
    std::shared_ptr<const RemoteClock> clock;         // null: the system clock
    std::uint64_t default_unlock_ttl_s = 0;
};

struct BootstrapOutcome {
    std::shared_ptr<RemoteRuntime> runtime;
    std::shared_ptr<ct::vault::Vault> vault;
    std::optional<ct::records::RegisterDeviceResponse> registration;
};

// Initialises a new remote vault, identity and directory (`params` given) or unlocks the
// existing ones, finishes a rebinding or directory change an earlier run left half done, opens
// approvals.sqlite3 (a new one is filled from the directory), verifies it and builds the
// runtime over it. Nothing is rolled back on a failure: every metadata write replaces only
// the value it expects, so a later run resolves what was left or refuses with the same code.
// Blocking (vault, key and database work): run on the blocking lane, under the start-up lock.
ct::base::Result<BootstrapOutcome> bootstrap_remote_state(const BootstrapConfig& config,
                                                          const BootstrapServices& services,
                                                          DeviceRegistrar* registrar);

}  // namespace ct::remote
