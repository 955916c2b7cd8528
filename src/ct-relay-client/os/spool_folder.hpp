// The file system calls of the spool queue: its folder made without following links, an
// exclusive lock file that another holder (in this process or another) cannot take at the same
// time, what a name in the folder is without following it, and the folder's names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::relay_client::os {

enum class FolderEntryKind { missing, regular, folder, link, other };

// What `path` itself is (lstat); a missing path is `missing`, not an error.
ct::base::Result<FolderEntryKind> folder_entry_kind(const std::filesystem::path& path);

// Makes `dir` and each missing folder above it, mode 0700; folders already there are kept.
ct::base::Status make_folders(const std::filesystem::path& dir);

// The lock file opened read-write (created 0600 when missing, never through a link) and held
// with an exclusive flock. `in_use` is set when another open description holds it.
ct::base::Result<ct::base::UniqueFd> hold_lock_file(const std::filesystem::path& path, bool& in_use);

// The folder itself opened (never through a link) and held with an exclusive flock, for as long
// as the descriptor lives. None when the folder does not exist or is not open to this account
// (a client without its folder has no spool to share); `in_use` is set when another open
// description holds it.
ct::base::Result<std::optional<ct::base::UniqueFd>> hold_folder(const std::filesystem::path& dir, bool& in_use);

// The names in `dir` ("." and ".." left out), read through a descriptor opened without
// following a link.
ct::base::Result<std::vector<std::string>> folder_names(const std::filesystem::path& dir);

}  // namespace ct::relay_client::os
