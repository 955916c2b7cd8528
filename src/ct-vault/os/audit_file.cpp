/*
 * Appends to, rotates and reads a log file that several processes may use at once. Appenders open
 * it with open_for_append, and rotation moves the file aside by name while descriptors already
 * open keep pointing at the moved file. The read functions take no lock, so they must cope with a
 * file that grows, shrinks or is renamed under them.
 */
#include "ct-vault/os/audit_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ct::vault::os {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// O_NONBLOCK keeps the open from hanging when the path is a fifo with no writer; it changes
// nothing for regular files.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

base::Result<AppendTarget> open_for_append(const std::filesystem::path& log) {
    // Creating exclusively first tells for certain whether this append made the file. A log
    // removed (rotated) between the two opens is created on the next turn.
    for (int attempt = 0; attempt < 3; ++attempt) {
        base::UniqueFd fd(::open(log.c_str(), kAppendFlags | O_CREAT | O_EXCL, 0600));
        if (fd)
            return AppendTarget{std::move(fd), true};
        // EEXIST also covers a link at the path, even a dangling one; the second open then fails
        // with ELOOP, which is returned at once.
        if (errno != EEXIST)
            return base::Error::from_errno(log.string());
        fd.reset(::open(log.c_str(), kAppendFlags));
        if (fd)
            return AppendTarget{std::move(fd), false};
        if (errno != ENOENT)
            return base::Error::from_errno(log.string());
    }
    // Reached only when the log existed at the exclusive open and was gone at the plain one, three
    // times over.
    return base::Error::os(ENOENT, log.string() + ": " + base::errno_text(ENOENT));
}

base::Status flush_data(int fd, const std::filesystem::path& log) {
    if (::fdatasync(fd) != 0)
        return base::Error::from_errno(log.string());
    return {};
}

void rotate_when_larger(int fd, const std::filesystem::path& log, const std::filesystem::path& previous,
                        std::uint64_t limit) {
    struct stat open_file {};
    // This check without the lock lets the usual append, to a log still within the limit, return
    // without waiting for anybody.
    if (::fstat(fd, &open_file) != 0 || static_cast<std::uint64_t>(open_file.st_size) <= limit)
        return;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return;
    // The wait for the flock may have been long, so the path is looked up afresh. If another
    // appender renamed the log meanwhile, the path is missing or has another inode, and renaming
    // again would overwrite the log just moved to `previous`.
    struct stat at_path {};
    if (::stat(log.c_str(), &at_path) == 0 && at_path.st_dev == open_file.st_dev &&
        at_path.st_ino == open_file.st_ino && static_cast<std::uint64_t>(at_path.st_size) > limit)
        ::rename(log.c_str(), previous.c_str());
    ::flock(fd, LOCK_UN);
}

std::optional<Tail> read_tail(const std::filesystem::path& log, std::uint64_t limit) {
    base::UniqueFd fd(::open(log.c_str(), kReadFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // With a size of 100 and a limit of 30, n is 30, cut is true and reading starts at offset 70.
    // The size is taken once, so bytes appended later are left out.
    const std::uint64_t n = limit < size ? limit : size;
    Tail tail;
    tail.cut = n < size;
    tail.bytes.resize(n);
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd.get(), tail.bytes.data() + done, n - done, static_cast<off_t>(size - n + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;  // the file shrank meanwhile
        done += static_cast<std::uint64_t>(got);
    }
    tail.bytes.resize(done);
    return tail;
}

base::Result<std::optional<base::UniqueFd>> open_if_exists(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), kReadFlags));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<base::UniqueFd>();
        return base::Error::from_errno(path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return base::Error::from_errno(path.string());
    // Checked on the open descriptor, so the answer holds for the file that is returned, whatever
    // happens to the path.
    if (!S_ISREG(st.st_mode))
        return base::Error::os(EINVAL, path.string() + ": not a regular file");
    return std::optional<base::UniqueFd>(std::move(fd));
}

base::Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return base::Error::from_errno(path.string());
    }
}

}  // namespace ct::vault::os
