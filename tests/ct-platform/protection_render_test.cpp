/*
 * Renders key protection reports to status text and compares the result with fixed strings in
 * English and Chinese. The tests go from a whole report, through one with nothing in it, to a
 * table of small reports that each aim at one row. The renderer takes the report as its argument
 * but the language from ct::i18n, which is state shared by the tests, so the language has to be
 * set before each render. Expected strings are spelled out in full, so a change of wording in
 * either language has to be made here too.
 */
#include "ct-platform/protection_render.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::platform {
namespace {

using ct::base::json::Json;
using ct::test::parsed;

// The example report: Windows Hello with a TPM the system vouched for at key creation.
const char* const kExample = R"({
  "provider": "windows_hello", "tpm_backed": true, "recovery_configured": true, "device_binding": true,
  "migration_backup_present": false, "legacy_key_present": false, "hardware_required": true,
  "key_protection": {"scheme": "windows_hello_tpm", "hardware": "os_reported", "evidence": "hello_attestation_at_creation",
                     "authentication": "windows_hello", "summary": "Summary as the helper wrote it."},
  "tpm": {"availability": "detected", "version": "2.0", "implementation": "unknown", "evidence": "linux_sysfs"}
})";

// Puts the language back to English before each test. ExampleReport ends with Chinese selected, so
// without this a later test in the same process would compare English text with Chinese output.
class ProtectionRender : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
};

// Compares the complete output, which pins what a search for one row can't: the order of the rows,
// the frame lines, the leading blank line and the final newline. The summary is the one row taken
// word for word from the report, so it stays English in the Chinese output as well.
TEST_F(ProtectionRender, ExampleReport) {
    EXPECT_EQ(render_protection_status(parsed(kExample)),
              "\n"
              "========== Corsanth key protection status ==========\n"
              "Scheme: Windows Hello + TPM\n"
              "Hardware protection: OS-reported TPM protection (not independently verified)\n"
              "System TPM: TPM 2.0 detected; implementation unconfirmed\n"
              "Authorization: Corsanth Hello PIN in the agent (no biometrics)\n"
              "Summary as the helper wrote it.\n"
              "Recovery passphrase: Configured (independent offline recovery path)\n"
              "Derived keys and decrypted secrets still enter process memory.\n"
              "========================================\n");
    // The same report is rendered again after the switch, so the text must follow the language in
    // force at the time of the call.
    ct::i18n::set_language("zh");
    EXPECT_EQ(render_protection_status(parsed(kExample)),
              "\n"
              "========== Corsanth 密钥保护状态 ==========\n"
              "保护方案: Windows Hello + TPM\n"
              "硬件保护: 系统报告 TPM 保护（非独立验证）\n"
              "本机 TPM: 已检测到 TPM 2.0；实现类型未确认\n"
              "使用授权: 代理 PIN 验证（无生物识别）\n"
              "Summary as the helper wrote it.\n"
              "恢复口令: 已配置（独立离线恢复途径）\n"
              "派生密钥和解密后的秘密仍会进入进程内存。\n"
              "========================================\n");
}

// With no members at all, each row still appears and says that its value is unknown. A missing
// value must not read like a negative one: recovery shows "Unconfirmed (unknown)" here, while an
// explicit false gives "Not configured" in RowsByValue.
TEST_F(ProtectionRender, EmptyReportShowsEveryFallBack) {
    EXPECT_EQ(render_protection_status(Json::object()),
              "\n"
              "========== Corsanth key protection status ==========\n"
              "Scheme: Unknown protection scheme\n"
              "Hardware protection: UNCONFIRMED (unknown)\n"
              "System TPM: Detection unknown\n"
              "Authorization: Unknown authorization\n"
              "unknown\n"
              "Recovery passphrase: Unconfirmed (unknown)\n"
              "Derived keys and decrypted secrets still enter process memory.\n"
              "========================================\n");
    // A report that is JSON null rather than an object must render like the empty object, not
    // throw.
    EXPECT_EQ(render_protection_status(Json(nullptr)), render_protection_status(Json::object()));
}

// Each report holds just the members its row needs, and the other rows fall back as in the empty
// report. Values match exactly: "Windows_Hello_TPM" and the unlisted "device_identity" both end as
// an unknown scheme, and "X11" doesn't bring the note that "x11" does. That note is joined to
// whatever authorization text comes before it, even "Not configured". A value of the wrong type
// counts as unknown, as with the summary 7 or the null version, which gives "TPM unknown
// detected".
TEST_F(ProtectionRender, RowsByValue) {
    // The zh and en strings are fragments to be found in the output, not whole outputs. A fragment
    // without a final newline also matches a longer row: "Scheme: Agent software key" would be
    // found in "Scheme: Agent software key (PIN-sealed)" too. End a fragment with "\n" where the
    // row must stop there, as the cases for a plain PIN authorization do to show that no X11 note
    // follows.
    struct Case {
        const char* report;
        const char* zh;
        const char* en;
    } cases[] = {
        {R"({"key_protection":{"scheme":"windows_hello_software"}})", "保护方案: 代理软件密钥", "Scheme: Agent software key"},
        {R"({"key_protection":{"scheme":"tpm2_ecdh"}})", "保护方案: TPM 2.0 (ECDH)", "Scheme: TPM 2.0 (ECDH)"},
        {R"({"key_protection":{"scheme":"uninitialized"}})", "保护方案: 尚未初始化", "Scheme: Uninitialized"},
        {R"({"key_protection":{"scheme":"secure_enclave"}})", "保护方案: Secure Enclave (macOS)",
         "Scheme: Secure Enclave (macOS)"},
        {R"({"key_protection":{"scheme":"legacy_key_file"}})", "保护方案: 旧文件密钥（需要迁移）",
         "Scheme: Legacy key file (migration required)"},
        {R"({"key_protection":{"scheme":"software_key_file"}})", "保护方案: 软件密钥文件", "Scheme: Software key file"},
        {R"({"key_protection":{"scheme":"windows_hello_unconfirmed"}})", "保护方案: 代理软件密钥（PIN 密封）\n",
         "Scheme: Agent software key (PIN-sealed)\n"},
        {R"({"key_protection":{"scheme":"device_identity"}})", "保护方案: 保护方案未确认（unknown）\n",
         "Scheme: Unknown protection scheme\n"},
        {R"({"key_protection":{"scheme":"Windows_Hello_TPM"}})", "保护方案: 保护方案未确认（unknown）",
         "Scheme: Unknown protection scheme"},
        {R"({"key_protection":{"hardware":"software"}})", "硬件保护: 仅软件保护", "Hardware protection: SOFTWARE PROTECTION ONLY"},
        {R"({"key_protection":{"hardware":"not_configured"}})", "硬件保护: 尚未配置", "Hardware protection: NOT CONFIGURED"},
        {R"({"key_protection":{"hardware":"hardware_backed"}})", "硬件保护: 硬件保护（Secure Enclave）",
         "Hardware protection: Hardware protection (Secure Enclave)"},
        {R"({"tpm":{"availability":"detected","version":null}})", "本机 TPM: 已检测到 TPM unknown；实现类型未确认",
         "System TPM: TPM unknown detected; implementation unconfirmed"},
        {R"({"tpm":{"availability":"detected","version":"1.2"}})", "本机 TPM: 已检测到 TPM 1.2；实现类型未确认",
         "System TPM: TPM 1.2 detected; implementation unconfirmed"},
        {R"({"tpm":{"availability":"not_detected"}})", "本机 TPM: 未检测到 TPM 设备", "System TPM: No TPM device detected"},
        {R"({"tpm":{"availability":"not_applicable"}})", "本机 TPM: 不适用（macOS 使用 Secure Enclave）",
         "System TPM: Not applicable (macOS uses Secure Enclave)"},
        {R"({"key_protection":{"authentication":"none"}})", "使用授权: 尚未配置", "Authorization: Not configured"},
        {R"({"key_protection":{"authentication":"polkit"}})", "使用授权: 系统授权（polkit）",
         "Authorization: OS authorization (polkit)"},
        {R"({"key_protection":{"authentication":"windows_hello"}})", "使用授权: 代理 PIN 验证（无生物识别）\n",
         "Authorization: Corsanth Hello PIN in the agent (no biometrics)\n"},
        {R"({"key_protection":{"authentication":"windows_hello"},"agent_session_type":"x11"})",
         "使用授权: 代理 PIN 验证（无生物识别）。X11：本用户的其他程序可以代答此对话框\n",
         "Authorization: Corsanth Hello PIN in the agent (no biometrics). On X11, other programs of this user can answer "
         "this dialog\n"},
        {R"({"key_protection":{"authentication":"none"},"agent_session_type":"x11"})",
         "使用授权: 尚未配置。X11：本用户的其他程序可以代答此对话框\n",
         "Authorization: Not configured. On X11, other programs of this user can answer this dialog\n"},
        {R"({"key_protection":{"authentication":"windows_hello"},"agent_session_type":"wayland"})",
         "使用授权: 代理 PIN 验证（无生物识别）\n", "Authorization: Corsanth Hello PIN in the agent (no biometrics)\n"},
        {R"({"key_protection":{"authentication":"windows_hello"},"agent_session_type":"X11"})",
         "使用授权: 代理 PIN 验证（无生物识别）\n", "Authorization: Corsanth Hello PIN in the agent (no biometrics)\n"},
        {R"({"key_protection":{"authentication":"secure_enclave_user_presence"}})", "使用授权: Touch ID 或系统密码",
         "Authorization: Touch ID or system password"},
        {R"({"recovery_configured":false})", "恢复口令: 未配置", "Recovery passphrase: Not configured"},
        {R"({"recovery_configured":null})", "恢复口令: 未确认（unknown）", "Recovery passphrase: Unconfirmed (unknown)"},
        {R"({"key_protection":{"summary":7}})", "\nunknown\n", "\nunknown\n"},
    };
    for (const auto& c : cases) {
        // Adds the report to a failure message, since the failing line is the same for all cases.
        SCOPED_TRACE(c.report);
        // The language is set before each of the two renders, because the previous pass of the
        // loop leaves English selected.
        ct::i18n::set_language("zh");
        EXPECT_NE(render_protection_status(parsed(c.report)).find(c.zh), std::string::npos);
        ct::i18n::set_language("en");
        EXPECT_NE(render_protection_status(parsed(c.report)).find(c.en), std::string::npos);
    }
}

}  // namespace
}  // namespace ct::platform
