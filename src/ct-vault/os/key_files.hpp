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

#include "ct-base/os/files.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

// The shared primitives: the folder flush, the non-following opener, the bounded reader,
// and the existence check and removal.
using base::os::open_for_reading;
using base::os::path_exists;
using base::os::read_at_most;
using base::os::remove_file;
using base::os::sync_directory;

// The names in a folder, "." and ".." left out.
base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

}  // namespace ct::vault::os
