/*
 * Opens a vault with its recovery passphrase alone, for reading. Both entry points take the same
 * path: the prompt yields the passphrase, an audited operation hands it to the read-only opening,
 * and the credential count that comes back goes into the message for the user. Each step returns
 * its error at once, so the message appears only after the vault file has been decrypted in full.
 */
#include "ct-cli/recovery_commands.hpp"

#include "ct-base/os/files.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::cli {

using base::Error;
using i18n::pick_text;

base::Status refuse_arguments(const std::vector<std::string>& rest) {
    if (rest.empty())
        return {};
    return Error::invalid(pick_text("此命令不接受参数；口令不得放入命令行",
                                    "This command takes no arguments; never put passphrases on the command line"));
}

// Cancelling and a failed entry are not told apart: both arrive here as no entry and give the same
// error.
base::Result<base::SecretString> prompt_recovery_passphrase(Console& console) {
    auto entry = ask_secret(console, pick_text("输入凭证库的恢复口令：", "Enter the vault's recovery passphrase: "));
    if (!entry)
        return Error::other(pick_text("恢复口令输入已取消或失败", "Recovery passphrase entry cancelled or failed"));
    return std::move(*entry);
}

base::Result<std::uint64_t> open_vault_read_only_with_recovery(vault::Vault& vault, std::string_view passphrase) {
    // The old key goes first, so that a failure in any later step leaves the handle locked rather
    // than open with a key from before.
    vault::relock_vault(vault);
    CT_TRY(vault::ensure_secure_data_dir(vault));
    auto bytes = base::os::read_regular_file(vault.vault_path, SIZE_MAX);
    if (!bytes.ok())
        return vault::wrap_internal_error(bytes.error());
    auto file = vault::parse_encrypted_file(bytes->view());
    if (!file.ok())
        return vault::wrap_internal_error(file.error());
    // The recovery wrap is part of the master key metadata; a file without that metadata has
    // nothing the passphrase could unwrap.
    if (!file->master_key)
        return Error::invalid(pick_text("此凭证库没有硬件恢复信息", "This vault has no hardware recovery information"));
    const vault::MasterKeyMetadata& metadata = *file->master_key;
    CT_TRY(vault::validate_key_metadata(metadata.enclave));
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer master,
                        vault::unwrap_master_key_with_passphrase(metadata.recovery, passphrase));
    // Only a view of the bytes in `master`, which therefore has to stay alive until the key has
    // been installed.
    const vault::MasterKeyView key(master.data(), vault::kMasterKeySize);
    std::uint64_t count = 0;
    {
        // Decrypting the file proves that the unwrapped key fits it. The plaintext is needed only
        // for the count and is destroyed at the end of this block, before the key is installed.
        // The count adds up the types: 3 of one and 2 of another give 5.
        CT_ASSIGN_OR_RETURN(const vault::VaultData data, vault::decrypt_vault_file(*file, key));
        for (const auto& [type, credentials] : data.credentials)
            count += credentials.size();
    }
    vault::install_master_key(*vault.keys, key, metadata, true);
    return count;
}

base::Status recovery_check(const std::vector<std::string>& rest, vault::Vault& vault,
                            const base::json::JsonBox& client, Console& console) {
    // Refused before the prompt, so that nobody types a passphrase for a call that fails anyway.
    CT_TRY(refuse_arguments(rest));
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_recovery_passphrase(console));
    // The prompt lies outside the audited operation: a cancelled entry returns before the
    // operation begins.
    CT_ASSIGN_OR_RETURN(const std::uint64_t count,
                        audited_vault_op(vault, "recovery-check", {}, client, [&] {
                            return open_vault_read_only_with_recovery(vault, passphrase.view());
                        }));
    console.out(vault::fill(pick_text("恢复口令有效：可解密 {} 条凭证；未使用硬件，未修改凭证库",
                                      "Recovery passphrase verified: {} credentials decrypt; no hardware used, "
                                      "vault unchanged"),
                            {std::to_string(count)}) +
                "\n");
    return {};
}

base::Status open_for_recovery_read(vault::Vault& vault, const base::json::JsonBox& client, Console& console) {
    // Declared outside the block because the notice needs it after the passphrase is gone.
    std::uint64_t count = 0;
    {
        CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_recovery_passphrase(console));
        CT_ASSIGN_OR_RETURN(count, audited_vault_op(vault, "recoveryUnlock", {}, client, [&] {
                                return open_vault_read_only_with_recovery(vault, passphrase.view());
                            }));
    }  // the passphrase is wiped here, before anything is read
    console.err(vault::fill(pick_text("已用恢复口令只读打开凭证库（{} 条凭证）；不会修改凭证库",
                                      "Opened the vault read-only with the recovery passphrase ({} credentials); "
                                      "no changes will be made"),
                            {std::to_string(count)}) +
                "\n");
    return {};
}

}  // namespace ct::cli
