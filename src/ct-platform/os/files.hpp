// Reading small files that a path names, safely for a privileged reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

// Opens the path for reading without following a final link and without blocking on a
// FIFO or device planted there; invalid unless the result is a regular file.
ct::base::UniqueFd open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file reached without following a final link. Errors:
// "cannot read <path>: " and the system's text, "not a regular file" or "larger than N bytes".
ct::base::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// What names one file on a file system: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Removes `name` from the folder held open as `folder` only while that name, not followed
// if it is a link, still is the file `identity`: a name that was replaced meanwhile stays.
// True when the name was removed; a caller may ignore every failure.
bool unlink_if_same_file(int folder, const std::string& name, FileIdentity identity);

// The same for a path: its last name is removed from its folder only while it still is the
// file `identity`. True when it was removed.
bool remove_if_same_file(const std::filesystem::path& path, FileIdentity identity);

}  // namespace ct::platform::os
