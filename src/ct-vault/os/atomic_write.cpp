/*
 * Writes a new file and swaps it in for an old one, each step reporting the first system error
 * together with the path concerned. The content must be synced before the rename, or a crash could
 * leave the new name on a file with missing data.
 */
#include "ct-vault/os/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "ct-base/os/write_all.hpp"

namespace ct::vault::os {

base::Result<base::UniqueFd> create_new_private_file(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return base::Error::from_errno(path.string());
    return fd;
}

base::Status write_and_sync(int fd, std::span<const std::uint8_t> content, const std::filesystem::path& path) {
    CT_TRY(base::os::write_all(fd, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                               path.string()));
    if (::fsync(fd) != 0)
        return base::Error::from_errno(path.string());
    return {};
}

base::Status replace_and_sync_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return base::Error::from_errno(to.string());
    // A bare name such as "data" has no parent path, so the current folder is flushed.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has already happened, so an error from here on doesn't mean that the old content
    // is still in place.
    if (!dir || ::fsync(dir.get()) != 0)
        return base::Error::from_errno(folder.string());
    return {};
}

}  // namespace ct::vault::os
