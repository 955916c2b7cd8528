// The checks a freshly opened approvals store must pass before a runtime is built over it:
// the owner's configuration, the remote audit chain against the vault's checkpoint and
// receipts, this device's own record against the keys it actually holds, the device rows
// against the signed directory; then the two settings every runtime needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ct-base/result.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/config/approval_config.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote {

struct StoreOpenInputs {
    const ct::records::DeviceRecord& own_device;
    std::string account_id;
    const ApprovalConfig& approval_config;
    const ct::platform::DeviceKey& identity_key;
    const ct::platform::DeviceKey* quick_key = nullptr;   // none: this device has no quick key
    const ct::platform::DeviceKey* strong_key = nullptr;  // none: no strong key
    store::DeviceDirectoryStore& directory;
    ct::vault::AuthenticatedMetadataStore& metadata;
    std::int64_t now_unix_secs = 0;
};

// In order, the first failure's code: validate_approval_config; verify_audit_chain; the
// checkpoint against the chain head and every row's receipt (open_store_checks); the own
// record ("invalid_local_identity" when its keys, kind, account or id do not match what the
// keys report, a key's own code when it cannot report, check_device_approval_keys' codes);
// the directory's verify_directory over the device rows; then `mode` "per_credential" and
// `epoch` 0 written when absent, set by "local".
ct::base::Status verify_store_on_open(store::RemoteStore& store, const StoreOpenInputs& inputs);

// What a runtime over an opened store is built from.
struct RuntimeOpenParts {
    ct::records::DeviceRecord own_device;
    std::string account_id;
    ApprovalConfig approval_config;
    std::shared_ptr<const ct::platform::DeviceKey> identity_key;
    std::shared_ptr<const ct::platform::DeviceKey> quick_key;   // may be null
    std::shared_ptr<const ct::platform::DeviceKey> strong_key;  // may be null
    std::shared_ptr<store::DeviceDirectoryStore> directory;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata;
    std::shared_ptr<const RemoteClock> clock;
    std::shared_ptr<ApprovalProduction> production;
    std::uint64_t default_unlock_ttl_s = 0;
};

// verify_store_on_open, then the runtime over the store: empty maps, no pending pairing,
// neither flag set, this device's keys as its signers and the vault as its local audit log.
ct::base::Result<std::shared_ptr<RemoteRuntime>> open_remote_runtime(store::RemoteStore store, RuntimeOpenParts parts);

}  // namespace ct::remote
