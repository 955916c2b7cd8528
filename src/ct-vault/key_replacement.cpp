#include "ct-vault/key_replacement.hpp"

#include "ct-base/crypto.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_file.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::Status;

namespace {

Error secure_enclave_not_enabled() {
    return Error::invalid(pick_text("尚未启用 Corsanth Hello", "Corsanth Hello is not enabled"));
}

Result<base::SecretBuffer> read_legacy_master_key(const std::filesystem::path& path) {
    CT_ASSIGN_OR_RETURN(base::SecretBuffer bytes, read_private_file(path, kMasterKeySize + 1));
    if (bytes.size() != kMasterKeySize)
        return Error::invalid(pick_text("主密钥文件已损坏（长度不对）", "Master key file is corrupted (wrong length)"));
    return bytes;
}

// The step migration and rotation share, from a handle unlocked with the key being replaced:
// the new hardware key is made and proven before anything is written, then the vault is read
// with the installed key and stored under the new one. Answers the write lock, still held, so
// that the caller clears what the old key left behind before another writer comes in.
Result<VaultWriteLock> rekey_with_new_hardware_key(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                                                   std::string_view recovery_passphrase, const Error& not_restorable) {
    CT_TRY(copy_master_key(vault));
    CT_TRY(check_recovery_passphrase_length(recovery_passphrase));
    CT_ASSIGN_OR_RETURN(const CreatedHardwareKey hardware_key,
                        create_restorable_hardware_key(provider, reason, not_restorable));
    CT_ASSIGN_OR_RETURN(VaultWriteLock lock, acquire_vault_lock(vault));
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> data, load_vault_document(vault));
    CT_TRY(rekey_vault(vault, hardware_key, *data, recovery_passphrase));
    return lock;
}

}  // namespace

Result<CreatedHardwareKey> create_restorable_hardware_key(HardwareKeyOps& provider, std::string_view reason,
                                                          const Error& not_restorable) {
    CT_ASSIGN_OR_RETURN(CreatedHardwareKey created, provider.create(reason));
    CT_TRY(validate_key_metadata(created.metadata));
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer restored, provider.derive(created.metadata, reason));
    if (created.key.size() != kMasterKeySize || !base::crypto::constant_time_equal(restored.span(), created.key.span()))
        return not_restorable;
    return created;
}

Status rekey_vault(Vault& vault, const CreatedHardwareKey& hardware_key, const VaultData& data,
                   std::string_view recovery_passphrase) {
    return create_vault(vault, data, hardware_key.metadata, hardware_key.key.span(), recovery_passphrase);
}

Status unlock_with_legacy_master_key(Vault& vault) {
    relock_vault(vault);
    CT_TRY(ensure_secure_data_dir(vault));
    CT_ASSIGN_OR_RETURN(const auto metadata, read_master_key_metadata(vault.vault_path));
    if (metadata)
        return Error::denied(pick_text("凭证库需要硬件解锁；禁止文件密钥降级",
                                       "Vault requires hardware unlock; file-key fallback is disabled"));
    if (!os::path_exists(vault.master_key_path))
        return Error::other(pick_text("旧主密钥文件缺失；不会生成文件密钥，请初始化硬件 vault 或恢复",
                                          "Legacy master key is missing; file keys are no longer generated. Initialize "
                                          "a hardware vault or recover"));
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer key, read_legacy_master_key(vault.master_key_path));
    install_master_key(*vault.keys, MasterKeyView(key.data(), kMasterKeySize), std::nullopt, false);
    if (!os::path_exists(vault.vault_path))
        return {};  // an empty legacy vault: nothing to prove the key on
    if (auto proof = load_vault_document(vault); !proof.ok()) {
        relock_vault(vault);  // a key that does not open the vault is not left installed
        return std::move(proof).error();
    }
    return {};
}

Status migrate_to_hardware_key(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                               std::string_view recovery_passphrase) {
    CT_TRY(check_vault_key_unchanged(vault));
    if (vault.keys->unlocked_key_metadata->get())
        return Error::exists(pick_text("已启用 Corsanth Hello", "Corsanth Hello is already enabled"));
    CT_ASSIGN_OR_RETURN(const VaultWriteLock lock,
                        rekey_with_new_hardware_key(
                            vault, reason, provider, recovery_passphrase,
                            Error::other(pick_text("新硬件密钥无法重新载入，迁移已取消",
                                                   "New hardware key could not be restored; migration cancelled"))));
    return remove_legacy_master_key(vault);
}

Status rotate_hardware_key(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                           std::string_view recovery_passphrase) {
    if (vault.keys->recovery_read_only.load())
        return recovery_read_only_error();
    CT_TRY(check_vault_key_unchanged(vault));
    if (!vault.keys->unlocked_key_metadata->get())
        return secure_enclave_not_enabled();
    CT_ASSIGN_OR_RETURN(const VaultWriteLock lock,
                        rekey_with_new_hardware_key(
                            vault, reason, provider, recovery_passphrase,
                            Error::other(pick_text("新硬件密钥无法重新载入，更换已取消",
                                                   "New hardware key could not be restored; rotation cancelled"))));
    return remove_migration_backup(vault.dir);
}

Status recover_vault_with_passphrase(Vault& vault, std::string_view reason, HardwareKeyOps& provider,
                                     std::string_view recovery_passphrase) {
    CT_TRY(ensure_secure_data_dir(vault));
    auto snapshot = os::read_regular_file(vault.vault_path);
    if (!snapshot.ok())
        return wrap_internal_error(snapshot.error());
    auto file = parse_encrypted_file(*snapshot);
    if (!file.ok())
        return wrap_internal_error(file.error());
    if (!file->master_key)
        return Error::invalid(pick_text("此凭证库没有硬件恢复信息", "This vault has no hardware recovery information"));
    CT_TRY(validate_key_metadata(file->master_key->enclave));
    VaultData data;
    {
        CT_ASSIGN_OR_RETURN(const base::SecretBuffer old_key,
                            unwrap_master_key_with_passphrase(file->master_key->recovery, recovery_passphrase));
        CT_ASSIGN_OR_RETURN(data, decrypt_vault_file(*file, MasterKeyView(old_key.data(), kMasterKeySize)));
    }  // the old master key is wiped here: nothing below needs it
    CT_ASSIGN_OR_RETURN(const CreatedHardwareKey hardware_key,
                        create_restorable_hardware_key(
                            provider, reason,
                            Error::other(pick_text("新硬件密钥无法重新载入，恢复已取消",
                                                   "New hardware key could not be restored; recovery cancelled"))));
    CT_ASSIGN_OR_RETURN(VaultWriteLock lock, acquire_vault_lock(vault));
    // The data was read without the lock: anything written since would be lost by the rekey.
    auto again = os::read_regular_file(vault.vault_path);
    if (!again.ok())
        return wrap_internal_error(again.error());
    if (*again != *snapshot)
        return Error::other(pick_text("恢复期间凭证库发生变化，请重试", "Vault changed during recovery; retry"));
    CT_TRY(rekey_vault(vault, hardware_key, data, recovery_passphrase));
    return remove_legacy_master_key(vault);
}

Status remove_legacy_master_key(Vault& vault) {
    if (vault.keys->recovery_read_only.load())
        return recovery_read_only_error();
    CT_TRY(check_vault_key_unchanged(vault));
    CT_TRY(load_vault_document(vault));  // proves the installed key
    if (!vault.keys->unlocked_key_metadata->get())
        return Error::invalid(pick_text("尚未启用 Corsanth Hello，不能删除主密钥",
                                        "Enable Corsanth Hello before removing the master key"));
    if (os::path_exists(vault.master_key_path)) {
        CT_TRY(check_private_path(vault.master_key_path, false));
        if (auto removed = os::remove_file(vault.master_key_path); !removed.ok())
            return wrap_internal_error(removed.error());
    }
    return remove_migration_backup(vault.dir);
}

Status remove_migration_backup(const std::filesystem::path& data_dir) {
    const std::filesystem::path backup = data_dir / kMigrationBackupName;
    if (!os::path_exists(backup))
        return {};
    if (auto removed = os::remove_file(backup); !removed.ok())
        return wrap_internal_error(removed.error());
    return {};
}

}  // namespace ct::vault
