// The result of a remote command: one of 19 kinds, each written as its command name and its
// payload on one JSON line. Kinds are declared in the order of their names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-cli/remote/records.hpp"
#include "ct-cli/remote/results.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"

namespace ct::cli {

// The relay server's health answer.
struct Health {
    bool ok = false;
    std::string version;

    static constexpr std::string_view kName = "Health";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<Health>> members();
};

struct RelaySetUrlResult {
    std::string relay_url;
    std::filesystem::path config;  // the file written

    static constexpr std::string_view kName = "RelaySetUrlResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static constexpr bool kValueForm = false;
    static std::span<const Member<RelaySetUrlResult>> members();
};

struct PairRecoveryResult {
    base::SecretString recovery_code;
    std::optional<std::string> account_id;  // left out when none

    static constexpr std::string_view kName = "PairRecoveryResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<PairRecoveryResult>> members();
};

struct PairGlobalGrants {
    std::uint64_t count = 0;

    static constexpr std::string_view kName = "PairGlobalGrants";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<PairGlobalGrants>> members();
};

struct DeviceRevoked {
    std::string device_id;

    static constexpr std::string_view kName = "DeviceRevoked";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<DeviceRevoked>> members();
};

struct DeviceRenamed {
    std::string device_id;
    std::string label;

    static constexpr std::string_view kName = "DeviceRenamed";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<DeviceRenamed>> members();
};

struct GrantsIssued {
    std::vector<records::Grant> grants;

    static constexpr std::string_view kName = "GrantsIssued";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<GrantsIssued>> members();
};

struct GrantRevoked {
    std::string jti;

    static constexpr std::string_view kName = "GrantRevoked";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<GrantRevoked>> members();
};

// One target device's answer to a directive.
struct DeviceDirectiveResult {
    std::string device_id;
    records::DirectiveResult result;

    static constexpr std::string_view kName = "DeviceDirectiveResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<DeviceDirectiveResult>> members();
};

struct RemoteResults {
    std::vector<DeviceDirectiveResult> results;

    static constexpr std::string_view kName = "RemoteResults";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<RemoteResults>> members();
};

using RemoteSuccess =
    std::variant<HelpResult, Installed, Health, records::AccountRecoverResult, RelaySetUrlResult, PairResult,
                 PairRecoveryResult, PairGlobalGrants, DevicesListResult, DeviceRevoked, DeviceRenamed, Pending,
                 DecisionResult, GrantsIssued, GrantListResult, GrantRevoked, RemoteResults, Report, StatusResult>;

// Every command name of a remote result, in the order of the result kinds.
inline constexpr std::array<std::string_view, 19> kRemoteCommandNames = {
    "help",    "relay_install", "relay_status", "relay_recovered", "relay_set_url", "pair",   "pair_recovery",
    "pair_global_grants", "devices", "device_revoked", "device_renamed", "approvals", "decision",
    "grants_issued", "grants", "grant_revoked", "remote", "audit", "status"};
static_assert(std::variant_size_v<RemoteSuccess> == kRemoteCommandNames.size());

std::string_view remote_command_name(const RemoteSuccess& success);

// The JSON line of a result, {"ok":…,"command":…,"result":…} without its line feed; `ok` is the
// report's consistency for "audit", true otherwise. None when a member has no valid UTF-8 text
// (a path of `Installed`).
std::optional<std::string> remote_success_line(const RemoteSuccess& success);

// Equal when the two lines without `ok` are equal as JSON values: objects as maps, integers
// and floating-point numbers never equal to each other. Two results that cannot be written
// are equal.
bool same_remote_result(const RemoteSuccess& a, const RemoteSuccess& b);

}  // namespace ct::cli
