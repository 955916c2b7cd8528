// Reading small files that a path names, safely for a privileged reader.
#pragma once

#include <cstddef>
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

}  // namespace ct::platform::os
