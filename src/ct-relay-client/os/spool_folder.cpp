/*
 * Wraps the POSIX calls by which the spool queue inspects, creates, locks and lists its folder,
 * turning errno into Error values. Both hold functions open a descriptor and pass it to
 * lock_exclusively, and the descriptor they return is the lock: it must be kept for as long as the
 * claim should last. An error from them needs a look at in_use as well, which tells a held lock
 * from a failed call.
 */
#include "ct-relay-client/os/spool_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ct::relay_client::os {

namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::UniqueFd;

ct::base::Result<FolderEntryKind> folder_entry_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return FolderEntryKind::missing;
        return Error::from_errno(path.string());
    }
    if (S_ISREG(st.st_mode))
        return FolderEntryKind::regular;
    if (S_ISDIR(st.st_mode))
        return FolderEntryKind::folder;
    if (S_ISLNK(st.st_mode))
        return FolderEntryKind::link;
    return FolderEntryKind::other;
}

ct::base::Status make_folders(const fs::path& dir) {
    fs::path prefix;
    // For /a/b/ the parts are the root, a, b and an empty one. The root and the empty part are
    // skipped, so mkdir is called for /a and then /a/b, parents first.
    for (const auto& part : dir) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty())
            continue;
        // EEXIST says only that the name is taken, not by what, so the queue's open checks the
        // kind of the final folder afterwards.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return Error::from_errno(prefix.string());
    }
    return {};
}

namespace {

// An exclusive flock on `fd`, taken without waiting; `in_use` when another holds it.
ct::base::Status lock_exclusively(const UniqueFd& fd, const fs::path& path, bool& in_use) {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // The flag is set and the error is still returned, so no caller gets a descriptor without
        // its lock.
        if (errno == EWOULDBLOCK)
            in_use = true;
        return Error::from_errno(path.string());
    }
    return {};
}

}  // namespace

ct::base::Result<UniqueFd> hold_lock_file(const fs::path& path, bool& in_use) {
    in_use = false;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return Error::from_errno(path.string());
    CT_TRY(lock_exclusively(fd, path, in_use));
    return fd;
}

ct::base::Result<std::optional<UniqueFd>> hold_folder(const fs::path& dir, bool& in_use) {
    in_use = false;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && (errno == ENOENT || errno == EACCES))
        return std::optional<UniqueFd>();
    if (!fd)
        return Error::from_errno(dir.string());
    CT_TRY(lock_exclusively(fd, dir, in_use));
    return std::optional<UniqueFd>(std::move(fd));
}

ct::base::Result<std::vector<std::string>> folder_names(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Error::from_errno(dir.string());
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr)
        return Error::from_errno(dir.string());
    // Ownership passes only once fdopendir has succeeded. Released earlier, the descriptor would
    // leak on failure; kept longer, it would be closed twice.
    fd.release();  // closedir closes it
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // Saved first, since closedir may change errno.
    const int err = errno;
    ::closedir(listing);
    if (err != 0)
        return Error::os(err, dir.string() + ": " + ct::base::errno_text(err));
    return names;
}

}  // namespace ct::relay_client::os
