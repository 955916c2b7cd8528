/*
 * Fills one status value from the vault file's key metadata and from which files exist. The folder
 * check runs first, and its failure ends the read. The metadata then decides the provider and the
 * hardware fields, while the backup and legacy key flags are set with or without it.
 */
#include "ct-vault/protection_status.hpp"

#include "ct-vault/os/key_files.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::vault {

base::Result<VaultProtectionStatus> read_protection_status(const Vault& vault) {
    CT_TRY(ensure_secure_data_dir(vault));
    CT_ASSIGN_OR_RETURN(const auto metadata, read_master_key_metadata(vault.vault_path));
    VaultProtectionStatus status;
    const bool legacy_key = os::path_exists(vault.master_key_path);
    if (!metadata) {
        // A key file left without a vault file still counts as something to migrate; only when
        // both are absent is the vault uninitialized.
        status.provider = os::path_exists(vault.vault_path) || legacy_key ? "migration_required" : "uninitialized";
        status.hardware_required = true;
    } else {
        status.provider = std::string(key_provider_name(metadata->provider));
        switch (metadata->provider) {
            case KeyProvider::software_key:
                status.tpm_backed = false;
                break;
            case KeyProvider::windows_hello: {
                CT_ASSIGN_OR_RETURN(const HelloKey hello, read_hello_key_metadata(metadata->enclave));
                status.tpm_backed = hello.metadata.tpm_backed;
                break;
            }
            // The remaining providers leave tpm_backed absent, which differs from false.
            default:
                break;
        }
        status.recovery_configured = true;
        status.device_binding = metadata->device_binding.has_value();
        status.hardware_required =
            metadata->provider == KeyProvider::secure_enclave || metadata->provider == KeyProvider::tpm2;
    }
    status.migration_backup_present = os::path_exists(vault.dir / kMigrationBackupName);
    status.legacy_key_present = legacy_key;
    return status;
}

}  // namespace ct::vault
