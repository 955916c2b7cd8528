/*
 * Opens and reads regular files, and removes a name only while it still refers to a known file.
 * Both readers go through open_checked, which examines the opened descriptor rather than the path.
 * Removal works relative to an open folder and compares device and inode first.
 */
#include "ct-platform/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ct::platform::os {
using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;

namespace {

Result<UniqueFd> open_checked(const std::filesystem::path& path, const std::string& what) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    // fstat describes the file actually opened, so replacing the path after the open cannot affect
    // the type check.
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return Error::from_errno(what);
    if (!S_ISREG(st.st_mode))
        return Error::invalid(what + ": not a regular file");
    return fd;
}

}  // namespace

UniqueFd open_regular_file(const std::filesystem::path& path) {
    auto fd = open_checked(path, "");
    // The reason for a failure is dropped here, which is why open_checked gets an empty text.
    return fd ? std::move(fd).value() : UniqueFd();
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const std::string what = "cannot read " + path.string();
    CT_ASSIGN_OR_RETURN(const UniqueFd fd, open_checked(path, what));
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno(what);
        if (n == 0)
            return data;
        data.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so a file that grows while being read is caught too. Exactly
        // limit bytes pass: with limit 8192, an 8193rd byte arrives in the second read and fails.
        if (data.size() > limit)
            return Error::invalid(what + ": larger than " + std::to_string(limit) + " bytes");
    }
}

bool unlink_if_same_file(int folder, const std::string& name, FileIdentity identity) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Inode numbers are unique only within one device, so both must match.
    if (static_cast<std::uint64_t>(st.st_dev) != identity.device || static_cast<std::uint64_t>(st.st_ino) != identity.inode)
        return false;
    return ::unlinkat(folder, name.c_str(), 0) == 0;
}

bool remove_if_same_file(const std::filesystem::path& path, FileIdentity identity) {
    // A bare file name has an empty parent, which open would refuse, so the current folder stands
    // in.
    const std::filesystem::path folder_path = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Holding the folder open makes the comparison and the removal act on the same folder even if
    // its path is renamed in between.
    const ct::base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || !path.has_filename())
        return false;
    return unlink_if_same_file(folder.get(), path.filename().string(), identity);
}

}  // namespace ct::platform::os
