// The audit log: one compact JSON object per line in audit.log, members in byte order, with
// the time and the writing process added; rotated to audit.log.1 once it passes 10 MiB.
// Writers take no lock; the helper and the command line append to the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One line of the log as read_all_audit_lines keeps it: its text when the line is in the
// plain form (ct-base's plain_json.hpp), which vouches for the record parsing it would give,
// else that record, parsed.
struct AuditLine {
    std::string_view text;
    std::shared_ptr<const AuditRecord> record;
    std::optional<std::string_view> remote_hash;  // the record's `remote_hash`, when it is text
    bool has_remote_hash = false;                 // whether the record has `remote_hash` at all
};

// The lines of both files, with the bytes of each file that their views point into.
struct AuditLines {
    base::json::String previous;
    base::json::String current;
    std::vector<AuditLine> lines;
};

// The records read_all_audit_records reads, in its order and with its failures, each line
// that is in the plain form kept as its text rather than parsed.
base::Result<std::shared_ptr<const AuditLines>> read_all_audit_lines(const Vault& vault);

// The record a line holds or reads as.
std::shared_ptr<const AuditRecord> audit_line_record(const AuditLine& line);

}  // namespace ct::vault
