// The Linux side of the unlock gate's and the settings' files in the data folder: the lock
// folder taken over and released under a short flock on the data folder, entries removed
// without following links, a small file replaced in place, and the settings lock file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/time.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::core::os {

// A lock folder this process created, held open: while it is open its inode number cannot
// be given to a folder made later at the same path, so (device, inode) names it exactly even
// when content is added to it.
struct GateDir {
    ct::base::UniqueFd fd;
};

// mkdir(lock, 0700) without parents, then the folder opened. Nothing when the path already
// exists; the system error otherwise.
ct::base::Result<std::optional<GateDir>> create_gate_dir(const std::filesystem::path& lock);

// The entry's last-write time (lstat), or the system error.
ct::base::Result<ct::base::SystemTime> read_entry_write_time(const std::filesystem::path& entry);

// Removes the entry at `path` without following links: a folder with everything inside it,
// anything else by unlink. Errors are ignored.
void remove_entry(const std::filesystem::path& path);

// Under an exclusive flock on `dir`: reads the entry's last-write time again and removes it
// (as remove_entry does) when `is_stale` still says so; failures are ignored. Two callers that saw the same stale entry
// cannot then both remove it and both create a new one: the second sees the first one's fresh entry.
void remove_stale_entry(const std::filesystem::path& dir, const std::filesystem::path& entry,
                        const std::function<bool(ct::base::SystemTime)>& is_stale);

// Under the same flock: removes the folder with its content only while it is still the one
// `held` names, so a holder whose lock was taken over never removes its successor's. Errors
// are ignored.
void release_gate_dir(const std::filesystem::path& dir, const std::filesystem::path& lock, const GateDir& held);

// open(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600) and one full write.
ct::base::Status write_file_truncating(const std::filesystem::path& path, std::string_view content);

// open(O_RDWR | O_CREAT | O_NOFOLLOW, 0600) without truncation, a regular file only,
// fchmod 0600 (the owner-only list, set at every opening), then flock(LOCK_EX), waiting.
// Closing the descriptor releases the lock.
ct::base::Result<ct::base::UniqueFd> open_and_lock(const std::filesystem::path& path);

// fchmod(fd, 0600): the owner keeps read and write, nobody else anything. Named entries of a
// POSIX ACL are capped by the group bits, which this clears.
ct::base::Status restrict_fd_to_owner(int fd, const std::filesystem::path& path);

}  // namespace ct::core::os
