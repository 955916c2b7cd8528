/*
 * Turns a JSON report into a short status text, picking one of two languages for each piece
 * through pick_text. Codes from the report are looked up in constant tables, while the TPM and
 * recovery rows have functions of their own. A missing member travels down as a null value or an
 * empty optional, so it ends in fall-back wording instead of an error.
 */
#include "ct-platform/protection_render.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"

namespace ct::platform {
using ct::base::json::Json;
using ct::base::json::String;
using ct::base::json::text_member;
using ct::i18n::pick_text;

namespace {

struct Row {
    std::string_view value;
    std::string_view zh;
    std::string_view en;
};

// The result refers into `object` or to a static null, so it must not outlive the report. Null is
// not an object either, which lets lookups be chained: without "key_protection", the lookups
// inside it simply find nothing.
const Json& object_member(const Json& object, std::string_view name) {
    static const Json kNull;
    if (!object.is_object())
        return kNull;
    const auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

// The row whose value matches exactly; the last row is the fall-back.
template <std::size_t N>
std::string choose(const Row (&rows)[N], std::optional<std::string_view> value) {
    // Stops one short of the end, so the value of the last row is never compared. With the nine
    // scheme rows, i runs from 0 to 7 and row 8 is left for the return below.
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (value && *value == rows[i].value)
            return pick_text(rows[i].zh, rows[i].en);
    return pick_text(rows[N - 1].zh, rows[N - 1].en);
}

// A new code must go above the last row. Added below it, the new row would become the text for
// every unknown scheme.
constexpr Row kSchemes[] = {
    {"tpm2_ecdh", "TPM 2.0 (ECDH)", "TPM 2.0 (ECDH)"},
    {"uninitialized", "尚未初始化", "Uninitialized"},
    {"secure_enclave", "Secure Enclave (macOS)", "Secure Enclave (macOS)"},
    {"legacy_key_file", "旧文件密钥（需要迁移）", "Legacy key file (migration required)"},
    {"windows_hello_tpm", "Windows Hello + TPM", "Windows Hello + TPM"},
    {"software_key_file", "软件密钥文件", "Software key file"},
    // On Linux this scheme is the agent's software key; "Windows Hello" would promise more.
    {"windows_hello_software", "代理软件密钥", "Agent software key"},
    // The agent's software key, sealed with the owner's Corsanth Hello PIN.
    {"windows_hello_unconfirmed", "代理软件密钥（PIN 密封）", "Agent software key (PIN-sealed)"},
    {"", "保护方案未确认（unknown）", "Unknown protection scheme"},
};

constexpr Row kHardware[] = {
    {"software", "仅软件保护", "SOFTWARE PROTECTION ONLY"},
    {"os_reported", "系统报告 TPM 保护（非独立验证）", "OS-reported TPM protection (not independently verified)"},
    {"not_configured", "尚未配置", "NOT CONFIGURED"},
    {"hardware_backed", "硬件保护（Secure Enclave）", "Hardware protection (Secure Enclave)"},
    {"", "未确认（unknown）", "UNCONFIRMED (unknown)"},
};

constexpr Row kAuthorization[] = {
    {"none", "尚未配置", "Not configured"},
    {"polkit", "系统授权（polkit）", "OS authorization (polkit)"},
    // On Linux the agent asks for the owner's Corsanth Hello PIN; there are no biometrics.
    {"windows_hello", "代理 PIN 验证（无生物识别）", "Corsanth Hello PIN in the agent (no biometrics)"},
    {"secure_enclave_user_presence", "Touch ID 或系统密码", "Touch ID or system password"},
    {"", "授权方式未确认（unknown）", "Unknown authorization"},
};

std::string tpm_text(const Json& tpm) {
    const auto availability = text_member(tpm, "availability");
    if (availability == "detected") {
        // Without a version the English text reads "TPM unknown detected; implementation
        // unconfirmed".
        const std::string version(text_member(tpm, "version").value_or("unknown"));
        return pick_text("已检测到 TPM " + version + "；实现类型未确认", "TPM " + version + " detected; implementation unconfirmed");
    }
    if (availability == "not_detected")
        return pick_text("未检测到 TPM 设备", "No TPM device detected");
    if (availability == "not_applicable")
        return pick_text("不适用（macOS 使用 Secure Enclave）", "Not applicable (macOS uses Secure Enclave)");
    // Reached by a missing availability as well as by an unlisted code, so that having no finding
    // is not shown as having no TPM.
    return pick_text("检测结果未知", "Detection unknown");
}

std::string recovery_text(const Json& report) {
    const Json& recovery = object_member(report, "recovery_configured");
    // Only a JSON boolean counts as an answer. The string "true", the number 1 or a missing member
    // falls through to unconfirmed, which keeps a definite false apart from no answer; get<bool>
    // would throw on those types.
    if (recovery.is_boolean())
        return recovery.get<bool>() ? pick_text("已配置（独立离线恢复途径）", "Configured (independent offline recovery path)")
                                    : pick_text("未配置", "Not configured");
    return pick_text("未确认（unknown）", "Unconfirmed (unknown)");
}

}  // namespace

std::string render_protection_status(const Json& report) {
    const Json& key_protection = object_member(report, "key_protection");
    // The parentheses matter: with braces this would be a list of two characters, not ten "=".
    const std::string bar(10, '=');
    std::string out = "\n";
    out += bar + " " + pick_text("Corsanth 密钥保护状态", "Corsanth key protection status") + " " + bar + "\n";
    out += pick_text("保护方案", "Scheme") + ": " + choose(kSchemes, text_member(key_protection, "scheme")) + "\n";
    out += pick_text("硬件保护", "Hardware protection") + ": " + choose(kHardware, text_member(key_protection, "hardware")) +
           "\n";
    out += pick_text("本机 TPM", "System TPM") + ": " + tpm_text(object_member(report, "tpm")) + "\n";
    // This row gets its line feed only further down, because the X11 note may still be joined to
    // it.
    out += pick_text("使用授权", "Authorization") + ": " +
           choose(kAuthorization, text_member(key_protection, "authentication"));
    // An X11 server lets every program of the user drive any window, the agent's dialog too.
    if (text_member(report, "agent_session_type") == "x11")
        out += pick_text("。X11：本用户的其他程序可以代答此对话框", ". On X11, other programs of this user can answer this dialog");
    out += "\n";
    // Taken from the report as it stands and not through pick_text, so its language is whatever
    // the report used.
    out += std::string(text_member(key_protection, "summary").value_or("unknown")) + "\n";
    out += pick_text("恢复口令", "Recovery passphrase") + ": " + recovery_text(report) + "\n";
    out += pick_text("派生密钥和解密后的秘密仍会进入进程内存。", "Derived keys and decrypted secrets still enter process memory.") +
           "\n";
    out += std::string(40, '=') + "\n";
    return out;
}

}  // namespace ct::platform
