// The audit log: one compact JSON object per line in audit.log, members in byte order, with
// the time and the writing process added; rotated to audit.log.1 once it passes 10 MiB.
// Writers take no lock; the helper and the command line append to the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

inline constexpr std::uint64_t kAuditLogRotateSize = 10485760;  // rotated when strictly larger
inline constexpr std::size_t kAuditQueryLimit = 4194304;        // what auditQuery reads

// One line of the log: a JSON object, whose members the sorted map keeps in byte order.
using AuditRecord = base::json::Json;

// audit.log.1 beside the handle's audit.log.
std::filesystem::path previous_audit_path(const Vault& vault);

// Sets `ts` (now, UTC, milliseconds) and `pid` (this process) on the record, replacing any
// given, and appends it as one line. A record with `remote_hash` is flushed to disk. Open,
// protection, write and flush failures are returned; rotation failures are not.
base::Status append_audit_record(const Vault& vault, AuditRecord record);

// The lines within the last `limit` bytes of audit.log, oldest first: decoded lossily,
// trimmed, blank ones dropped, the first dropped when the limit cut into it. Never fails:
// a missing or unreadable log has no lines. audit.log.1 is not read.
std::vector<std::string> read_audit_tail(const Vault& vault, std::size_t limit);

// Every record of audit.log.1 and then audit.log, in file order (a missing file has none).
// Fails on an unreadable file, a line that is not JSON, or one that is not an object.
base::Result<std::vector<AuditRecord>> read_all_audit_records(const Vault& vault);

}  // namespace ct::vault
