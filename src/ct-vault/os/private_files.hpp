// The Linux side of the vault's file protection: file attributes read without following
// links, and the effective uid that the trust rule compares owners with.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// What tells one version of a file from another when every writer replaces the file by
// rename: the device and inode, with the size and last-write time as a second check.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// fstat(2) of an open descriptor as an identity; the error names the path.
base::Result<FileIdentity> read_file_identity(int fd, const std::filesystem::path& path);

// The bytes of a file read whole. The storage is not filled before the read: a vault file is
// megabytes, and a short-lived program pays for every page it writes.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const noexcept { return {data.get(), size}; }
};

// Everything from the descriptor's offset to the end of the file (read(2) in large pieces);
// `size_hint` only sizes the first allocation.
base::Result<FileBytes> read_to_end(int fd, std::size_t size_hint, const std::filesystem::path& path);

// Owner is the effective uid or 0 and no group or other bit is set.
bool is_trusted_private_attributes(const PathAttributes& attrs);

// The whole content of a regular file, opened without following a link (a fifo or device
// planted at the path is refused, never waited on).
base::Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace ct::vault::os
