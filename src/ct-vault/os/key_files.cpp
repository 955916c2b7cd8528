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

base::Status sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Error::from_errno(dir.string());
    if (::fsync(fd.get()) != 0)
        return Error::from_errno(dir.string());
    return {};
}

base::Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return Error::from_errno(path.string());
    return fd;
}

base::Result<base::SecretBuffer> read_at_most(int fd, std::size_t limit, const std::filesystem::path& path) {
    base::SecretBuffer out(limit);
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, out.data() + done, limit - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno(path.string());
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);  // shrinking keeps the capacity, which the buffer wipes whole
    return out;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

base::Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return Error::from_errno(path.string());
    return {};
}

base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno(dir.string());
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return Error::from_errno(dir.string());
    }
    std::vector<std::string> names;
    for (;;) {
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
