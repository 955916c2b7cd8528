// The audit log's lines for checks that walk all of them (the remote chain's receipts): a
// line in the plain form (ct-base's plain_json.hpp) is kept as its text, which vouches for the
// record parsing it would give, and only other lines are parsed.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::vault {

// One line: its text when it is plain, else the record read from it.
struct AuditLine {
    std::string_view text;
    std::shared_ptr<const AuditRecord> record;
    std::optional<std::string_view> remote_hash;  // the record's `remote_hash`, when it is text
    bool has_remote_hash = false;                 // whether the record has `remote_hash` at all
    // For a plain line with a text `remote_hash`: its plain text without the top-level `ts`
    // and `pid` members.
    std::string_view without_time_and_pid;
};

// The lines of both files, with the bytes that their views point into: each file's, and the
// shortened texts of its lines.
struct AuditLines {
    base::json::String previous;
    base::json::String current;
    base::json::String previous_shortened;
    base::json::String current_shortened;
    std::vector<AuditLine> lines;
};

// The records read_all_audit_records reads, in its order and with its failures.
base::Result<std::shared_ptr<const AuditLines>> read_all_audit_lines(const Vault& vault);

// The record a line holds or reads as.
std::shared_ptr<const AuditRecord> audit_line_record(const AuditLine& line);

}  // namespace ct::vault
