#include "ct-vault/audit_log.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/os/audit_file.hpp"

namespace ct::vault {

using base::Error;

std::filesystem::path previous_audit_path(const Vault& vault) {
    std::filesystem::path out = vault.audit_path;
    out.replace_extension("log.1");
    return out;
}

base::Status append_audit_record(const Vault& vault, AuditRecord record) {
    if (!record.is_object())
        return Error::invalid("Invalid audit record");
    const bool durable = record.contains("remote_hash");
    record["ts"] = base::now_rfc3339_millis();
    record["pid"] = static_cast<std::uint64_t>(::getpid());
    base::json::String line = base::json::write_compact(record);
    line.push_back('\n');

    CT_ASSIGN_OR_RETURN(os::AppendTarget target, os::open_for_append(vault.audit_path));
    // Created 0600 already; this strips any ACL a default ACL of the folder gave it.
    if (target.created)
        CT_TRY(protect_path_acl(vault.audit_path));
    CT_TRY(base::os::write_all(target.fd.get(), std::string_view(line.data(), line.size()), vault.audit_path.string()));
    if (durable)
        CT_TRY(os::flush_data(target.fd.get(), vault.audit_path));
    os::rotate_when_larger(target.fd.get(), vault.audit_path, previous_audit_path(vault), kAuditLogRotateSize);
    return {};
}

std::vector<std::string> read_audit_tail(const Vault& vault, std::size_t limit) {
    std::vector<std::string> lines;
    const auto tail = os::read_tail(vault.audit_path, limit);
    if (!tail)
        return lines;
    const std::string text = base::utf8_lossy(tail->bytes);
    std::size_t start = 0;
    bool first = true;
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
            line.append(read.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                break;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            CT_TRY(parse_line(line, out));
            line.clear();
            start = end + 1;
        }
    }
    return parse_line(line, out);
}

}  // namespace

base::Result<std::vector<AuditRecord>> read_all_audit_records(const Vault& vault) {
    std::vector<AuditRecord> out;
    CT_TRY(read_records(previous_audit_path(vault), out));
    CT_TRY(read_records(vault.audit_path, out));
    return out;
}

}  // namespace ct::vault
