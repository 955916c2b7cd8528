/*
 * Carries out the file operations behind the lock folder, the small files and the settings lock.
 * Creating the folder with mkdir is the atomic claim, since only one process can succeed, and the
 * descriptor opened on it later proves which folder is its own. Removing a stale folder and
 * releasing an owned one both take a flock on the parent first, so check and removal form one step
 * among callers that do the same. Creating, reading and writing report errors with the path, while
 * removals stay silent.
 */
#include "ct-core/os/gate_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "ct-base/os/write_all.hpp"

namespace ct::core::os {

namespace {

using ct::base::Error;
using ct::base::UniqueFd;

ct::base::SystemTime to_system_time(const timespec& ts) {
    using namespace std::chrono;
    return ct::base::SystemTime(
        duration_cast<ct::base::SystemTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// A signal can interrupt the wait with EINTR, which is no failure, so the call is repeated. Any
// other error is returned with errno intact for the caller to report.
int flock_waiting(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// An exclusive flock on the folder for the caller's scope; invalid when it could not be had.
UniqueFd lock_folder(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A descriptor that did not get the lock is closed, so callers need to test only whether the
    // descriptor is valid.
    if (fd && flock_waiting(fd.get(), LOCK_EX) != 0)
        fd.reset();
    return fd;
}

}  // namespace

ct::base::Result<std::optional<GateDir>> create_gate_dir(const std::filesystem::path& lock) {
    if (::mkdir(lock.c_str(), 0700) != 0) {
        // An existing entry of any type, even a dangling link, gives EEXIST. That is the ordinary
        // "someone else holds it" outcome, hence an empty optional and not an error.
        if (errno == EEXIST)
            return std::optional<GateDir>{};
        return Error::from_errno(lock.string());
    }
    UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // The error is captured before rmdir runs, because rmdir may overwrite errno.
        const Error error = Error::from_errno(lock.string());
        ::rmdir(lock.c_str());  // just made and not yet known: give it up rather than hold it blind
        return error;
    }
    return std::optional<GateDir>(GateDir{std::move(fd)});
}

ct::base::Result<ct::base::SystemTime> read_entry_write_time(const std::filesystem::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
        return Error::from_errno(entry.string());
    return to_system_time(st.st_mtim);
}

void remove_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    std::error_code ec;
    // The type comes from lstat, so a link to a folder does not count as a folder and only the
    // link itself is unlinked.
    if (S_ISDIR(st.st_mode))
        std::filesystem::remove_all(path, ec);  // links inside are removed, never followed
    else
        ::unlink(path.c_str());
}

void remove_stale_entry(const std::filesystem::path& dir, const std::filesystem::path& entry,
                        const std::function<bool(ct::base::SystemTime)>& is_stale) {
    const UniqueFd guard = lock_folder(dir);
    struct stat st {};
    // The order matters: without the lock nothing is examined or removed, and the time is read
    // under the lock because the entry may have been replaced since the caller looked.
    if (guard && ::lstat(entry.c_str(), &st) == 0 && is_stale(to_system_time(st.st_mtim)))
        remove_entry(entry);
}

void release_gate_dir(const std::filesystem::path& dir, const std::filesystem::path& lock, const GateDir& held) {
    const UniqueFd guard = lock_folder(dir);
    struct stat now {
    }, mine{};
    // The path must still lead to the very folder held open, by device and inode. If the lock or
    // either stat fails, that cannot be established and the entry stays.
    if (!guard || ::lstat(lock.c_str(), &now) != 0 || ::fstat(held.fd.get(), &mine) != 0 || !S_ISDIR(now.st_mode) ||
        now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
        return;
    remove_entry(lock);
}

ct::base::Status write_file_truncating(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return Error::from_errno(path.string());
    return ct::base::os::write_all(fd.get(), content, path.string());
}

ct::base::Status restrict_fd_to_owner(int fd, const std::filesystem::path& path) {
    if (::fchmod(fd, 0600) != 0)
        return Error::from_errno(path.string());
    return {};
}

ct::base::Result<UniqueFd> open_and_lock(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a special file, which the type check then refuses.
    // It does not affect flock, which still waits below.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return Error::from_errno(path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno(path.string());
    if (!S_ISREG(st.st_mode))
        return Error::invalid(path.string() + ": not a regular file");
    // The mode given to open applies only when the file is created, so an existing file gets its
    // permissions here. This follows the type check, so nothing but a regular file is changed.
    CT_TRY(restrict_fd_to_owner(fd.get(), path));
    if (flock_waiting(fd.get(), LOCK_EX) != 0)
        return Error::from_errno(path.string());
    return fd;
}

}  // namespace ct::core::os
