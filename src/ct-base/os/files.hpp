// The file primitives the modules share: an opener that never follows a final link nor
// blocks on a fifo or device planted at the path, one bounded reader into a wiping buffer,
// and one replace of a file in a single step that survives a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::base::os {

// open(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC): a link fails, a fifo or
// device planted at the path never blocks the opener.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads to the end of the file but never more than `limit` bytes; a longer file gives
// exactly `limit` bytes, so a caller that wants N bytes asks for N + 1 to see a longer one.
// The buffer grows as bytes come, so a large limit costs nothing up front.
Result<SecretBuffer> read_at_most(int fd, std::size_t limit, const std::filesystem::path& path);

// open_for_reading, refused unless a regular file ("<path>: not a regular file", EINVAL),
// then read_at_most.
Result<SecretBuffer> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// lstat(2) succeeds.
bool path_exists(const std::filesystem::path& path);

// unlink(2).
Status remove_file(const std::filesystem::path& path);

// fsync of the folder, so that an entry created or renamed in it survives a crash.
Status sync_directory(const std::filesystem::path& dir);

// rename(2) or a stand-in with its contract: 0, or -1 with errno set.
using RenameCall = std::function<int(const char* from, const char* to)>;

struct ReplaceOptions {
    RenameCall rename;                  // rename(2) when empty
    bool folder_sync_required = true;   // whether a folder that cannot be flushed fails the replace
};

// Replaces `target` in one step: `content` goes into the new file `temporary` (created
// exclusively, never through a link, mode 0600), which is flushed and renamed over `target`;
// then the folder is flushed. On failure the temporary file is removed and the error names
// the path and the system's reason.
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                    std::span<const std::uint8_t> content, const ReplaceOptions& options = {});

}  // namespace ct::base::os
