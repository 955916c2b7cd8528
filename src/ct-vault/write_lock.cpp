#include "ct-vault/write_lock.hpp"

#include <thread>
#include <utility>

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

}  // namespace

VaultWriteLock::VaultWriteLock(std::filesystem::path dir, std::filesystem::path lock_path,
                               os::LockDirIdentity identity)
    : dir_(std::move(dir)), lock_path_(std::move(lock_path)), identity_(identity), held_(true) {}

VaultWriteLock::VaultWriteLock(VaultWriteLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_path_(std::move(other.lock_path_)),
      identity_(other.identity_),
      held_(std::exchange(other.held_, false)) {}

VaultWriteLock& VaultWriteLock::operator=(VaultWriteLock&& other) noexcept {
    if (this != &other) {
        release();
        dir_ = std::move(other.dir_);
        lock_path_ = std::move(other.lock_path_);
        identity_ = other.identity_;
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
}

base::Result<VaultWriteLock> acquire_vault_lock(const Vault& vault) {
    const auto deadline = Clock::now() + kLockWaitLimit;
    for (;;) {
        auto created = os::create_lock_dir(vault.lock_path);
        if (!created.ok())
            return wrap_internal_error(created.error());
        if (*created)
            return VaultWriteLock(vault.dir, vault.lock_path, **created);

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
