// The cross-process write lock of a vault: the folder `.lock` in the data folder, held by
// whoever created it. Every load-modify-save of the helper and the command line runs under it.
// In front of it, the flock of the folder `.lock-queue` lines the writers of this program up in arrival
// order; programs that know only the folder still exclude each other through the folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "ct-base/unique_fd.hpp"

#include "ct-base/result.hpp"
#include "ct-vault/os/lock_dir.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

inline constexpr std::chrono::seconds kLockWaitLimit{10};
inline constexpr std::chrono::seconds kLockStaleAge{30};
inline constexpr std::chrono::milliseconds kLockPollInterval{50};

// A held write lock. Releasing it, or dropping the guard, removes `.lock`, but only while it
// is still the folder this guard created: a lock taken over as stale belongs to its new holder.
class VaultWriteLock {
  public:
    VaultWriteLock(VaultWriteLock&& other) noexcept;
    VaultWriteLock& operator=(VaultWriteLock&& other) noexcept;
    VaultWriteLock(const VaultWriteLock&) = delete;
    VaultWriteLock& operator=(const VaultWriteLock&) = delete;
    ~VaultWriteLock();

    void release() noexcept;
    bool held() const noexcept { return held_; }

  private:
    friend base::Result<VaultWriteLock> acquire_vault_lock(const Vault& vault);

    VaultWriteLock(std::filesystem::path dir, std::filesystem::path lock_path, os::LockDirIdentity identity,
                   base::UniqueFd queue);

    std::filesystem::path dir_;
    std::filesystem::path lock_path_;
    os::LockDirIdentity identity_;
    base::UniqueFd queue_;  // holds the queue's flock (invalid when the lock was taken without it)
    bool held_ = false;
};

// Waits up to 10 s for the lock, blocking the calling thread (never call it on an
// asynchronous runtime thread): first for the queue, then for the folder. A folder left by a
// writer of this program that no longer runs is taken over at once; any other folder last
// written more than 30 s ago is taken over. Once held, temporary vault files of writers that
// no longer run are removed. Fails with "Vault is busy (timed out acquiring write lock)".
base::Result<VaultWriteLock> acquire_vault_lock(const Vault& vault);

// The order of every writing operation: acquire the lock, load, let `change` edit the
// document, save, release (on every path). `change` returns a Result or a Status; when it
// fails nothing is saved and its error is returned.
template <typename Change>
auto update_vault(const Vault& vault, Change&& change) -> decltype(change(std::declval<VaultData&>())) {
    CT_ASSIGN_OR_RETURN(VaultWriteLock lock, acquire_vault_lock(vault));
    CT_ASSIGN_OR_RETURN(VaultData data, load_vault(vault));
    auto result = change(data);
    if (!result.ok())
        return result;
    // `data` is not used again: the handle keeps it as the document of the file written.
    CT_TRY(save_vault(vault, std::move(data)));
    return result;
}

}  // namespace ct::vault
