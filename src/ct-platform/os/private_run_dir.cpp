/*
 * Opens a private folder chain below a home folder, creates new files in it and clears out those
 * whose writers are gone. open_private_run_dir comes first: creation and sweep work relative to
 * the run descriptor it returns, so a later change of the path does not redirect them. A file is
 * identified by device and inode number, and that identity goes along with each request to unlink
 * it. The sweep recognises its files by name alone, so a file named without a process id and start
 * value is left in place.
 */
#include "ct-platform/os/private_run_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ct::platform::os {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;

Error check_failed() { return Error::denied(std::string(kPrivateDirCheckFailed)); }

// 0700 and 0500 pass; 0750 leaves 050 under the mask and fails. The effective user counts, since
// new folders belong to it.
bool owner_only_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates (0700, an existing folder left as it is) and opens one folder below `parent`.
Result<UniqueFd> open_private_folder(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return Error::from_errno(std::string("cannot create ") + name);
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Given the open flags, a link or a plain file in the folder's place fails with one of
        // these codes, so it gets the same answer as a folder with a wrong owner or mode.
        if (errno == ENOTDIR || errno == ELOOP)
            return check_failed();
        return Error::from_errno(std::string("cannot open ") + name);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno(std::string("cannot inspect ") + name);
    if (!owner_only_folder(st))
        return check_failed();
    return fd;
}

// Without a slash the name cannot leave the run folder, and the leading digit rules out "." and
// "..".
bool valid_private_name(std::string_view name) {
    if (name.empty() || name.size() > 240 || name.front() < '0' || name.front() > '9')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

template <typename T>
bool parse_decimal(std::string_view text, T& out) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that is no digit, so the end must be compared as
    // well: "12x" is refused. A value too large for T, such as 4294967296 for a 32-bit id, fails
    // through ec.
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<PrivateRunDir> open_private_run_dir(const std::filesystem::path& home) {
    // The home folder itself may be reached through a link; the two folders below it may not.
    UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd)
        return Error::from_errno("cannot open " + home.string());
    auto corsanth = open_private_folder(home_fd.get(), ".corsanth");
    if (!corsanth)
        return std::move(corsanth).error();
    auto run = open_private_folder(corsanth->get(), "run");
    if (!run)
        return std::move(run).error();
    return PrivateRunDir{home / ".corsanth" / "run", std::move(*corsanth), std::move(*run)};
}

Result<FileIdentity> create_private_file(const PrivateRunDir& dir, const std::string& name, std::string_view content) {
    if (!valid_private_name(name))
        return Error::invalid("invalid private filename");
    // O_EXCL fails on any existing entry, so the identity taken next is that of a file this call
    // created.
    UniqueFd fd(::openat(dir.run.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return Error::from_errno("cannot create " + name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("cannot inspect " + name);
    const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    auto fail = [&](std::string context) {
        // The error is built before the unlink, which could overwrite errno.
        Error error = Error::from_errno(std::move(context));
        unlink_if_same_file(dir.run.get(), name, identity);
        return error;
    };
    // The umask may have taken bits away from the mode given to openat; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0)
        return fail("cannot restrict " + name);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write " + name);
        // A write may take only part: after 4 of 10 bytes the next one starts at offset 4 with 6
        // left.
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because close can report a late write error. The descriptor is released first
    // so that it is not closed twice.
    if (::close(fd.release()) != 0)
        return fail("cannot write " + name);
    return identity;
}

ct::base::Status sweep_stale_run_files(const PrivateRunDir& dir, const WriterProbe& probe) {
    // A descriptor of its own for listing: readdir moves the offset of the one it reads.
    const int listing = ::openat(dir.run.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return Error::from_errno("cannot list the run folder");
    DIR* entries = ::fdopendir(listing);
    // Only a successful fdopendir takes over the descriptor, hence the plain close in this branch
    // alone.
    if (entries == nullptr) {
        ::close(listing);
        return Error::from_errno("cannot list the run folder");
    }
    ct::base::Status status;
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        const std::size_t dash = name.find('-');
        // The dot is searched only before the first dash, so dots in the rest do not count. In
        // "1234.56789-ab.key" the dash is at 10 and the dot at 4, giving id 1234 and start 56789.
        const std::size_t dot = name.substr(0, dash == std::string_view::npos ? 0 : dash).find('.');
        std::uint32_t pid = 0;
        std::uint64_t start = 0;
        if (dash == std::string_view::npos || dot == std::string_view::npos ||
            !parse_decimal(name.substr(0, dot), pid) || !parse_decimal(name.substr(dot + 1, dash - dot - 1), start))
            continue;
        if (!name.ends_with(".key") && !name.ends_with(".sh"))
            continue;
        // The start value goes to the probe with the id because ids are reused. An unknown writer
        // keeps its file, as a live one does.
        if (probe(pid, start) != WriterState::gone)
            continue;
        struct stat st {};
        if (::fstatat(dir.run.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            status = Error::from_errno("cannot inspect " + std::string(name));
            break;
        }
        // An entry that does not look like one of the owner's private files is passed over without
        // ending the sweep.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            continue;
        unlink_if_same_file(dir.run.get(), entry->d_name,
                            FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        errno = 0;
    }
    if (status.ok() && errno != 0)
        status = Error::from_errno("cannot list the run folder");
    ::closedir(entries);
    return status;
}

}  // namespace ct::platform::os
