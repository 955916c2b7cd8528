/*
 * Reads files into bounded buffers and replaces them through a temporary file. A regular-file read
 * opens the path, checks the open descriptor, then reads from that same descriptor. A replace has
 * a fixed order: write and flush the temporary file, rename it over the target, flush the target's
 * folder. The functions share no state beyond their arguments.
 */
#include "ct-base/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "ct-base/os/write_all.hpp"

namespace ct::base::os {

namespace {

constexpr std::size_t kFirstReadSize = 65536;

// Every byte written, then fsync.
Status write_and_sync(int fd, std::span<const std::uint8_t> content, const std::filesystem::path& path) {
    CT_TRY(write_all(fd, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), path.string()));
    // Flushed before replace_file renames, so that after a crash the target's name does not lead
    // to content that never reached the disk.
    if (::fsync(fd) != 0)
        return Error::from_errno(path.string());
    return {};
}

}  // namespace

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return Error::from_errno(path.string());
    return fd;
}

Result<SecretBuffer> read_at_most(int fd, std::size_t limit, const std::filesystem::path& path) {
    SecretBuffer out(std::min(limit, kFirstReadSize));
    std::size_t done = 0;
    while (done < limit) {
        // Grows only when full: a limit of 200000 gives sizes 65536, 131072, then 200000.
        // Comparing with half the limit keeps the doubling from overflowing or passing the limit.
        if (done == out.size())
            out.resize(out.size() <= limit / 2 ? out.size() * 2 : limit);
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno(path.string());
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);  // shrinking keeps the capacity, which the buffer wipes whole
    return out;
}

Result<SecretBuffer> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    CT_ASSIGN_OR_RETURN(const UniqueFd fd, open_for_reading(path));
    struct stat st {};
    // Asks the open descriptor, not the path, so a file swapped in at the path meanwhile cannot
    // change the answer.
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno(path.string());
    if (!S_ISREG(st.st_mode))
        return Error::os(EINVAL, path.string() + ": not a regular file");
    return read_at_most(fd.get(), limit, path);
}

// A link counts even when its target is gone, and any lstat failure reads as absent.
bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return Error::from_errno(path.string());
    return {};
}

Status sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Error::from_errno(dir.string());
    if (::fsync(fd.get()) != 0)
        return Error::from_errno(dir.string());
    return {};
}

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                    std::span<const std::uint8_t> content, const ReplaceOptions& options) {
    {
        const UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        // An entry already at the temporary path makes O_EXCL fail; it is not unlinked here, as
        // this call did not create it.
        if (!fd)
            return Error::from_errno(temporary.string());
        // 0600 whatever the umask left of it.
        Status written = ::fchmod(fd.get(), 0600) == 0 ? Status() : Error::from_errno(temporary.string());
        if (written.ok())
            written = write_and_sync(fd.get(), content, temporary);
        if (!written.ok()) {
            ::unlink(temporary.c_str());
            return written;
        }
    }
    const int renamed = options.rename ? options.rename(temporary.c_str(), target.c_str())
                                       : ::rename(temporary.c_str(), target.c_str());
    if (renamed != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(temporary.c_str());
        return Error::os(err, target.string() + ": " + errno_text(err));
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    Status synced = sync_directory(folder);
    // The rename has already happened, so an error here means the target holds the new content but
    // its folder entry may not survive a crash.
    if (!synced.ok() && options.folder_sync_required)
        return synced;
    return {};
}

}  // namespace ct::base::os
