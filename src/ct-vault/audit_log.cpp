#include "ct-vault/audit_log.hpp"
#include "ct-vault/audit_lines.hpp"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/plain_json.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/os/audit_file.hpp"

namespace ct::vault {

using base::Error;

// replace_extension swaps just the last extension and supplies the dot itself: "audit.log" loses
// ".log" and gains ".log.1".
std::filesystem::path previous_audit_path(const Vault& vault) {
    std::filesystem::path out = vault.audit_path;
    out.replace_extension("log.1");
    return out;
}

base::Status append_audit_record(const Vault& vault, AuditRecord record) {
    // Must come before the member assignments below: on a null value, operator[] with a name would
    // quietly make an object, and on other types it throws.
    if (!record.is_object())
        return Error::invalid("Invalid audit record");
    // Presence alone decides, whatever the member's type: a mirrored line is what the remote
    // chain's receipts are checked against later, so it has to be on disk before success is
    // reported.
    const bool durable = record.contains("remote_hash");
    record["ts"] = base::now_rfc3339_millis();
    record["pid"] = static_cast<std::uint64_t>(::getpid());
    // JSON escapes line breaks inside strings, so the one raw LF is the terminator added here. It
    // shares the record's buffer, and both go out in a single write_all call.
    base::json::String line = base::json::write_compact(record);
    line.push_back('\n');

    CT_ASSIGN_OR_RETURN(os::AppendTarget target, os::open_for_append(vault.audit_path));
    // Created 0600 already; this strips any ACL a default ACL of the folder gave it.
    if (target.created)
        CT_TRY(protect_path_acl(vault.audit_path));
    CT_TRY(base::os::write_all(target.fd.get(), std::string_view(line.data(), line.size()), vault.audit_path.string()));
    if (durable)
        CT_TRY(os::flush_data(target.fd.get(), vault.audit_path));
    // Last on purpose, with its outcome not passed on: the record is already written, and flushed
    // if durable, so a failed rotation must not make the caller think the append failed.
    os::rotate_when_larger(target.fd.get(), vault.audit_path, previous_audit_path(vault), kAuditLogRotateSize);
    return {};
}

std::vector<std::string> read_audit_tail(const Vault& vault, std::size_t limit) {
    std::vector<std::string> lines;
    const auto tail = os::read_tail(vault.audit_path, limit);
    if (!tail)
        return lines;
    // Decoding before splitting is harmless to whole lines: if the limit cut through a multi-byte
    // character, the damage sits before the first LF, in the piece that is dropped.
    const std::string text = base::utf8_lossy(tail->bytes);
    std::size_t start = 0;
    bool first = true;
    // `<=` lets the loop visit the empty piece after a final LF. For "a\nb\n" the pieces start at
    // 0, 2 and 4; the last is empty and dropped, and start becomes 5, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const bool cut_piece = first && tail->cut;
        first = false;
        const std::string_view piece = base::trim_white_space(std::string_view(text).substr(start, end - start));
        if (!cut_piece && !piece.empty())
            lines.emplace_back(piece);
        start = end + 1;
    }
    return lines;
}

namespace {

// Blank lines add nothing and are no error, which lets callers pass the empty remainder after a
// final LF without a check of their own.
base::Status parse_line(std::string_view line, std::vector<AuditRecord>& out) {
    if (base::trim_white_space(line).empty())
        return {};
    CT_ASSIGN_OR_RETURN(base::json::Document doc, base::json::parse(line));
    if (!doc.root().is_object())
        return Error::invalid("Invalid audit record");
    out.push_back(doc.release());
    return {};
}

// Line by line through an 8 KiB buffer: a line ends at LF, which is removed with one CR
// before it; a last line without LF counts.
base::Status read_records(const std::filesystem::path& path, std::vector<AuditRecord>& out) {
    CT_ASSIGN_OR_RETURN(auto fd, os::open_if_exists(path));
    if (!fd)
        return {};
    char buffer[8192];
    std::string line;
    for (;;) {
        CT_ASSIGN_OR_RETURN(const std::size_t n, os::read_some(fd->get(), buffer, sizeof buffer, path));
        if (n == 0)
            break;
        const std::string_view read(buffer, n);
        for (std::size_t start = 0; start < read.size();) {
            const std::size_t end = read.find('\n', start);
            // `line` carries over between reads, so a record longer than the buffer, or one that
            // straddles two reads, is joined before it is parsed.
            line.append(read.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                break;
            // Tested on the joined line, not on the buffer, so a CR that ended one read and an LF
            // that began the next are still taken together.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            CT_TRY(parse_line(line, out));
            line.clear();
            start = end + 1;
        }
    }
    return parse_line(line, out);
}

// The whole file appended to `bytes` (nothing for a missing file).
base::Status read_whole(const std::filesystem::path& path, base::json::String& bytes) {
    CT_ASSIGN_OR_RETURN(auto fd, os::open_if_exists(path));
    if (!fd)
        return {};
    constexpr std::size_t kChunk = 65536;
    for (;;) {
        const std::size_t at = bytes.size();
        // At least doubling keeps the copying linear for large logs; the resize below then stays
        // within the capacity.
        if (bytes.capacity() < at + kChunk)
            bytes.reserve(std::max(2 * bytes.capacity(), at + kChunk));
        bytes.resize(at + kChunk);
        auto n = os::read_some(fd->get(), bytes.data() + at, kChunk, path);
        // Cuts the unread part of the chunk off again, before the failure check, so that `bytes`
        // holds just what was read on either path.
        bytes.resize(at + (n ? *n : 0));
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            return {};
    }
}

// One line as read_records reads it, kept as text when it is plain. `shortened` has room
// for every line's text, so that appending never moves the texts already there.
base::Status take_line(std::string_view line, std::vector<base::json::PlainMember>& members,
                       base::json::String& shortened, std::vector<AuditLine>& out) {
    if (base::json::read_plain_object(line, members)) {
        // `record` stays null for a plain line; that is how audit_line_record and the receipt
        // check tell the two kinds apart.
        AuditLine taken;
        taken.text = line;
        if (const auto* hash = base::json::find_plain_member(members, "remote_hash")) {
            taken.has_remote_hash = true;
            taken.remote_hash = base::json::plain_text_value(hash->value);
        }
        // Made just for lines that can match a chain entry. For example
        // {"a":1,"pid":7,"remote_hash":"ab","ts":"x"} becomes {"a":1,"remote_hash":"ab"}.
        if (taken.remote_hash) {
            const std::size_t start = shortened.size();
            shortened.push_back('{');
            for (const base::json::PlainMember& member : members) {
                if (member.name == "ts" || member.name == "pid")
                    continue;
                // Measured from this line's own brace, because `shortened` also holds the texts of
                // earlier lines.
                if (shortened.size() > start + 1)
                    shortened.push_back(',');
                shortened.push_back('"');
                shortened.append(member.name.data(), member.name.size());
                shortened.append("\":", 2);
                shortened.append(member.value.data(), member.value.size());
            }
            shortened.push_back('}');
            taken.without_time_and_pid = std::string_view(shortened.data() + start, shortened.size() - start);
        }
        out.push_back(taken);
        return {};
    }
    std::vector<AuditRecord> parsed;
    CT_TRY(parse_line(line, parsed));
    if (parsed.empty())
        return {};
    // The hash is a view into the record's own text, so the record must sit at its final heap
    // address first; moving the shared pointer afterwards leaves it there.
    AuditLine taken;
    auto record = std::make_shared<const AuditRecord>(std::move(parsed.front()));
    taken.remote_hash = base::json::text_member(*record, "remote_hash");
    taken.has_remote_hash = record->contains("remote_hash");
    taken.record = std::move(record);
    out.push_back(taken);
    return {};
}

// The lines of one file's bytes, split as read_records splits them.
base::Status take_lines(std::string_view bytes, base::json::String& shortened, std::vector<AuditLine>& out) {
    // A shortened line is never longer than its line.
    shortened.reserve(bytes.size());
    std::vector<base::json::PlainMember> members;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', start);
        std::string_view line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A CR is removed just where an LF followed it, as in read_records; a last line without LF
        // keeps its CR.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        CT_TRY(take_line(line, members, shortened, out));
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
}

}  // namespace

base::Result<std::vector<AuditRecord>> read_all_audit_records(const Vault& vault) {
    std::vector<AuditRecord> out;
    CT_TRY(read_records(previous_audit_path(vault), out));
    CT_TRY(read_records(vault.audit_path, out));
    return out;
}

base::Result<std::shared_ptr<const AuditLines>> read_all_audit_lines(const Vault& vault) {
    // Each file is read whole, then its lines taken in read_records' order: the same first
    // failure. The views are taken once a file's bytes no longer move.
    auto out = std::make_shared<AuditLines>();
    CT_TRY(read_whole(previous_audit_path(vault), out->previous));
    // Each file has its own pair of buffers, so loading the second file cannot move the bytes that
    // the first file's lines point into.
    CT_TRY(take_lines(std::string_view(out->previous.data(), out->previous.size()), out->previous_shortened,
                      out->lines));
    CT_TRY(read_whole(vault.audit_path, out->current));
    CT_TRY(take_lines(std::string_view(out->current.data(), out->current.size()), out->current_shortened,
                      out->lines));
    return std::shared_ptr<const AuditLines>(std::move(out));
}

// A plain line is parsed anew on each call, while a parsed one shares its record. Code that walks
// many lines should therefore compare texts where it can.
std::shared_ptr<const AuditRecord> audit_line_record(const AuditLine& line) {
    if (line.record)
        return line.record;
    auto doc = base::json::parse(line.text);
    // A plain line always parses; anything else would be a reader fault, and a null record
    // matches no entry.
    return std::make_shared<const AuditRecord>(doc ? doc->release() : AuditRecord());
}

}  // namespace ct::vault
