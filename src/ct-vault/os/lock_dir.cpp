/*
 * Implements a lock whose sign is that a folder exists, plus a queue that lines up the writers
 * waiting for it. create_lock_dir returns the new folder's identity, and the later removals
 * compare it, or the folder's age, under a flock on the data folder before calling rmdir. The
 * queue is a separate folder with its own flock, taken by wait_for_queue and released when its
 * open file description is closed or unlocked. The holder record lives inside the queue folder and
 * is addressed relative to its descriptor. list_temp_files and process_exists let a caller find
 * files named after processes that are gone.
 */
#include "ct-vault/os/lock_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

namespace {

base::SystemTime to_system_time(const timespec& ts) {
    using namespace std::chrono;
    return base::SystemTime(duration_cast<base::SystemTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

LockDirIdentity identity_of(const struct stat& st) { return LockDirIdentity{st.st_dev, st.st_ino, st.st_ctim}; }

// Adding an entry to the lock folder or changing its mode moves its change time, after which the
// identity no longer matches. The folder must therefore stay untouched while it is held.
bool same_folder(const struct stat& st, const LockDirIdentity& id) {
    return S_ISDIR(st.st_mode) && st.st_dev == id.device && st.st_ino == id.inode &&
           st.st_ctim.tv_sec == id.changed.tv_sec && st.st_ctim.tv_nsec == id.changed.tv_nsec;
}

// Holds an exclusive flock on the data folder for its lifetime; invalid when the folder could
// not be opened or locked.
class DataDirFlock {
  public:
    // Each guard opens its own file description, so two guards on one folder exclude each other
    // even within one process. Creating a second one while the first is alive in the same thread
    // would block forever.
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
    // mkdir either makes the folder or fails with EEXIST, so of several writers trying at once
    // just one gets an identity back.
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
    // The flock comes before the time is read. Otherwise this writer could judge an old lock
    // stale, another could remove it and make its own, and the rmdir here would then take away the
    // fresh one.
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
    // A holder that ran so long that its lock was taken over finds another folder here, and must
    // leave it to its new owner.
    if (::lstat(lock.c_str(), &st) != 0 || !same_folder(st, identity))
        return;
    ::rmdir(lock.c_str());
}

base::Result<base::UniqueFd> open_lock_queue(const std::filesystem::path& queue) {
    // An existing path is accepted whatever it is; the open below then refuses anything but a real
    // folder.
    if (::mkdir(queue.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Error::from_errno(queue.string());
    base::UniqueFd fd(::open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return base::Error::from_errno(queue.string());
    return fd;
}

base::Result<bool> wait_for_queue(int fd, std::chrono::milliseconds poll, const std::function<bool()>& keep_waiting) {
    // When nobody holds the queue this succeeds at once and no thread is started. EINTR falls
    // through to the waiting path like a busy lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return base::Error::from_errno("flock");

    // Shared between the caller and the helper thread. The thread is detached and may outlive this
    // call, so the state is held by shared_ptr and not on the caller's stack.
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        int error = 0;
    };
    auto wait = std::make_shared<Wait>();
    base::UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate)
        return base::Error::from_errno("fcntl");
    try {
        // The duplicate shares the open file description, so the flock it takes is the
        // caller's. A blocking flock cannot be given a time limit, hence the thread.
        std::thread([wait, held = std::move(duplicate)]() mutable {
            int rc;
            do {
                rc = ::flock(held.get(), LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            const int error = rc == 0 ? 0 : errno;
            std::lock_guard lock(wait->mutex);
            wait->finished = true;
            wait->error = error;
            // Closing the duplicate would not release the flock while the caller's descriptor is
            // still open, so it has to be unlocked explicitly.
            if (rc == 0 && wait->abandoned)
                ::flock(held.get(), LOCK_UN);  // the caller gave up: the next waiter goes on
            wait->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error::os(e.code().value(), std::string("cannot start the lock wait: ") + e.what());
    }

    std::unique_lock lock(wait->mutex);
    for (;;) {
        // The wait ends as soon as the helper reports, or after `poll` so that keep_waiting can be
        // asked.
        if (wait->done.wait_for(lock, poll, [&] { return wait->finished; }) || wait->finished) {
            if (wait->error != 0)
                return base::Error::os(wait->error, "flock: " + base::errno_text(wait->error));
            return true;
        }
        // The callback runs without the mutex, so a slow one doesn't hold up the helper's report.
        lock.unlock();
        const bool go_on = keep_waiting();
        lock.lock();
        // The helper may have taken the lock during the callback, when abandoned was still false,
        // and so kept it. That result wins over a wish to stop; returning false here would leave
        // the queue locked with nobody aware of it.
        if (wait->finished)
            continue;
        if (!go_on) {
            wait->abandoned = true;
            return false;
        }
    }
}

namespace {

// One fixed-width line, so that a new record always overwrites the whole of an older one.
constexpr int kHolderRecordSize = 10 + 1 + 20 + 1 + 20 + 1 + 20 + 1 + 20 + 1 + 9 + 1;
constexpr const char* kHolderFile = "holder";
constexpr const char* kHolderNextFile = "holder.next";

}  // namespace

void write_lock_holder(int queue_fd, const LockHolder& holder) {
    // The columns, spaces and newline add up to 105 characters, and snprintf needs one more for
    // the terminator.
    char line[kHolderRecordSize + 1];
    const int n = std::snprintf(line, sizeof line, "%10u %20llu %20llu %20llu %20lld %9ld\n", holder.pid,
                                static_cast<unsigned long long>(holder.start_stamp),
                                static_cast<unsigned long long>(holder.folder.device),
                                static_cast<unsigned long long>(holder.folder.inode),
                                static_cast<long long>(holder.folder.changed.tv_sec),
                                static_cast<long>(holder.folder.changed.tv_nsec));
    // A value wider than its column makes the line longer; no record is written then, since the
    // reader accepts just the exact size.
    if (n != kHolderRecordSize)
        return;
    // The record is replaced by a rename, never rewritten in place: a writer killed halfway
    // through rewriting it would leave an empty record beside its lock folder, a holder nobody
    // can check, and every next writer would wait the lock's 30 s stale age out. A short or
    // failed write leaves the previous record as it was.
    {
        const base::UniqueFd fd(
            ::openat(queue_fd, kHolderNextFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || ::write(fd.get(), line, static_cast<std::size_t>(n)) != n)
            return;
    }
    (void)::renameat(queue_fd, kHolderNextFile, queue_fd, kHolderFile);
}

void clear_lock_holder(int queue_fd) { ::unlinkat(queue_fd, kHolderFile, 0); }

std::optional<LockHolder> read_lock_holder(int queue_fd) {
    const base::UniqueFd fd(::openat(queue_fd, kHolderFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // One byte more than is read, and zeroed, so that sscanf finds a terminated string.
    char line[kHolderRecordSize + 1] = {};
    ssize_t n;
    do {
        n = ::read(fd.get(), line, kHolderRecordSize);
    } while (n < 0 && errno == EINTR);
    // A short record or one without its final newline counts as no record.
    if (n != kHolderRecordSize || line[kHolderRecordSize - 1] != '\n')
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    unsigned pid = 0;
    unsigned long long stamp = 0, device = 0, inode = 0;
    long long changed_sec = 0;
    long changed_nsec = 0;
    if (std::sscanf(line, "%10u %20llu %20llu %20llu %20lld %9ld", &pid, &stamp, &device, &inode, &changed_sec,
                    &changed_nsec) != 6)
        return std::nullopt;
    LockHolder out;
    out.pid = pid;
    out.start_stamp = stamp;
    out.folder.device = static_cast<dev_t>(device);
    out.folder.inode = static_cast<ino_t>(inode);
    out.folder.changed.tv_sec = static_cast<time_t>(changed_sec);
    out.folder.changed.tv_nsec = changed_nsec;
    // Taken from the descriptor that was read, so the time belongs to this record even if a newer
    // one has been renamed over it.
    out.written = st.st_mtim;
    return out;
}

std::optional<LockDirIdentity> read_lock_identity(const std::filesystem::path& lock) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return identity_of(st);
}

bool lock_made_since(const std::filesystem::path& lock, const timespec& when) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return false;
    // Equal times count as made since: for a `when` of 100 s and 5 ns, a change time of 100 s and
    // 5 ns answers true, and 100 s and 4 ns false.
    return st.st_ctim.tv_sec > when.tv_sec || (st.st_ctim.tv_sec == when.tv_sec && st.st_ctim.tv_nsec >= when.tv_nsec);
}

// Unlike remove_stale_lock_dir this ignores the folder's age: the caller names the exact folder it
// has judged abandoned. A different folder at the path gives false.
bool remove_lock_dir_if_same(const std::filesystem::path& dir, const std::filesystem::path& lock,
                             const LockDirIdentity& identity) {
    DataDirFlock guard(dir);
    if (!guard.held())
        return false;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!same_folder(st, identity))
        return false;
    return ::rmdir(lock.c_str()) == 0;
}

std::vector<TempFile> list_temp_files(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<TempFile> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix))
            continue;
        const std::string_view rest = name.substr(prefix.size());
        std::uint32_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // With the prefix "v.tmp-", the name "v.tmp-4711-ab" gives pid 4711. "v.tmp-4711" is
        // skipped for lack of the dash, as are "v.tmp-0-ab" and a number too large for 32 bits.
        if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-' || pid == 0)
            continue;
        out.push_back(TempFile{dir / std::string(name), pid});
    }
    ::closedir(d);
    return out;
}

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7fffffffU)
        return true;  // not a pid kill(2) takes as one process: never judged gone
    // Signal 0 delivers nothing and only checks. EPERM means that the process exists under another
    // user, so only ESRCH counts as gone. A pid since reused by another process also answers true.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace ct::vault::os
