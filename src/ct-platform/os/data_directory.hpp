// The private data folders of the helper (the vault folder, the remote-approval state folder).
#pragma once

#include <filesystem>

#include "ct-base/result.hpp"

namespace ct::platform::os {

// Creates the folder (0700 root, missing parents 0755 root) when it cannot be examined;
// otherwise it must be a folder passing the state-file rule whose mode grants nothing to
// group or others. An existing folder is never changed.
ct::base::Status ensure_data_directory(const std::filesystem::path& dir);

}  // namespace ct::platform::os
