// What a caller may know of a vault without unlocking it: whether it exists, which provider
// guards its key and which protections are in place.
#pragma once

#include <optional>
#include <string>

#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

struct VaultProtectionStatus {
    // "uninitialized", "migration_required", or the provider's name.
    std::string provider;
    // software_key: false; windows_hello: what its key metadata recorded; otherwise absent.
    std::optional<bool> tpm_backed;
    bool recovery_configured = false;
    bool device_binding = false;
    bool migration_backup_present = false;
    bool legacy_key_present = false;
    // True without metadata and for secure_enclave and tpm2.
    bool hardware_required = true;
    bool operator==(const VaultProtectionStatus&) const = default;
};

inline constexpr std::string_view kMigrationBackupName = "vault.migration-backup.enc";

// Makes sure the data folder is private first; reads vault.enc's key metadata only.
base::Result<VaultProtectionStatus> read_protection_status(const Vault& vault);

}  // namespace ct::vault
