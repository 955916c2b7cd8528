#include "ct-cli/hardware_key_command.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/recovery_commands.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/unlock.hpp"

namespace ct::cli {

using base::Error;
using i18n::pick_text;

namespace {

constexpr auto kSessionCheckLimit = std::chrono::seconds(6);

// The canonical name drives the behaviour and is the `op` of the audit line.
std::string_view canonical_name(std::string_view word) {
    if (word == "setup-hello" || word == "setup-enclave")
        return "setup-enclave";
    if (word == "hello-test" || word == "enclave-test")
        return "enclave-test";
    return word;  // migrate-to-enclave, recovery-check
}

base::Status enclave_test(vault::HardwareKeyOps& keys, Console& console) {
    CT_ASSIGN_OR_RETURN(const vault::CreatedHardwareKey first,
                        keys.create(pick_text("验证硬件保护（1/2）", "verify hardware protection (1/2)")));
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer second,
                        keys.derive(first.metadata, pick_text("验证硬件保护（2/2）", "verify hardware protection (2/2)")));
    if (first.key.size() != vault::kMasterKeySize || !base::crypto::constant_time_equal(first.key.span(), second.span()))
        return Error::other(pick_text("硬件密钥验证失败", "Hardware key verification failed"));
    console.out(pick_text("设备密钥验证成功；未修改凭证库", "Device key verification passed; vault unchanged") + "\n");
    return {};
}

base::Status setup_enclave(std::string_view canonical, vault::Vault& vault, const base::json::JsonBox& client,
                           KeyCommandContext& context) {
    CT_ASSIGN_OR_RETURN(const vault::VaultProtectionStatus state, vault::read_protection_status(vault));
    if (state.provider == "windows_hello") {
        context.console.out(pick_text("设备密钥已配置", "Device key is already configured") + "\n");
        return {};
    }
    if (state.provider != "uninitialized")
        return Error::other(pick_text("旧凭证库迁移尚未提供", "Migration of a legacy vault is not available yet"));
    CT_TRY(ensure_no_sessions(context.helper));
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_new_recovery_passphrase(context.console));
    CT_TRY(ensure_no_sessions(context.helper));
    const std::string reason = pick_text("为凭证库启用硬件保护", "enable hardware protection for your credential vault");
    CT_TRY(audited_vault_op(vault, canonical, {}, client, [&] {
        return vault::initialize_vault(vault, context.keys, passphrase.view(), reason);
    }));
    context.console.out(pick_text("设备密钥凭证库初始化完成", "Device key vault initialized") + "\n");
    return {};
}

}  // namespace

bool is_hardware_key_word(std::string_view word) {
    return word == "setup-hello" || word == "setup-enclave" || word == "migrate-to-enclave" || word == "hello-test" ||
           word == "enclave-test" || word == "recovery-check";
}

base::Status hardware_key_command(std::string_view word, const std::vector<std::string>& rest, vault::Vault& vault,
                                  const base::json::JsonBox& client, KeyCommandContext& context) {
    CT_TRY(refuse_arguments(rest));
    const std::string_view canonical = canonical_name(word);
    if (canonical == "enclave-test")
        return enclave_test(context.keys, context.console);
    if (canonical == "recovery-check")
        return recovery_check(rest, vault, client, context.console);
    return setup_enclave(canonical, vault, client, context);
}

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
        if (auto length = vault::check_recovery_passphrase_length(first->view()); !length.ok()) {
            notice = length.error().message + "\n\n";
            continue;  // the entry is wiped as it goes
        }
        auto second =
            ask_secret(console, pick_text("再输入一次恢复口令确认：", "Enter the recovery passphrase again to confirm: "));
        if (!second)
            return failed();
        if (first->view() == second->view())
            return std::move(*first);
        notice = pick_text("两次输入不一致，请重新输入。", "The entries do not match; please try again.") + "\n\n";
    }
}

base::Status ensure_no_sessions(const platform::PipeConnector& helper) {
    platform::ControlPayload payload;
    auto reply = platform::run_control_request("sessions", base::json::JsonBox(), payload,
                                               platform::ControlOptions{kSessionCheckLimit, helper});
    payload.wipe();
    if (reply.ok()) {
        const base::json::Json& header = *reply->header;
        if (header.is_object()) {
            const auto sessions = header.find("sessions");
            if (sessions != header.end() && sessions->is_number_integer() && *sessions == 0)
                return {};
        }
    }
    return Error::other(pick_text("请先关闭所有 Corsanth / AI 会话，并确保服务已启动",
                                  "Close all Corsanth / AI sessions and ensure the service is running first"));
}

}  // namespace ct::cli
