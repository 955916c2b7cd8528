/*
 * Lists the entry names of one folder, in the order the system gives them, and fails as a whole
 * rather than return a partial list.
 */
#include "ct-vault/os/key_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ct::vault::os {

using base::Error;
using base::UniqueFd;

base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno(dir.string());
    DIR* d = ::fdopendir(fd);
    // From a successful fdopendir on, the stream owns the descriptor and closedir closes it; only
    // this failure path closes it by hand.
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return Error::from_errno(dir.string());
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry)
            break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
        errno = err;
        return Error::from_errno(dir.string());
    }
    return names;
}

}  // namespace ct::vault::os
