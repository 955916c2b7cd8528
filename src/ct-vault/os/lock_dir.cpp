#include "ct-vault/os/lock_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

namespace {

base::SystemTime to_system_time(const timespec& ts) {
    using namespace std::chrono;
    return base::SystemTime(duration_cast<base::SystemTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

LockDirIdentity identity_of(const struct stat& st) { return LockDirIdentity{st.st_dev, st.st_ino, st.st_ctim}; }

bool same_folder(const struct stat& st, const LockDirIdentity& id) {
    return S_ISDIR(st.st_mode) && st.st_dev == id.device && st.st_ino == id.inode &&
           st.st_ctim.tv_sec == id.changed.tv_sec && st.st_ctim.tv_nsec == id.changed.tv_nsec;
}

// Holds an exclusive flock on the data folder for its lifetime; invalid when the folder could
// not be opened or locked.
class DataDirFlock {
  public:
    explicit DataDirFlock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!fd_)
            return;
        int rc;
        do {
            rc = ::flock(fd_.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            fd_.reset();
    }
    bool held() const noexcept { return fd_.valid(); }

  private:
    base::UniqueFd fd_;  // closing it drops the flock
};

}  // namespace

base::Result<std::optional<LockDirIdentity>> create_lock_dir(const std::filesystem::path& lock) {
    if (::mkdir(lock.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return std::optional<LockDirIdentity>{};
        return base::Error::from_errno(lock.string());
    }
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) {
        const base::Error error = base::Error::from_errno(lock.string());
        ::rmdir(lock.c_str());  // just made and not yet known: give it up rather than hold it blind
        return error;
    }
    return std::optional<LockDirIdentity>(identity_of(st));
}

base::Result<base::SystemTime> read_lock_write_time(const std::filesystem::path& lock) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return base::Error::from_errno(lock.string());
    return to_system_time(st.st_mtim);
}

bool remove_stale_lock_dir(const std::filesystem::path& dir, const std::filesystem::path& lock,
                           const std::function<bool(base::SystemTime)>& is_stale) {
    DataDirFlock guard(dir);
    if (!guard.held())
        return false;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!is_stale(to_system_time(st.st_mtim)))
        return false;
    return ::rmdir(lock.c_str()) == 0;
}

void release_lock_dir(const std::filesystem::path& dir, const std::filesystem::path& lock,
                      const LockDirIdentity& identity) {
    DataDirFlock guard(dir);
    if (!guard.held())
        return;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0 || !same_folder(st, identity))
        return;
    ::rmdir(lock.c_str());
}

}  // namespace ct::vault::os
