// The Linux calls behind the device-binding key files (their creation uses atomic_write.hpp):
// the folder flushed after a new entry, a small file read through the descriptor that was
// checked, and the folder listing and removal of old keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

// fsync of the folder, so that an entry created or renamed in it survives a crash.
base::Status sync_directory(const std::filesystem::path& dir);

// open(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC): a link fails, a fifo or
// device planted at the path never blocks the opener.
base::Result<base::UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads to the end of the file but never more than `limit` bytes; a longer file gives
// exactly `limit` bytes, so a caller that wants N bytes asks for N + 1 to see a longer one.
base::Result<base::SecretBuffer> read_at_most(int fd, std::size_t limit, const std::filesystem::path& path);

// lstat(2) succeeds.
bool path_exists(const std::filesystem::path& path);

// unlink(2).
base::Status remove_file(const std::filesystem::path& path);

// The names in a folder, "." and ".." left out.
base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

}  // namespace ct::vault::os
