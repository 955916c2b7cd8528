// `audit --remote`: this device's audit snapshot and its paired devices', paged and checked,
// then compared record by record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/results.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The most entries one device's snapshot may hold.
inline constexpr std::size_t kMaxAuditSnapshotEntries = 100'000;

// One device's whole audit: the first page's fields with the entries of every page.
struct DeviceAudit {
    std::string account_id;
    std::string device_id;
    vault::AuditHead head;
    std::string checkpoint;
    std::uint64_t through = 0;
    bool history_complete = false;
    std::vector<base::json::Json> entries;
};

// This device's (no `device`) through `remote.audit.list`, another's through a `query_audit`
// directive. Every page is checked against the first; a bound passed is "audit_incomplete".
RemoteOutcome<DeviceAudit> fetch_audit_snapshot(const RemoteEnvironment& env, const std::optional<std::string>& device,
                                                std::int64_t since, std::uint32_t limit);

// Fails only for this device's snapshot, the device list and the selection; another device's
// failure is an unavailable endpoint.
RemoteOutcome<Report> run_remote_audit(const RemoteEnvironment& env, std::int64_t since, std::uint32_t limit,
                                       const std::optional<std::string>& selector);

// The command: `--since` read against the wall clock.
RemoteOutcome<RemoteSuccess> run_audit(const RemoteEnvironment& env, const remote_command::Audit& command);

}  // namespace ct::cli
