// The Linux side of replacing a vault file in one step: a new private file written and
// flushed, renamed over the target while still open, then the folder flushed so that the
// rename itself survives a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

// open(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600): created private, never an existing
// file or a link's target.
base::Result<base::UniqueFd> create_new_private_file(const std::filesystem::path& path);

// Writes every byte (looping on short writes), then fsync.
base::Status write_and_sync(int fd, std::span<const std::uint8_t> content, const std::filesystem::path& path);

// rename(2) of `from` over `to`, then fsync of the folder holding `to`.
base::Status replace_and_sync_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ct::vault::os
