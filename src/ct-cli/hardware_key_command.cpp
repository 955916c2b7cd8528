/*
 * Carries out the owner's key commands: hardware_key_command turns the word into its canonical
 * name and hands it to one handler. The handlers that replace the key or its passphrase keep one
 * order: read the protection status, require that no session is open, prompt, check the sessions
 * again, and only then change the vault inside audited_vault_op. A failure or a cancelled prompt
 * returns before that last step. Device key work goes through context.keys, the session count
 * through context.helper.
 */
#include "ct-cli/hardware_key_command.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/recovery_commands.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/hardware_key_request.hpp"
#include "ct-vault/key_replacement.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/unlock.hpp"

namespace ct::cli {

using base::Error;
using i18n::pick_text;

namespace {

// Bounds the request in ensure_no_sessions, so a helper that does not answer leads to the refusal
// and does not hold the command up.
constexpr auto kSessionCheckLimit = std::chrono::seconds(6);

// The canonical name drives the behaviour and is the `op` of the audit line.
std::string_view canonical_name(std::string_view word) {
    // Both spellings share one audit name: setup-hello is recorded as "setup-enclave".
    if (word == "setup-hello" || word == "setup-enclave")
        return "setup-enclave";
    if (word == "hello-test" || word == "enclave-test")
        return "enclave-test";
    return word;  // the other words are their own canonical names
}

// Handed to the key operations of both the first setup and the migration, which ask the owner for
// the same thing.
std::string setup_reason() {
    return pick_text("为凭证库启用硬件保护", "enable hardware protection for your credential vault");
}

std::string finish_migration_reason() {
    return pick_text("完成凭证库迁移并移除旧文件密钥", "finish vault migration and remove the old file key");
}

// Checks that a device key can be reproduced: one is created, derived again from its metadata, and
// the two results are compared. It takes no vault, so it works before any setup.
base::Status enclave_test(vault::HardwareKeyOps& keys, Console& console) {
    CT_ASSIGN_OR_RETURN(const vault::CreatedHardwareKey first,
                        keys.create(pick_text("验证硬件保护（1/2）", "verify hardware protection (1/2)")));
    // Only the metadata is handed back, not the key bytes, so an equal result has to come from the
    // device key itself.
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer second,
                        keys.derive(first.metadata, pick_text("验证硬件保护（2/2）", "verify hardware protection (2/2)")));
    // The size test also refuses two equal results of the wrong length, such as two empty ones,
    // which the comparison alone would accept.
    if (first.key.size() != vault::kMasterKeySize || !base::crypto::constant_time_equal(first.key.span(), second.span()))
        return Error::other(pick_text("硬件密钥验证失败", "Hardware key verification failed"));
    console.out(pick_text("设备密钥验证成功；未修改凭证库", "Device key verification passed; vault unchanged") + "\n");
    return {};
}

// Unlocks with the device key, then removes master.key and the migration snapshot; the
// removal (not the unlock) is recorded as "finish-enclave-migration".
base::Status finish_migration(vault::Vault& vault, const base::json::JsonBox& client, KeyCommandContext& context) {
    // A failed unlock returns here, so the old file key stays in place until the device key has
    // opened the vault.
    CT_TRY(vault::unlock_vault(vault, context.keys, finish_migration_reason()));
    return audited_vault_op(vault, "finish-enclave-migration", {}, client,
                            [&] { return vault::remove_legacy_master_key(vault); });
}

// The vault's state picks the path: a configured vault is tidied up and given advice, an
// uninitialized one is initialized, and a file-key vault is unlocked and migrated.
base::Status setup_enclave(std::string_view canonical, vault::Vault& vault, const base::json::JsonBox& client,
                           KeyCommandContext& context) {
    // Not const, because the configured branch reads it again after a clean-up.
    CT_ASSIGN_OR_RETURN(vault::VaultProtectionStatus state, vault::read_protection_status(vault));
    // Running setup again on a configured vault creates no new key and asks for no new passphrase;
    // at most it finishes a migration that was left half done.
    if (state.provider == "windows_hello") {
        if (state.legacy_key_present) {
            CT_TRY(finish_migration(vault, client, context));
            // The clean-up removed the migration snapshot too: recommend only what is left.
            CT_ASSIGN_OR_RETURN(state, vault::read_protection_status(vault));
        }
        context.console.out(pick_text("设备密钥已配置", "Device key is already configured") + "\n");
        // The two recommendations are independent: a vault may get both, one or neither, and the
        // command succeeds in each case.
        if (!state.device_binding)
            context.console.out(
                pick_text("建议运行 corsanth rotate-recovery：为凭证库加上设备绑定，使 vault "
                          "文件副本单靠一次系统认证无法解密，并同时更换恢复口令。",
                          "Recommended: run corsanth rotate-recovery to add device binding (so a copy of the vault "
                          "file can't be decrypted with one system prompt alone) and set a new recovery passphrase.") +
                "\n");
        if (state.migration_backup_present)
            context.console.out(
                pick_text("建议运行 corsanth rotate-recovery：凭证库目录里还留着迁移时的加密快照 "
                          "vault.migration-backup.enc，它仍可用迁移时的恢复口令解密；轮换后会删除它。",
                          "Recommended: run corsanth rotate-recovery. The vault directory still holds the encrypted "
                          "migration snapshot vault.migration-backup.enc, which still opens with the recovery "
                          "passphrase used at migration; rotation removes it.") +
                "\n");
        return {};
    }
    // Taken once, before the prompts, and used twice: it decides whether the old file key must
    // open the vault and which operation runs at the end.
    const bool fresh = state.provider == "uninitialized";
    // Checked before the passphrase prompt, so the owner does not type a new passphrase twice only
    // to be refused.
    CT_TRY(ensure_no_sessions(context.helper));
    // Any other provider is refused here: its vault has key metadata, and a hardware vault
    // never falls back to a file key.
    if (!fresh)
        CT_TRY(vault::unlock_with_legacy_master_key(vault));
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_new_recovery_passphrase(context.console));
    // Asked again because a session may have started while the prompt was waiting.
    CT_TRY(ensure_no_sessions(context.helper));
    if (fresh) {
        // The word typed is what gets recorded, not the path taken: migrate-to-enclave on an
        // uninitialized vault also initializes it, under the op "migrate-to-enclave".
        CT_TRY(audited_vault_op(vault, canonical, {}, client, [&] {
            return vault::initialize_vault(vault, context.keys, passphrase.view(), setup_reason());
        }));
        context.console.out(pick_text("设备密钥凭证库初始化完成", "Device key vault initialized") + "\n");
        return {};
    }
    CT_TRY(audited_vault_op(vault, canonical, {}, client, [&] {
        return vault::migrate_to_hardware_key(vault, setup_reason(), context.keys, passphrase.view());
    }));
    context.console.out(pick_text("已迁移至设备密钥", "Migrated to device key protection") + "\n");
    return {};
}

// Wider than the single provider that setup and rotation treat as configured: recovery rests on
// the passphrase and the vault's own recovery information, so a vault bound under another provider
// can be bound again here. Uninitialized and file-key vaults give false.
bool has_hardware_recovery(std::string_view provider) {
    return provider == "tpm2" || provider == "software_key" || provider == "windows_hello" ||
           provider == "secure_enclave";
}

// Does not unlock with the current device key, unlike rotate_recovery. That lets it serve a vault
// whose key is lost or belongs to another machine.
base::Status recover_vault(vault::Vault& vault, const base::json::JsonBox& client, KeyCommandContext& context) {
    CT_ASSIGN_OR_RETURN(const vault::VaultProtectionStatus state, vault::read_protection_status(vault));
    if (!has_hardware_recovery(state.provider))
        return Error::invalid(pick_text("此凭证库没有硬件恢复信息；请先把备份的 vault.enc 放回凭证库目录",
                                        "This vault has no hardware recovery information; restore the backed-up "
                                        "vault.enc to the vault directory first"));
    CT_TRY(ensure_no_sessions(context.helper));
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_recovery_passphrase(context.console));
    const bool confirmed = context.confirm(
        pick_text("使用恢复口令恢复凭证库，并绑定本机新的设备密钥？这会使原会话失效。",
                  "Recover the vault with your passphrase and bind it to a new device key? Existing sessions will be "
                  "invalidated."),
        pick_text("恢复", "Recover"));
    if (!confirmed)
        return {};  // the owner's choice: no output, no audit line; the passphrase is wiped on return
    // Placed after both the passphrase entry and the confirmation, so it covers the time the owner
    // spent on either.
    CT_TRY(ensure_no_sessions(context.helper));
    // The passphrase opened the vault: the new key comes with a new Hello PIN, which also
    // ends a PIN lock.
    if (auto* agent_keys = dynamic_cast<platform::CliHardwareKeyOps*>(&context.keys))
        agent_keys->enrol_on_create();
    // The enrolment request has to precede this call, because the new key is made inside it. Key
    // operations of another type than CliHardwareKeyOps get no such request and recovery goes on
    // without it.
    CT_TRY(audited_vault_op(vault, "recover-vault", {}, client, [&] {
        return vault::recover_vault_with_passphrase(
            vault, pick_text("恢复凭证库并更换硬件保护密钥", "recover your credential vault with a new hardware key"),
            context.keys, passphrase.view());
    }));
    context.console.out(
        pick_text("恢复成功，已绑定本机的新硬件密钥", "Recovered and bound to a new device key on this machine") + "\n");
    return {};
}

// Replaces key and passphrase together while the present device key still works; when it does not,
// the unlock below fails and recover_vault is the way in.
base::Status rotate_recovery(vault::Vault& vault, const base::json::JsonBox& client, KeyCommandContext& context) {
    CT_ASSIGN_OR_RETURN(const vault::VaultProtectionStatus state, vault::read_protection_status(vault));
    if (state.provider != "windows_hello")
        return Error::invalid(pick_text("尚未配置本机设备密钥；请先运行 setup-hello",
                                        "No device key is configured; run setup-hello first"));
    CT_TRY(ensure_no_sessions(context.helper));
    // Unlocking comes before the prompt, so an owner whose device key fails is not asked to invent
    // a passphrase first.
    CT_TRY(vault::unlock_vault(vault, context.keys, pick_text("解锁凭证库以更换密钥", "unlock your vault to rotate its key")));
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_new_recovery_passphrase(context.console));
    CT_TRY(ensure_no_sessions(context.helper));
    CT_TRY(audited_vault_op(vault, "rotate-recovery", {}, client, [&] {
        return vault::rotate_hardware_key(
            vault, pick_text("更换凭证库密钥与恢复口令", "rotate your vault key and recovery passphrase"), context.keys,
            passphrase.view());
    }));
    context.console.out(pick_text("已更换硬件密钥、凭证库密钥和恢复口令，并启用设备绑定。旧口令不能再解密当前凭证库，"
                                  "但旧的 vault 备份仍可用旧口令解密。",
                                  "Rotated the hardware key, vault key and recovery passphrase, with device binding. "
                                  "The old passphrase no longer decrypts the current vault; older vault backups still "
                                  "decrypt with it.") +
                        "\n");
    return {};
}

}  // namespace

// Keep this list in step with the branches of hardware_key_command: a word accepted here without a
// branch there would run setup_enclave.
bool is_hardware_key_word(std::string_view word) {
    return word == "setup-hello" || word == "setup-enclave" || word == "migrate-to-enclave" || word == "hello-test" ||
           word == "enclave-test" || word == "recover-vault" || word == "rotate-recovery" ||
           word == "finish-enclave-migration" || word == "recovery-check";
}

base::Status hardware_key_command(std::string_view word, const std::vector<std::string>& rest, vault::Vault& vault,
                                  const base::json::JsonBox& client, KeyCommandContext& context) {
    // Done before the dispatch, so no command starts while ignoring extra words.
    CT_TRY(refuse_arguments(rest));
    const std::string_view canonical = canonical_name(word);
    if (canonical == "enclave-test")
        return enclave_test(context.keys, context.console);
    if (canonical == "recovery-check")
        return recovery_check(rest, vault, client, context.console);
    if (canonical == "recover-vault")
        return recover_vault(vault, client, context);
    if (canonical == "rotate-recovery")
        return rotate_recovery(vault, client, context);
    if (canonical == "finish-enclave-migration") {
        // The completion message is printed here and not in finish_migration, because
        // setup_enclave calls that too and prints its own.
        CT_TRY(finish_migration(vault, client, context));
        context.console.out(pick_text("迁移清理完成", "Migration cleanup completed") + "\n");
        return {};
    }
    // With the precondition kept, only setup-enclave and migrate-to-enclave get here.
    return setup_enclave(canonical, vault, client, context);
}

// Loops until two entries agree. Each rejected attempt leaves its reason in `notice`, which is put
// in front of the next introduction, so the owner sees why the question came back.
base::Result<base::SecretString> prompt_new_recovery_passphrase(Console& console) {
    const std::string introduction =
        pick_text("输入独立的恢复长口令（12–1024 字节，建议六个以上随机单词）。请离线保管；换机恢复需要它，持有口令与 "
                  "vault 密文可绕过硬件解密：",
                  "Enter a separate recovery passphrase (12–1024 bytes; preferably six or more random words). Keep it "
                  "offline for device recovery; the passphrase and encrypted vault can decrypt without the hardware: ");
    const auto failed = [] {
        return Error::other(pick_text("恢复口令输入已取消或失败", "Recovery passphrase entry cancelled or failed"));
    };
    std::string notice;
    for (;;) {
        auto first = ask_secret(console, notice + introduction);
        if (!first)
            return failed();
        // Checked before the second entry, so an unusable passphrase is typed only once. The
        // length counts bytes: eleven ASCII letters are too short, while four Chinese characters
        // of three UTF-8 bytes each reach the minimum of 12.
        if (auto length = vault::check_recovery_passphrase_length(first->view()); !length.ok()) {
            notice = length.error().message + "\n\n";
            continue;  // the entry is wiped as it goes
        }
        auto second =
            ask_secret(console, pick_text("再输入一次恢复口令确认：", "Enter the recovery passphrase again to confirm: "));
        if (!second)
            return failed();
        // The first entry is moved out and not copied, so no further copy of the passphrase is
        // made.
        if (first->view() == second->view())
            return std::move(*first);
        // Both entries are asked for again, since nothing tells which of them was mistyped.
        notice = pick_text("两次输入不一致，请重新输入。", "The entries do not match; please try again.") + "\n\n";
    }
}

// Has the signature of ConfirmFunction so that it can be the default in KeyCommandContext; a
// caller may put another confirmation in its place.
bool confirm_on_terminal_first(std::string_view message, std::string_view confirm_label) {
    return platform::confirm_dialog(platform::DialogPolicy::terminal_first, message, confirm_label);
}

// Refuses unless the answer is certain: a timeout, a failed request, a header that is no object
// and a missing member all count as open sessions.
base::Status ensure_no_sessions(const platform::PipeConnector& helper) {
    platform::ControlPayload payload;
    auto reply = platform::run_control_request("sessions", base::json::JsonBox(), payload,
                                               platform::ControlOptions{kSessionCheckLimit, helper});
    // The payload plays no part in the decision, so it is wiped at once, whether or not the
    // request worked.
    payload.wipe();
    if (reply.ok()) {
        const base::json::Json& header = *reply->header;
        if (header.is_object()) {
            const auto sessions = header.find("sessions");
            // The type test comes first: 0.0, "0" and null are refused, and only an integer 0
            // passes.
            if (sessions != header.end() && sessions->is_number_integer() && *sessions == 0)
                return {};
        }
    }
    return Error::other(pick_text("请先关闭所有 Corsanth / AI 会话，并确保服务已启动",
                                  "Close all Corsanth / AI sessions and ensure the service is running first"));
}

}  // namespace ct::cli
