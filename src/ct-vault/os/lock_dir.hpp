// The Linux side of the vault's write lock: a folder created with mkdir(2), its last-write
// time read with lstat(2), and removals serialised by flock(2) on the data folder so that two
// writers never both remove a lock and then both hold it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "ct-base/result.hpp"
#include "ct-base/time.hpp"

namespace ct::vault::os {

// Which folder a holder created: a folder made later at the same path differs in inode or,
// when the inode number is reused, in change time.
struct LockDirIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
};

// mkdir(lock, 0700) without parents. The identity of the new folder, nothing when the path
// already exists, or the system error.
base::Result<std::optional<LockDirIdentity>> create_lock_dir(const std::filesystem::path& lock);

// The last-write time of the path (lstat), or the system error.
base::Result<base::SystemTime> read_lock_write_time(const std::filesystem::path& lock);

// Under an exclusive flock on the data folder: reads the lock's last-write time again and
// removes the folder when `is_stale` still says so. Answers whether the path is free now
// (removed here or already gone); every failure just answers false.
bool remove_stale_lock_dir(const std::filesystem::path& dir, const std::filesystem::path& lock,
                           const std::function<bool(base::SystemTime)>& is_stale);

// Under the same flock: removes the lock only while it is still the folder `identity` names.
// Every failure is ignored (the lock is then taken over once it is stale).
void release_lock_dir(const std::filesystem::path& dir, const std::filesystem::path& lock,
                      const LockDirIdentity& identity);

}  // namespace ct::vault::os
