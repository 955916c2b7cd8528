#include "ct-vault/unlock.hpp"

#include "ct-base/random.hpp"
#include "ct-vault/device_binding.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/key_replacement.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/vault_file.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::vault {

using base::Error;
using base::Result;

namespace {

Error device_key_required() {
    return Error::invalid(pick_text("凭证库必须使用设备密钥；请运行 corsanth setup-hello",
                                    "Vaults require a device key; run corsanth setup-hello"));
}

Error not_restorable() {
    return Error::other(pick_text("新硬件密钥无法重新载入，初始化已取消",
                                  "New hardware key could not be restored; initialization cancelled"));
}

// The master key of an unlock: the provider's key mixed with the binding key, or without a
// binding the provider's key itself, which must then be a whole key.
Result<base::SecretBuffer> master_key_from(const MasterKeyMetadata& metadata, base::SecretBuffer provider_key,
                                           const base::SecretBuffer& binding_key) {
    if (metadata.device_binding)
        return mix_device_binding_key(*metadata.device_binding, provider_key.span(), binding_key.span());
    if (provider_key.size() != kMasterKeySize)
        return key_derivation_failed();
    return provider_key;
}

// After a failed write of a new vault: the key file stays while vault.enc could carry its
// binding (or cannot be read to tell), and goes when vault.enc carries none or another.
void settle_new_key_file(const Vault& vault, const DeviceBinding& binding, const std::filesystem::path& key_path) {
    auto on_disk = read_master_key_metadata(vault.vault_path);
    if (!on_disk.ok())
        return;
    const bool carries_new_binding = on_disk->has_value() && (*on_disk)->device_binding == binding;
    if (!carries_new_binding)
        (void)os::remove_file(key_path);
}

}  // namespace

base::Status ensure_vault_empty(const Vault& vault) {
    if (os::path_exists(vault.vault_path) || os::path_exists(vault.master_key_path))
        return Error::exists(pick_text("凭证库已有数据或旧密钥，请迁移或恢复，不能重新初始化",
                                       "Vault contains data or a legacy key; migrate or recover instead of initializing "
                                       "again"));
    return {};
}

namespace {

// unlock_vault; with `asked`, the proof reads only that credential where it can (see
// unlock_vault_for_credential).
base::Status unlock_with_proof(Vault& vault, HardwareKeyOps& provider, std::string_view reason,
                               const FoundCredential* asked, std::optional<UnlockedCredential>* answer) {
    relock_vault(vault);
    CT_TRY(ensure_secure_data_dir(vault));
    // vault.enc is read once: its key metadata drives the unlock and the same parse proves
    // the key.
    CT_ASSIGN_OR_RETURN(std::optional<OpenedVaultFile> opened, open_vault_file(vault.vault_path));
    if (!opened)
        return device_key_required();
    CT_ASSIGN_OR_RETURN(const ReadVaultFile read, read_vault_file(*opened, vault.vault_path));
    if (!read.file.master_key)
        return device_key_required();
    const MasterKeyMetadata& metadata = *read.file.master_key;
    base::SecretBuffer binding_key;  // wiped when it goes out of scope, on every path
    if (metadata.device_binding) {
        CT_ASSIGN_OR_RETURN(binding_key, read_device_binding_key(vault.dir, *metadata.device_binding));
    }
    CT_ASSIGN_OR_RETURN(base::SecretBuffer provider_key, provider.derive(metadata.enclave, reason));
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer master,
                        master_key_from(metadata, std::move(provider_key), binding_key));
    install_master_key(*vault.keys, MasterKeyView(master.data(), kMasterKeySize), metadata, false);
    const std::uint64_t epoch = vault.keys->document_cache->epoch();
    const MasterKeyView key(master.data(), kMasterKeySize);
    Result<VaultData> proof = VaultData();
    if (asked) {
        auto checked = decrypt_checked_file_credential(read.file, read.checked, key, asked->type, asked->name);
        if (!checked.ok()) {
            relock_vault(vault);
            return std::move(checked).error();
        }
        if (!checked->document) {
            // The file is known to carry this key's metadata; its document is not kept.
            vault.keys->document_cache->store(epoch, opened->identity, std::move(opened->fd), nullptr);
            if (checked->type_known && checked->record)
                *answer = UnlockedCredential{opened->identity, FoundCredential{asked->type, asked->name,
                                                                               std::move(*checked->record)}};
            return {};
        }
        proof = std::move(*checked->document);
    } else {
        proof = decrypt_checked_file(read.file, read.checked, key);
    }
    if (!proof.ok()) {
        relock_vault(vault);
        return std::move(proof).error();
    }
    // The proof is dropped for the document another session already keeps of this file under
    // this key, if there is one.
    const auto reader =
        DocumentReader::of(std::span<const std::uint8_t>(master.data(), kMasterKeySize), metadata);
    if (reader && vault.keys->document_cache->adopt(epoch, opened->identity, *reader, opened->fd))
        return {};
    vault.keys->document_cache->store(epoch, opened->identity, std::move(opened->fd),
                                      std::make_shared<VaultData>(std::move(*proof)), reader ? &*reader : nullptr);
    return {};
}

}  // namespace

base::Status unlock_vault(Vault& vault, HardwareKeyOps& provider, std::string_view reason) {
    return unlock_with_proof(vault, provider, reason, nullptr, nullptr);
}

Result<std::optional<UnlockedCredential>> unlock_vault_for_credential(Vault& vault, HardwareKeyOps& provider,
                                                                      std::string_view reason, std::string_view type,
                                                                      std::string_view name) {
    std::optional<UnlockedCredential> answer;
    auto type_checked = validate_type_name(type);
    auto name_checked = validate_credential_name(name);
    if (!type_checked.ok() || !name_checked.ok()) {
        CT_TRY(unlock_vault(vault, provider, reason));
        return answer;
    }
    const FoundCredential asked{std::move(*type_checked), std::move(*name_checked), {}};
    CT_TRY(unlock_with_proof(vault, provider, reason, &asked, &answer));
    return answer;
}

base::Status initialize_vault(Vault& vault, HardwareKeyOps& provider, std::string_view recovery_passphrase,
                              std::string_view reason) {
    CT_TRY(ensure_secure_data_dir(vault));
    CT_TRY(ensure_vault_empty(vault));
    CT_TRY(check_recovery_passphrase_length(recovery_passphrase));
    CT_ASSIGN_OR_RETURN(const CreatedHardwareKey created, create_restorable_hardware_key(provider, reason, not_restorable()));
    CT_ASSIGN_OR_RETURN(VaultWriteLock lock, acquire_vault_lock(vault));
    // Checked again under the lock: of two initialisations racing on one folder, the second
    // finds the first one's vault here.
    CT_TRY(ensure_vault_empty(vault));
    return create_vault(vault, VaultData{}, created.metadata, created.key.span(), recovery_passphrase);
}

base::Status create_vault(Vault& vault, const VaultData& data, const EnclaveMetadata& provider_metadata,
                          std::span<const std::uint8_t> provider_key, std::string_view recovery_passphrase) {
    auto drawn = base::random_secret(kDeviceBindingKeySize);
    if (!drawn.ok())
        return wrap_internal_error(drawn.error());
    const base::SecretBuffer binding_key = std::move(*drawn);
    const DeviceBinding binding =
        make_device_binding(std::span<const std::uint8_t, kDeviceBindingKeySize>(binding_key.data(), kDeviceBindingKeySize));
    CT_ASSIGN_OR_RETURN(const std::filesystem::path key_path, build_device_binding_key_name(vault.dir, binding));
    CT_TRY(create_device_binding_key_file(
        key_path, std::span<const std::uint8_t, kDeviceBindingKeySize>(binding_key.data(), kDeviceBindingKeySize)));

    // Everything after the key file's creation goes through one exit, so that a failure
    // before vault.enc carries the new binding never leaves the new key file behind.
    MasterKeyMetadata metadata;
    base::SecretBuffer master;
    auto sealed = [&]() -> base::Status {
        CT_ASSIGN_OR_RETURN(master, mix_device_binding_key(binding, provider_key, binding_key.span()));
        const MasterKeyView master_view(master.data(), kMasterKeySize);
        CT_ASSIGN_OR_RETURN(metadata.provider, key_metadata_provider(provider_metadata));
        metadata.enclave = provider_metadata;
        CT_ASSIGN_OR_RETURN(metadata.recovery, wrap_master_key_for_recovery(master_view, recovery_passphrase));
        metadata.device_binding = binding;
        CT_ASSIGN_OR_RETURN(const std::string content, encrypt_vault_file(data, master_view, metadata));
        return write_vault_file(vault, std::string_view(content));
    }();
    if (!sealed.ok()) {
        settle_new_key_file(vault, binding, key_path);
        return sealed;
    }
    const MasterKeyView master_view(master.data(), kMasterKeySize);
    install_master_key(*vault.keys, master_view, metadata, false);
    // A failure here is reported while the new vault stays written and unlocked.
    return remove_stale_device_binding_keys(vault.dir, key_path);
}

}  // namespace ct::vault
