// The enumerations of the remote records. A closed enumeration refuses a text it does not
// name and also reads the one-member object form {"T0":null}; an open one (`Open<…>`) reads
// strings only and keeps any text it does not name, written back unchanged. Texts are listed
// in declaration order: the order the "unknown variant" error names them in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ct-records/record.hpp"
#include "ct-records/tool_status.hpp"

namespace ct::records {

// ---- closed ----

enum class Tier : std::uint8_t { T0, T1, T2 };
// Texts pair with enumerators by position: T1 has value 1 and takes the second text. A new
// enumerator therefore needs its text at the same place in the list. The `false` marks a closed
// enumeration, `true` an open one.
CT_RECORDS_ENUM_TEXTS(Tier, false, "T0", "T1", "T2");

enum class ApprovalKind : std::uint8_t { unlock, use, admin };
CT_RECORDS_ENUM_TEXTS(ApprovalKind, false, "unlock", "use", "admin");

enum class ApprovalLevel : std::uint8_t { quick, strong };
CT_RECORDS_ENUM_TEXTS(ApprovalLevel, false, "quick", "strong");

enum class Decision : std::uint8_t { allow, deny };
CT_RECORDS_ENUM_TEXTS(Decision, false, "allow", "deny");

// `remember` says nothing about how long; the fixed durations appear only in ScopeOption.
enum class ScopeMode : std::uint8_t { per_use, per_credential, per_session, remember, standing };
CT_RECORDS_ENUM_TEXTS(ScopeMode, false, "per_use", "per_credential", "per_session", "remember", "standing");

enum class DecisionScopeLevel : std::uint8_t { credential, device };
CT_RECORDS_ENUM_TEXTS(DecisionScopeLevel, false, "credential", "device");

// Adds `global` to the two levels a decision can have. As both enumerations are closed, "global"
// is read here but refused as a DecisionScopeLevel.
enum class GrantScopeLevel : std::uint8_t { credential, device, global };
CT_RECORDS_ENUM_TEXTS(GrantScopeLevel, false, "credential", "device", "global");

// One flat list in which an option can join a mode with a duration or a level, such as remember
// with 1h or standing with device.
enum class ScopeOption : std::uint8_t {
    per_use,
    per_credential,
    per_session,
    remember_1h,
    remember_8h,
    remember_24h,
    standing_credential,
    standing_device,
};
// A colon cannot stand in a C++ name, so the enumerator has an underscore where the text has a
// colon: remember_1h is written "remember:1h".
CT_RECORDS_ENUM_TEXTS(ScopeOption, false, "per_use", "per_credential", "per_session", "remember:1h", "remember:8h",
                      "remember:24h", "standing:credential", "standing:device");

enum class DeliveryMode : std::uint8_t { banner, silent };
CT_RECORDS_ENUM_TEXTS(DeliveryMode, false, "banner", "silent");

enum class BudgetPeriod : std::uint8_t { one_hour, one_day, seven_days };
// A C++ name cannot start with a digit, hence the spelled-out enumerators. A day is "24h" in the
// text, and "1d" is refused.
CT_RECORDS_ENUM_TEXTS(BudgetPeriod, false, "1h", "24h", "7d");

enum class GrantKind : std::uint8_t { grant };
CT_RECORDS_ENUM_TEXTS(GrantKind, false, "grant");

// With a single enumerator the type itself checks the `kind` member: a record whose kind is
// another text fails to read as a directive.
enum class DirectiveKind : std::uint8_t { directive };
CT_RECORDS_ENUM_TEXTS(DirectiveKind, false, "directive");

// A new op needs its text in the list below and a case in read_directive_args, which otherwise
// yields no arguments for it.
enum class DirectiveOp : std::uint8_t {
    set_mode,
    revoke_grant,
    revoke_all_grants,
    lock,
    set_unlock_ttl,
    set_class,
    set_device_label,
    revoke_device,
    notify,
    query_status,
    query_pending,
    query_grants,
    query_audit,
    cancel_approval,
};
CT_RECORDS_ENUM_TEXTS(DirectiveOp, false, "set_mode", "revoke_grant", "revoke_all_grants", "lock", "set_unlock_ttl",
                      "set_class", "set_device_label", "revoke_device", "notify", "query_status", "query_pending",
                      "query_grants", "query_audit", "cancel_approval");

enum class GrantSource : std::uint8_t { preauthorization, settings };
CT_RECORDS_ENUM_TEXTS(GrantSource, false, "preauthorization", "settings");

// Being closed, it makes a record that names another algorithm fail at reading, before a signature
// check could come into play.
enum class SignatureAlgorithm : std::uint8_t { ES256, RS256 };
CT_RECORDS_ENUM_TEXTS(SignatureAlgorithm, false, "ES256", "RS256");

enum class Presence : std::uint8_t { present, idle, away };
CT_RECORDS_ENUM_TEXTS(Presence, false, "present", "idle", "away");

// How the owner wants to be told (the `policy` of a notify directive).
enum class NotifyPolicy : std::uint8_t { prefer_local, always_phone, both };
// Two of these texts have hyphens where the enumerators have underscores; "prefer_local" is
// refused.
CT_RECORDS_ENUM_TEXTS(NotifyPolicy, false, "prefer-local", "always-phone", "both");

// ---- open ----

enum class ApproverKindName : std::uint8_t { device, service, org };
// A kind not listed here is kept as text. Directive::iss_kind relies on this: the signing text is
// made from the record, so a changed text would no longer match what the issuer signed.
CT_RECORDS_ENUM_TEXTS(ApproverKindName, true, "device", "service", "org");
using ApproverKind = Open<ApproverKindName>;

// "org" is not named here, yet it is still read, as an unnamed text. Code that handles a
// decision's approver has to expect such texts.
enum class DecisionApproverKindName : std::uint8_t { device, service };
CT_RECORDS_ENUM_TEXTS(DecisionApproverKindName, true, "device", "service");
using DecisionApproverKind = Open<DecisionApproverKindName>;

enum class AgentRuntimeName : std::uint8_t { claude_code, codex, cursor, gemini_cli, devin, grok, http, unknown };
// "unknown" is a listed text like the others. An unlisted runtime keeps its own text and does not
// turn into `unknown`.
CT_RECORDS_ENUM_TEXTS(AgentRuntimeName, true, "claude-code", "codex", "cursor", "gemini-cli", "devin", "grok", "http",
                      "unknown");
using AgentRuntime = Open<AgentRuntimeName>;

enum class RequestCredentialKindName : std::uint8_t {
    // `static` is a C++ keyword, so the enumerator differs from its text "static".
    static_secret,
    oauth2,
    google_service_account,
    github_app,
    jwt,
    totp,
    aws,
};
CT_RECORDS_ENUM_TEXTS(RequestCredentialKindName, true, "static", "oauth2", "google_service_account", "github_app",
                      "jwt", "totp", "aws");
using RequestCredentialKind = Open<RequestCredentialKindName>;

// `none` is a value that a record states, which is not the same as leaving the member out.
enum class LocalVerificationKindName : std::uint8_t { none, unlocked, touchid, windows_hello, biometric, polkit };
CT_RECORDS_ENUM_TEXTS(LocalVerificationKindName, true, "none", "unlocked", "touchid", "windows_hello", "biometric",
                      "polkit");
using LocalVerificationKind = Open<LocalVerificationKindName>;

enum class DeviceOsName : std::uint8_t { linux, macos, windows, ios, android };
CT_RECORDS_ENUM_TEXTS(DeviceOsName, true, "linux", "macos", "windows", "ios", "android");
using DeviceOs = Open<DeviceOsName>;

enum class KeyKindName : std::uint8_t {
    secure_enclave,
    tpm2,
    pcp_tpm,
    windows_hello,
    software,
    nitro_enclave_ephemeral,
    kms_asymmetric,
    webcrypto,
    yubikey_piv,
};
CT_RECORDS_ENUM_TEXTS(KeyKindName, true, "secure_enclave", "tpm2", "pcp_tpm", "windows_hello", "software",
                      "nitro_enclave_ephemeral", "kms_asymmetric", "webcrypto", "yubikey_piv");
using KeyKind = Open<KeyKindName>;

enum class DeviceCapabilityName : std::uint8_t { execute, approve_quick, approve_strong, sync, execute_isolated };
// An unlisted capability stays in a Caps list under its own text, so writing the list back loses
// nothing.
CT_RECORDS_ENUM_TEXTS(DeviceCapabilityName, true, "execute", "approve_quick", "approve_strong", "sync",
                      "execute_isolated");
using DeviceCapability = Open<DeviceCapabilityName>;

// `none` comes last here but first in LocalVerificationKindName, so AttestationKindName{} is
// app_attest, not none.
enum class AttestationKindName : std::uint8_t { app_attest, nitro_nsm, tpm_quote, none };
CT_RECORDS_ENUM_TEXTS(AttestationKindName, true, "app_attest", "nitro_nsm", "tpm_quote", "none");
using AttestationKind = Open<AttestationKindName>;

// Some names also occur in KeyKindName, but with other numbers: tpm2 is 0 here and 1 there,
// secure_enclave 1 here and 0 there. Convert by name, never by casting the number.
enum class ProtectionKindName : std::uint8_t {
    tpm2,
    secure_enclave,
    windows_hello,
    software_key,
    nitro_enclave,
    remote_helper,
    cloud_worker,
};
CT_RECORDS_ENUM_TEXTS(ProtectionKindName, true, "tpm2", "secure_enclave", "windows_hello", "software_key",
                      "nitro_enclave", "remote_helper", "cloud_worker");
using ProtectionKind = Open<ProtectionKindName>;

// An envelope of an unlisted type still reads, and its type text enters the header text unchanged.
// Code that acts on the type needs a branch for texts it does not know.
enum class EnvelopeTypeName : std::uint8_t {
    approval_request,
    approval_escalate,
    approval_decision,
    approval_cancel,
    grant,
    directive,
    directive_result,
    presence_hint,
    device_revoke,
    pair_offer,
    pair_accept,
    pair_confirm,
};
CT_RECORDS_ENUM_TEXTS(EnvelopeTypeName, true, "approval_request", "approval_escalate", "approval_decision",
                      "approval_cancel", "grant", "directive", "directive_result", "presence_hint", "device_revoke",
                      "pair_offer", "pair_accept", "pair_confirm");
using EnvelopeType = Open<EnvelopeTypeName>;

// A device's capability list. The store keeps its canonical text: the texts in list order,
// repetitions included.
using Caps = std::vector<DeviceCapability>;

}  // namespace ct::records
