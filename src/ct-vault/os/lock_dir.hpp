// The Linux side of the vault's write lock: a folder created with mkdir(2), its last-write
// time read with lstat(2), and removals serialised by flock(2) on the data folder so that two
// writers never both remove a lock and then both hold it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/time.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

// Which folder a holder created: a folder made later at the same path differs in inode or,
// when the inode number is reused, in change time.
struct LockDirIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const LockDirIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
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

// ---- the queue in front of the lock folder ----

// Opens (creating it 0700 when missing, never through a link) the folder whose flock orders
// the writers of one data folder. A folder rather than a file: it never counts among the
// vault's files, and it holds the holder record.
base::Result<base::UniqueFd> open_lock_queue(const std::filesystem::path& queue);

// Waits for an exclusive flock on the queue folder. Waiters are woken by the kernel as soon as
// the holder lets go, in the order it queued them, instead of each polling. Answers true once
// held; false when `keep_waiting` (asked at least every `poll`) says to stop. The wait
// itself runs on a helper thread that holds a duplicate of the descriptor; a wait given up
// lets go of the lock the moment it would have got it.
base::Result<bool> wait_for_queue(int fd, std::chrono::milliseconds poll, const std::function<bool()>& keep_waiting);

// Who holds the lock folder: written by the holder into `holder` in the queue folder while it
// holds the queue, so that the next writer can tell a folder left by a writer that died.
// A record with no folder (all zero) is written just before the folder is made: a writer that
// dies between mkdir and the full record still leaves a record naming it.
struct LockHolder {
    std::uint32_t pid = 0;
    std::uint64_t start_stamp = 0;
    LockDirIdentity folder;  // all zero: the folder is about to be made
    timespec written{};      // when the record was written (read back only)
    bool names_folder() const noexcept { return folder.inode != 0; }
};
void write_lock_holder(int queue_fd, const LockHolder& holder);
void clear_lock_holder(int queue_fd);
std::optional<LockHolder> read_lock_holder(int queue_fd);

// The identity of the lock folder now, or nothing.
std::optional<LockDirIdentity> read_lock_identity(const std::filesystem::path& lock);
// Whether the folder was made (its change time) no earlier than `when`.
bool lock_made_since(const std::filesystem::path& lock, const timespec& when);

// Under the data folder's flock: removes the lock folder when it is still the folder
// `identity` names. Answers whether the path is free now.
bool remove_lock_dir_if_same(const std::filesystem::path& dir, const std::filesystem::path& lock,
                             const LockDirIdentity& identity);

// The pids in the names of the temporary files `<vault file name>.tmp-<pid>-<suffix>` in the
// folder, each with the file's path.
struct TempFile {
    std::filesystem::path path;
    std::uint32_t pid = 0;
};
std::vector<TempFile> list_temp_files(const std::filesystem::path& dir, std::string_view prefix);

// Whether a process with this pid exists (kill(pid, 0) does not answer ESRCH).
bool process_exists(std::uint32_t pid);

}  // namespace ct::vault::os
