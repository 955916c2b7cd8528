#include "ct-vault/write_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "ct-base/os/process_stamp.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

namespace {

using Clock = std::chrono::steady_clock;

base::Error busy_error() {
    return base::Error::other(
        pick_text("凭证库正忙（获取写锁超时）", "Vault is busy (timed out acquiring write lock)"));
}

// A last-write time in the future counts as age zero; exactly 30 s is not stale yet.
bool is_stale(base::SystemTime written) {
    const auto now = std::chrono::system_clock::now();
    if (written >= now)
        return false;
    return now - written > kLockStaleAge;
}

const char* const kProcRoot = "/proc";

std::filesystem::path queue_path(const Vault& vault) { return vault.dir / ".lock-queue"; }

// Whether the recorded holder no longer runs: no process has its pid, or the process that has
// it now started at another moment. A holder that cannot be looked at counts as running.
bool holder_is_gone(const os::LockHolder& holder) {
    auto stamp = base::os::process_start_stamp(kProcRoot, holder.pid);
    if (stamp.ok())
        return *stamp != holder.start_stamp;
    return stamp.error().os_errno == ENOENT;
}

// With the queue held, a folder that its recorded holder made while holding the queue, and
// whose holder is gone, was left by a writer that died: it is removed at once (under the data
// folder's flock, and only while it is still that folder). A holder that died right around
// its mkdir left only the record written just before it: the folder is its own when it was
// made no earlier than that record.
bool take_over_from_dead_holder(const Vault& vault, int queue_fd) {
    const auto holder = os::read_lock_holder(queue_fd);
    if (!holder)
        return false;
    const auto current = os::read_lock_identity(vault.lock_path);
    if (!current)
        return false;
    const bool its_folder = holder->names_folder() ? *current == holder->folder
                                                   : os::lock_made_since(vault.lock_path, holder->written);
    if (!its_folder || !holder_is_gone(*holder))
        return false;
    return os::remove_lock_dir_if_same(vault.dir, vault.lock_path, *current);
}

// The process's own pid and start stamp, or nothing when they cannot be read (the lock is
// then taken unrecorded, and a later writer keeps the 30 s rule for it).
std::optional<os::LockHolder> own_record() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto stamp = base::os::process_start_stamp(kProcRoot, pid);
    if (!stamp.ok())
        return std::nullopt;
    return os::LockHolder{pid, *stamp, {}, {}};
}

// Every vault file is written as a temporary file and renamed under the lock, so with the
// lock held, a temporary file of a writer that no longer runs is what its death left: an older
// copy of the vault (which may still hold a credential its owner deleted since).
void remove_temp_files_of_dead_writers(const Vault& vault) {
    const std::string prefix = vault.vault_path.filename().string() + ".tmp-";
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const os::TempFile& file : os::list_temp_files(vault.dir, prefix))
        if (file.pid != self && !os::process_exists(file.pid))
            ::unlink(file.path.c_str());
}

}  // namespace

VaultWriteLock::VaultWriteLock(std::filesystem::path dir, std::filesystem::path lock_path,
                               os::LockDirIdentity identity, base::UniqueFd queue)
    : dir_(std::move(dir)),
      lock_path_(std::move(lock_path)),
      identity_(identity),
      queue_(std::move(queue)),
      held_(true) {}

VaultWriteLock::VaultWriteLock(VaultWriteLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_path_(std::move(other.lock_path_)),
      identity_(other.identity_),
      queue_(std::move(other.queue_)),
      held_(std::exchange(other.held_, false)) {}

VaultWriteLock& VaultWriteLock::operator=(VaultWriteLock&& other) noexcept {
    if (this != &other) {
        release();
        dir_ = std::move(other.dir_);
        lock_path_ = std::move(other.lock_path_);
        identity_ = other.identity_;
        queue_ = std::move(other.queue_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

VaultWriteLock::~VaultWriteLock() { release(); }

void VaultWriteLock::release() noexcept {
    if (!std::exchange(held_, false))
        return;
    try {
        os::release_lock_dir(dir_, lock_path_, identity_);
    } catch (...) {
        // Out of memory while building a path: the lock is taken over once it is stale.
    }
    // The folder goes first: a holder that dies in between leaves a record naming a folder
    // that no longer exists, which nobody takes for a live lock.
    if (queue_) {
        os::clear_lock_holder(queue_.get());
        queue_.reset();  // closing it lets the next writer in the queue go on
    }
}

base::Result<VaultWriteLock> acquire_vault_lock(const Vault& vault) {
    const auto deadline = Clock::now() + kLockWaitLimit;
    auto queue = os::open_lock_queue(queue_path(vault));
    if (!queue.ok())
        return wrap_internal_error(queue.error());
    // The wait in the queue also ends when the folder turns stale: a holder that hangs for
    // over 30 s while in the queue is taken over as before, without the queue.
    auto queued = os::wait_for_queue(queue->get(), kLockPollInterval, [&] {
        if (Clock::now() > deadline)
            return false;
        auto written = os::read_lock_write_time(vault.lock_path);
        return !(written.ok() && is_stale(*written));
    });
    if (!queued.ok())
        return wrap_internal_error(queued.error());
    base::UniqueFd held_queue;
    if (*queued)
        held_queue = std::move(*queue);
    else if (Clock::now() > deadline)
        return busy_error();

    std::optional<os::LockHolder> record;
    if (held_queue)
        record = own_record();
    for (;;) {
        // The record of the last holder is looked at before this writer's own replaces it.
        const bool lock_present = os::read_lock_identity(vault.lock_path).has_value();
        if (lock_present && held_queue && take_over_from_dead_holder(vault, held_queue.get()))
            continue;
        if (!lock_present) {
            if (record)
                os::write_lock_holder(held_queue.get(), *record);
            auto created = os::create_lock_dir(vault.lock_path);
            if (created.ok() && *created) {
                if (record) {
                    os::LockHolder full = *record;
                    full.folder = **created;
                    os::write_lock_holder(held_queue.get(), full);
                }
                remove_temp_files_of_dead_writers(vault);
                return VaultWriteLock(vault.dir, vault.lock_path, **created, std::move(held_queue));
            }
            // Not made (another program made it first, or a failure): the record must not name
            // this writer.
            if (record)
                os::clear_lock_holder(held_queue.get());
            if (!created.ok())
                return wrap_internal_error(created.error());
        }

        // An unreadable lock may just have been removed by its holder, and a stale one is gone
        // now: both try again at once. A live lock is polled, and so is a stale one that cannot
        // be removed (spinning would not make it go away). No pass starts after the deadline.
        auto written = os::read_lock_write_time(vault.lock_path);
        bool wait = written.ok();
        if (written.ok() && is_stale(*written))
            wait = !os::remove_stale_lock_dir(vault.dir, vault.lock_path, is_stale);
        if (Clock::now() > deadline)
            return busy_error();
        if (wait)
            std::this_thread::sleep_for(kLockPollInterval);
    }
}

}  // namespace ct::vault
