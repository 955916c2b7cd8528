// Reading the small files of /proc and /sys, which report their size as 0.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "ct-base/result.hpp"

namespace ct::base::os {

// At most `limit` bytes of a small /proc file, opened without blocking; the error reads
// "cannot read <path>" with the system's reason.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace ct::base::os
