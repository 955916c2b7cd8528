/*
 * Reads facts about a process from the files and links below a proc root given by the caller, so
 * another folder can take the place of /proc. The readers build their paths with proc_entry, and
 * those that parse text answer an unexpected form with an error, not a partial value. They share
 * no state and open their file anew on each call. Results of two calls are therefore no single
 * view of the process, and its id may have passed to another one in between.
 */
#include "ct-platform/os/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "ct-base/unique_fd.hpp"
#include "ct-base/whole_number.hpp"

namespace ct::platform::os {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // The upper bound is what keeps the cast below from cutting off a larger number.
    const auto value = ct::base::read_whole_number(text, UINT32_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

Result<std::uint32_t> read_u32_file(const fs::path& path) {
    CT_ASSIGN_OR_RETURN(std::string text, read_small_file(path, 64));
    // Strips the line end first, so that only the digits reach the parser.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const auto value = parse_u32(text);
    if (!value)
        return Error::invalid("unexpected content in " + path.string());
    return *value;
}

}  // namespace

fs::path proc_entry(const fs::path& proc_root, std::uint32_t pid, const char* name) {
    return proc_root / std::to_string(pid) / name;
}

Result<ProcUids> read_proc_uids(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_entry(proc_root, pid, "status");
    CT_ASSIGN_OR_RETURN(const std::string status, read_small_file(path, 64 * 1024));
    const std::string_view text(status);
    // The line that starts with "Uid:" (searched for as a whole; GCC 12 misreads a separate
    // starts_with test on the moved-in string as a read of uninitialised bytes).
    std::size_t at = text.find("Uid:");
    // A match counts only at the start of the text or right after a line break. In "Name:\tUid:x"
    // the character before the match is a tab, so the search goes on.
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n')
        at = text.find("Uid:", at + 1);
    if (at == std::string_view::npos)
        return Error::invalid("no Uid line in " + path.string());
    // Steps past the colon; if no line break follows, the line runs to the end of the text.
    at = text.find(':', at) + 1;
    const std::size_t eol = text.find('\n', at);
    std::string_view line = text.substr(at, eol == std::string_view::npos ? text.npos : eol - at);
    std::uint32_t ids[4];
    // Takes the first four fields in the order the kernel writes them: real, effective, saved and
    // file-system id. From "\t1000\t0\t0\t0" come 1000, 0, 0 and 0. Whatever follows the fourth is
    // ignored.
    for (auto& id : ids) {
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        std::size_t len = 0;
        while (len < line.size() && line[len] != '\t' && line[len] != ' ')
            ++len;
        const auto value = parse_u32(line.substr(0, len));
        if (!value)
            return Error::invalid("malformed Uid line in " + path.string());
        id = *value;
        line.remove_prefix(len);
    }
    return ProcUids{ids[0], ids[1], ids[2], ids[3]};
}

// For a process without a login uid the kernel shows 4294967295, which fits the range and comes
// back as an ordinary number, so callers must test for it.
Result<std::uint32_t> read_login_uid(const fs::path& proc_root, std::uint32_t pid) {
    return read_u32_file(proc_entry(proc_root, pid, "loginuid"));
}

Result<std::uint32_t> read_session_id(const fs::path& proc_root, std::uint32_t pid) {
    return read_u32_file(proc_entry(proc_root, pid, "sessionid"));
}

Result<std::string> read_exe_link(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_entry(proc_root, pid, "exe");
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0)
        return Error::from_errno("cannot read " + path.string());
    // readlink cuts a long target without saying so and adds no terminator. A full buffer may thus
    // be a cut path and is refused, which makes 4095 bytes the longest target returned.
    if (static_cast<std::size_t>(n) >= buf.size())
        return Error::invalid(path.string() + " is too long");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Result<struct stat> stat_exe(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_entry(proc_root, pid, "exe");
    struct stat st {};
    // stat follows the link to the file being executed, which works even after that file's path
    // has been removed.
    if (::stat(path.c_str(), &st) != 0)
        return Error::from_errno("cannot examine " + path.string());
    return st;
}

Result<std::uint32_t> read_parent_pid(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_entry(proc_root, pid, "stat");
    CT_ASSIGN_OR_RETURN(const std::string stat, read_small_file(path, 4096));
    // The program name stands in parentheses and may itself hold spaces and parentheses, so the
    // last one is taken. For "12 (a) b) S 7 1" the rest is " S 7 1".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return Error::invalid("malformed " + path.string());
    // ") S 1234 ..." : state, then the parent pid.
    std::string_view rest = std::string_view(stat).substr(close + 1);
    const std::size_t state = rest.find_first_not_of(' ');
    if (state == std::string_view::npos)
        return Error::invalid("malformed " + path.string());
    // Drops the one-letter state with the spaces before it; in that example " 7 1" remains, and
    // the parent is 7.
    rest.remove_prefix(state + 1);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    const auto value = parse_u32(rest.substr(0, rest.find(' ')));
    if (!value)
        return Error::invalid("malformed " + path.string());
    return *value;
}

Result<std::string> read_cmdline_first(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_entry(proc_root, pid, "cmdline");
    // argv[0] is a path; anything longer than PATH_MAX names no installed program.
    CT_ASSIGN_OR_RETURN(std::string data, read_small_file(path, 4097));
    // Arguments are separated by NUL bytes, so "prog\0-x\0" gives "prog". A kernel thread has an
    // empty command line and ends in the error below.
    const std::size_t nul = data.find('\0');
    if (nul == std::string::npos)
        return Error::invalid("no program name in " + path.string());
    data.resize(nul);
    return data;
}

}  // namespace ct::platform::os
