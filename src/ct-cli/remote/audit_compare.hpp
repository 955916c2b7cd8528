// The cross-device audit's comparison: each record a device wrote as the issuer of a grant, a
// directive or a remote approval, paired with the record the receiving device wrote.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-cli/remote/results.hpp"

namespace ct::cli {

// One device's audit entries as collected.
struct DeviceAuditEntries {
    std::string device_id;
    std::vector<base::json::Json> entries;
};

// Findings in the order of their keys (kind, id, issuer, receiver, each byte by byte). Reads
// nothing but the entries given.
AuditComparison compare_remote_audit(std::span<const DeviceAuditEntries> devices);

}  // namespace ct::cli
