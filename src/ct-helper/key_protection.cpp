/*
 * Reports in JSON how the vault's key is protected. Vault status, TPM presence, device key
 * inventory and agent session type are gathered first and then handed to a builder that only
 * formats them, so the builder can be run on made-up inputs. The vault's provider text selects one
 * fixed row of descriptive words. The probe reply wraps the same report in an IPC response and
 * turns a version mismatch or a failed status read into a failure response.
 */
#include "ct-helper/key_protection.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/pcp_device_key.hpp"

namespace ct::helper {

using ct::base::json::Json;
using ct::base::json::String;
using ct::base::json::text;

namespace {

// The rows below fill these members by position. All six have the same type, so two swapped
// strings would still compile and end up under the wrong report member. The views point at string
// literals, which makes it fine to keep them in static rows.
struct SchemeRow {
    std::string_view scheme, hardware, evidence, authentication, summary_zh, summary_en;
};

// Picks the row by exact provider text and returns a reference to a static object, so the caller
// may keep it. Any text without a branch here, the empty one included, ends in the `uninitialized`
// row; a new provider therefore needs its own branch to avoid being reported as not initialized.
const SchemeRow& scheme_row(const vault::VaultProtectionStatus& status) {
    static const SchemeRow tpm2{"tpm2_ecdh", "unknown", "tpm_interface_only", "polkit",
                                "TPM 2.0 ECDH 设备密钥；物理、固件或虚拟实现未确认。polkit 是系统层授权，未配置 TPM PIN 或启动状态绑定。",
                                "TPM 2.0 ECDH device key; physical, firmware or virtual implementation unconfirmed. "
                                "Authorization uses OS-level polkit, without a TPM PIN or boot-state policy."};
    static const SchemeRow software{"software_key_file", "software", "software_key_provider", "polkit",
                                    "软件保护：密钥保存在受权限保护的文件中；没有 TPM 硬件隔离，管理员可读取密钥。",
                                    "Software protection: the key is stored in a permission-protected file. There is "
                                    "no TPM hardware isolation; administrators can read the key."};
    static const SchemeRow hello_unconfirmed{
        "windows_hello_unconfirmed", "unknown", "hello_attestation_unavailable", "windows_hello",
        "Corsanth Hello；密钥是否由 TPM 硬件保护尚未确认，可能使用系统软件保护。",
        "Corsanth Hello; TPM hardware protection of this key is unconfirmed. OS software protection is possible."};
    // The hardware word is `os_reported`, not `hardware_backed` as in the enclave row, because the
    // claim rests on what the system said when the key was created.
    static const SchemeRow hello_tpm{"windows_hello_tpm", "os_reported", "hello_attestation_at_creation",
                                     "windows_hello",
                                     "Windows Hello；系统在创建密钥时报告 TPM 证明成功，Corsanth 未独立验证证明证书。",
                                     "Windows Hello; the OS reported successful TPM attestation at key creation. "
                                     "Corsanth has not independently validated its certificates."};
    static const SchemeRow hello_software{"windows_hello_software", "software", "hello_metadata", "windows_hello",
                                          "Corsanth Hello 软件密钥保护；没有已确认的 TPM 硬件隔离。",
                                          "Corsanth Hello software key protection; no confirmed TPM hardware isolation."};
    static const SchemeRow enclave{"secure_enclave", "hardware_backed", "secure_enclave_provider",
                                   "secure_enclave_user_presence", "Secure Enclave 硬件保护；密钥使用要求 Touch ID 或系统密码。",
                                   "Secure Enclave hardware protection; key use requires Touch ID or the system password."};
    static const SchemeRow legacy{"legacy_key_file", "software", "legacy_vault", "none",
                                  "旧文件密钥方案；必须迁移后才能正常使用。",
                                  "Legacy file-key protection; migration is required before normal use."};
    // A vault sealed by the remote-approval identity's device key is initialised; it must not
    // take the "not initialized" row.
    static const SchemeRow device_identity{
        "device_identity", "unknown", "device_identity_provider", "none",
        "设备身份密钥保护；主密钥由远程审批身份的设备密钥保护，硬件隔离未确认。",
        "Device identity key protection: the master key is protected by the remote-approval identity's device key; "
        "hardware isolation is unconfirmed."};
    static const SchemeRow uninitialized{"uninitialized", "not_configured", "none", "none",
                                         "凭证库尚未初始化；没有已配置的密钥保护方案。",
                                         "The vault is not initialized; no key protection scheme is configured."};
    const std::string& provider = status.provider;
    if (provider == "tpm2")
        return tpm2;
    if (provider == "software_key")
        return software;
    if (provider == "windows_hello") {
        // Three states are kept apart: no value gives the unconfirmed row, true the TPM row and
        // false the software row. The test for a missing value must come before the dereference
        // below.
        if (!status.tpm_backed)
            return hello_unconfirmed;
        return *status.tpm_backed ? hello_tpm : hello_software;
    }
    if (provider == "secure_enclave")
        return enclave;
    if (provider == "migration_required")
        return legacy;
    if (provider == "device_identity")
        return device_identity;
    return uninitialized;
}

// Says "absent" only when the inventory holds an explicit false. A missing member, a non-boolean
// one or an inventory that is not an object gives "unknown", so a failed look-up is not mistaken
// for a missing key.
std::string_view presence_word(const Json& inventory, const char* member) {
    const auto it = inventory.find(member);
    if (it == inventory.end() || !it->is_boolean())
        return "unknown";
    return it->get<bool>() ? "present" : "absent";
}

}  // namespace

Json protection_status_to_value(const vault::VaultProtectionStatus& status) {
    Json out = Json::object();
    out["provider"] = text(status.provider);
    // Null means the vault status does not know, which readers must be able to tell from false.
    out["tpm_backed"] = status.tpm_backed ? Json(*status.tpm_backed) : Json(nullptr);
    out["recovery_configured"] = status.recovery_configured;
    out["device_binding"] = status.device_binding;
    out["migration_backup_present"] = status.migration_backup_present;
    out["legacy_key_present"] = status.legacy_key_present;
    out["hardware_required"] = status.hardware_required;
    return out;
}

Json build_key_protection_report(const vault::VaultProtectionStatus& status, const os::TpmPresence& tpm,
                                 const Json& inventory, const std::optional<std::string>& agent_session_type) {
    // The status members sit at the top level of the report, and the sections added below become
    // their siblings.
    Json report = protection_status_to_value(status);
    report["agent_session_type"] = agent_session_type ? Json(text(*agent_session_type)) : Json(nullptr);
    // The row depends on the vault status alone. A vault with a software key on a machine with a
    // TPM is still described as software protection, while the `tpm` section separately shows the
    // chip.
    const SchemeRow& row = scheme_row(status);
    // The inventory part of the summary is English in both languages.
    std::string summary = i18n::pick_text(row.summary_zh, row.summary_en);
    // With an inventory of {"pcp_ecdh":true} the added text reads " PCP DK: pcp_ecdh=present,
    // pcp_ecdsa=unknown."
    summary += " PCP DK: pcp_ecdh=";
    summary += presence_word(inventory, "pcp_ecdh");
    summary += ", pcp_ecdsa=";
    summary += presence_word(inventory, "pcp_ecdsa");
    summary += ".";
    Json scheme = Json::object();
    scheme["scheme"] = text(row.scheme);
    scheme["hardware"] = text(row.hardware);
    scheme["evidence"] = text(row.evidence);
    scheme["authentication"] = text(row.authentication);
    scheme["summary"] = text(summary);
    report["key_protection"] = std::move(scheme);

    Json device = Json::object();
    device["availability"] = text(tpm.availability);
    device["version"] = tpm.version ? Json(text(*tpm.version)) : Json(nullptr);
    device["implementation"] = text(tpm.implementation);
    // Read from sysfs, not from any Windows service.
    device["evidence"] = "linux_sysfs";
    report["tpm"] = std::move(device);
    // The inventory is copied whole, including members that the summary does not mention.
    report["remote_identity"] = inventory;
    return report;
}

ct::base::Result<Json> key_protection_status(const vault::Vault& vault, const platform::AgentRegistry* agents,
                                             const platform::os::TpmStoreOpener& keys) {
    // An error returns from here, before the TPM or the key store is looked at.
    CT_ASSIGN_OR_RETURN(const auto status, vault::read_protection_status(vault));
    const auto session_type = agents ? agents->agent_session_type() : std::nullopt;
    return build_key_protection_report(status, os::detect_tpm(), platform::pcp_key_inventory(keys), session_type);
}

Json protection_probe_reply(std::uint32_t protocol, const vault::Vault& vault, const platform::AgentRegistry* agents,
                            const platform::os::TpmStoreOpener& keys) {
    // Compared first, so a caller with another protocol version gets its answer without any vault
    // or TPM access.
    if (protocol != ipc::kProtocolVersion)
        return ipc::serialize_response(ipc::Response::failure(0, "Helper version mismatch; please reinstall"));
    auto report = key_protection_status(vault, agents, keys);
    if (!report)
        return ipc::serialize_response(ipc::Response::failure(0, report.error().message));
    Json result = Json::object();
    // The version is repeated beside the report, which is moved into the result and must not be
    // read from `report` afterwards.
    result["protocol"] = ipc::kProtocolVersion;
    result["vault_protection"] = std::move(*report);
    return ipc::serialize_response(ipc::Response::success(0, std::move(result)));
}

}  // namespace ct::helper
