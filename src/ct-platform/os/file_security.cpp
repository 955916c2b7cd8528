/*
 * Takes one lstat snapshot of a path and reduces it to link and directory flags, owner and mode.
 */
#include "ct-platform/os/file_security.hpp"

#include <sys/stat.h>

namespace ct::platform::os {

std::optional<FileSecurity> read_file_security(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileSecurity sec;
    sec.is_link = S_ISLNK(st.st_mode);
    sec.is_directory = S_ISDIR(st.st_mode);
    sec.owner = st.st_uid;
    // The mask removes the file type bits, which the two flags already carry.
    sec.mode = st.st_mode & 07777;
    return sec;
}

}  // namespace ct::platform::os
