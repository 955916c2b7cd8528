// Changing what protects the master key, on the vault files, while the helper may keep
// running: moving a legacy file-key vault to a hardware key, replacing the hardware key and
// the recovery passphrase, re-binding the vault to a new hardware key with the recovery
// passphrase alone, and removing what a migration leaves behind.
//
// Every replacement keeps one order, so that an interruption never loses the vault: the new
// hardware key is created and derived again before anything is written; then the new
// device-binding key file; then vault.enc replaced in one rename (before it, the old key and
// binding still open the old file); only then the old files are deleted.
#pragma once

#include <filesystem>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

// A new hardware key that the provider can restore: create with `reason`, check its
// metadata, derive it again with the same reason, and require the same 32 bytes; otherwise
// `not_restorable`.
base::Result<CreatedHardwareKey> create_restorable_hardware_key(HardwareKeyOps& provider, std::string_view reason,
                                                                const base::Error& not_restorable);

// Stores `data` under a master key made from the new hardware key and a new device-binding
// key, with a new recovery wrap of the passphrase; installs that key in the handle and
// removes the older binding key files. The caller holds the write lock. vault.enc is either
// the old or the new file.
base::Status rekey_vault(Vault& vault, const CreatedHardwareKey& hardware_key, const VaultData& data,
                         std::string_view recovery_passphrase);

// Opens a vault that has no key metadata with the 32-byte master.key (never re-created when
// missing), proving the key on vault.enc when there is one.
base::Status unlock_with_legacy_master_key(Vault& vault);

// Replaces the legacy key of a handle opened by unlock_with_legacy_master_key with a new
// hardware key and recovery passphrase, then removes master.key and the migration snapshot.
base::Status migrate_to_hardware_key(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                                     std::string_view recovery_passphrase);

// Replaces the hardware key, the master key and the recovery passphrase of a handle unlocked
// with its hardware key, then removes the migration snapshot.
base::Status rotate_hardware_key(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                                 std::string_view recovery_passphrase);

// Opens vault.enc with the recovery passphrase alone and binds it to a new hardware key (the
// same passphrase wraps the new key). Refuses when vault.enc changed between its first read
// and the write lock.
base::Status recover_vault_with_passphrase(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                                           std::string_view recovery_passphrase);

// Deletes master.key and the migration snapshot once the handle is unlocked with a hardware
// key, after proving that key on vault.enc.
base::Status remove_legacy_master_key(Vault& vault);

// Deletes vault.migration-backup.enc of the data folder when it exists.
base::Status remove_migration_backup(const std::filesystem::path& data_dir);

}  // namespace ct::vault
