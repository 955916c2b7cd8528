// The Linux side of the vault's file protection: file attributes read without following
// links, and the effective uid that the trust rule compares owners with.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "ct-base/result.hpp"

namespace ct::vault::os {

enum class PathType { regular, directory, symlink, other };

struct PathAttributes {
    PathType type = PathType::other;
    uid_t owner = 0;
    mode_t mode = 0;  // permission bits only
};

// lstat(2); the error names the path and the system's reason.
base::Result<PathAttributes> read_path_attributes(const std::filesystem::path& path);

// The whole content of a regular file, opened without following a link (a fifo or device
// planted at the path is refused, never waited on).
base::Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace ct::vault::os
