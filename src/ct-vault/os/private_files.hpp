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

// fstat(2) of an open descriptor, in the same form; the error names the path.
base::Result<PathAttributes> read_descriptor_attributes(int fd, const std::filesystem::path& path);

// Owner is the effective uid or 0 and no group or other bit is set.
bool is_trusted_private_attributes(const PathAttributes& attrs);

// The whole content of a regular file, opened without following a link (a fifo or device
// planted at the path is refused, never waited on).
base::Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace ct::vault::os
