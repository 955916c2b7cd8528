// The results of the remote commands as their JSON lines carry them: one record per kind of
// result, written (never read) with the remote record kit's compact writer in table order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-records/account_recovery.hpp"
#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::cli {

using ct::records::Extras;
using ct::records::Json;
using ct::records::Member;

// An error of a remote command; its record form leaves `completed_devices` out when empty.
struct RemoteCommandError {
    std::string code;  // stable snake_case
    std::string message;
    std::vector<std::string> completed_devices;
};

struct HelpResult {
    std::string text;

    static constexpr std::string_view kName = "HelpResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<HelpResult>> members();
};

// What `relay install` wrote. A path that is not valid UTF-8 fails the whole line.
struct Installed {
    std::filesystem::path service;
    std::filesystem::path nginx;
    std::string listen;
    std::filesystem::path data;
    std::string public_url;
    std::vector<std::string> cloudflare_steps;

    static constexpr std::string_view kName = "Installed";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static constexpr bool kValueForm = false;
    static std::span<const Member<Installed>> members();
};

// The manual steps `relay install` always lists, in this order.
inline constexpr std::array<std::string_view, 3> kCloudflareSteps = {
    "dns_orange_cloud", "ssl_full_strict_origin_ca", "firewall_cloudflare_only"};

struct PairResult {
    std::optional<std::string> uri;  // null where the stage does not show it
    std::optional<std::string> sas;  // null while not known
    bool paired = false;

    static constexpr std::string_view kName = "PairResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<PairResult>> members();
};

struct DecisionResult {
    std::string approval_id;
    ct::records::Decision decision = ct::records::Decision::deny;
    bool sent = true;

    static constexpr std::string_view kName = "DecisionResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<DecisionResult>> members();
};

// The helper's remote status, read from an object only (every named member required); the
// further members of its answer are kept and follow in byte order.
struct RemoteStatus {
    std::string relay;
    std::vector<Json> approvers;
    std::uint64_t pending_n = 0;
    std::uint64_t grants_n = 0;
    bool unattended = false;
    std::uint64_t runtime_budget_s = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RemoteStatus";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RemoteStatus>> members();
};

// The status report. `remote` and `remote_error` are never both set nor both null;
// `paired_devices_n` is null exactly when `remote` is.
struct StatusResult {
    Json protection;
    std::optional<RemoteStatus> remote;
    std::optional<RemoteCommandError> remote_error;
    std::optional<std::uint64_t> paired_devices_n;

    static constexpr std::string_view kName = "StatusResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<StatusResult>> members();
};

struct AuditFinding {
    std::string kind;  // "grant", "directive" or "approval"
    std::string id;
    std::string issuer;
    std::string receiver;
    std::string problem;
    std::vector<std::string> fields;  // empty unless `problem` is "field_mismatch"

    static constexpr std::string_view kName = "AuditFinding";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<AuditFinding>> members();
};

struct AuditComparison {
    std::uint64_t matched = 0;
    std::vector<AuditFinding> findings;

    static constexpr std::string_view kName = "AuditComparison";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<AuditComparison>> members();
};

struct AuditSnapshot {
    std::string device_id;
    ct::vault::AuditHead head;
    std::string checkpoint;
    std::uint64_t entries = 0;

    static constexpr std::string_view kName = "AuditSnapshot";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<AuditSnapshot>> members();
};

// An endpoint whose audit could not be checked in full, written [device id, reason code].
struct UnavailableEndpoint {
    std::string device_id;
    std::string reason;
};

// The cross-device audit; it is consistent exactly when nothing is unavailable and nothing was
// found.
struct Report {
    AuditComparison comparison;
    std::vector<UnavailableEndpoint> unavailable;
    std::vector<AuditSnapshot> endpoints;

    bool consistent() const noexcept { return unavailable.empty() && comparison.findings.empty(); }
};

}  // namespace ct::cli
