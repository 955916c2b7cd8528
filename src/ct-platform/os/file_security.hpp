// What the trust rule reads of a file system object, without following a final link: the
// stand-in for its attributes, owner and DACL. The group bits of the mode show the POSIX ACL
// mask when the object has an access ACL, so named ACL entries are covered by the mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace ct::platform::os {

struct FileSecurity {
    bool is_link = false;
    bool is_directory = false;
    uid_t owner = 0;
    mode_t mode = 0;  // permission, sticky, setuid and setgid bits
};

// lstat of the path; nothing when it cannot be examined.
std::optional<FileSecurity> read_file_security(const std::filesystem::path& path);

}  // namespace ct::platform::os
