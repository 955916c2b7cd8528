// Protection of the vault's files: a path is trusted only when it is not a link, has the
// expected type, is owned by the running process's user or root and grants nothing to
// group or others. Files and folders the vault creates are made private the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::vault {

// Success, or a text naming the path: a symbolic link, the wrong file type (a folder where a
// regular file is expected or the reverse; fifos, sockets and devices are never the right
// type), or an untrusted owner or permissions. System errors come wrapped as internal errors.
base::Status check_private_path(const std::filesystem::path& path, bool expect_directory);

// The same rule and texts for a file already opened from `path` (without following a link),
// so that the file checked is the file then read.
base::Status check_private_descriptor(int fd, const std::filesystem::path& path, bool expect_directory);

// A small key file that must stay private and must be the file that is read: checked by its
// path (for the owner's texts), opened without following a link, checked again through the
// descriptor, then read to its end but never past `limit` bytes (so a caller that wants N
// bytes asks for N + 1 to see a longer file). System errors come wrapped as internal errors.
base::Result<base::SecretBuffer> read_private_file(const std::filesystem::path& path, std::size_t limit);

// Owner is the effective uid or 0, and (mode & 077) == 0. The group bits show the POSIX ACL
// mask, so no named ACL entry can grant anything when they are clear; a folder's default
// ACL only applies to new children and is ignored. The path itself is looked at, not a
// link's target.
base::Result<bool> is_trusted_private_acl(const std::filesystem::path& path);

// Makes the path private without following a link: mode 0700 for a folder, 0600 otherwise,
// then removes any access ACL and, on folders, the default ACL. The owner is not changed.
base::Status protect_path_acl(const std::filesystem::path& path);

// The binary SID that stands for the process's effective uid as a file owner: uid 0 is
// LocalSystem (S-1-5-18), any other uid U is S-1-22-1-U.
base::Result<std::vector<std::uint8_t>> read_token_user_sid();

// "Internal error: " followed by the error's message; the kind and errno are kept.
base::Error wrap_internal_error(const base::Error& error);

}  // namespace ct::vault
