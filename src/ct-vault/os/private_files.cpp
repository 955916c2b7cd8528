/*
 * Reads the owner, mode and identity of files, reads whole files, and restricts a path to its
 * owner. The checks by path use lstat and so describe a link itself, while those by descriptor
 * describe the file already open. protect_path_acl makes its changes through one descriptor, so
 * they all reach the same file even if the path is replaced midway. Ownership questions are
 * answered for the effective user, not the real one.
 */
#include "ct-vault/os/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ct-base/os/files.hpp"
#include "ct-base/sid.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-vault/file_protection.hpp"

namespace ct::vault {

namespace os {

namespace {

PathAttributes attributes_of(const struct stat& st) {
    PathAttributes out;
    if (S_ISLNK(st.st_mode))
        out.type = PathType::symlink;
    else if (S_ISDIR(st.st_mode))
        out.type = PathType::directory;
    else if (S_ISREG(st.st_mode))
        out.type = PathType::regular;
    out.owner = st.st_uid;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
    // bits.
    out.mode = st.st_mode & 07777;
    return out;
}

}  // namespace

base::Result<PathAttributes> read_path_attributes(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return base::Error::from_errno(path.string());
    return attributes_of(st);
}

base::Result<PathAttributes> read_descriptor_attributes(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::Error::from_errno(path.string());
    return attributes_of(st);
}

// The owner must be the effective user or root, and group and others must have no permission: 0600
// & 077 is 0 and passes, 0640 & 077 is 040 and fails. A symbolic link read by lstat shows mode
// 0777 on Linux and so fails too.
bool is_trusted_private_attributes(const PathAttributes& attrs) {
    const uid_t self = ::geteuid();
    if (attrs.owner != self && attrs.owner != 0)
        return false;
    return (attrs.mode & 077) == 0;
}

base::Result<FileIdentity> read_file_identity(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::Error::from_errno(path.string());
    // Size and modification time are included because a file rewritten in place keeps its device
    // and inode.
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The hint sets only the first buffer size; a file that has grown is still read to its end.
// Reading starts at the descriptor's current position.
base::Result<FileBytes> read_to_end(int fd, std::size_t size_hint, const std::filesystem::path& path) {
    // One byte over the expected size, so that a file of exactly that size ends in one read
    // plus the read that sees its end.
    std::size_t capacity = size_hint + 1;
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t used = 0;
    for (;;) {
        // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
        // would look like the end of the file. With a hint of 0 the capacity goes 1, 2, 4 and so
        // on.
        if (used == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), data.get(), used);
            data = std::move(larger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, data.get() + used, capacity - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::Error::from_errno(path.string());
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    return FileBytes{std::move(data), used};
}

base::Result<std::string> read_regular_file(const std::filesystem::path& path) {
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer bytes, base::os::read_regular_file(path, SIZE_MAX));
    return std::string(bytes.view());
}

}  // namespace os

namespace {

// Removing an ACL that is not there, or on a file system without ACLs, leaves nothing to do.
base::Status remove_acl(int fd, const char* name, const std::filesystem::path& path) {
    if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP)
        return {};
    return base::Error::from_errno(path.string());
}

// Closes the descriptor on each of the early returns in protect_path_acl.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

base::Result<bool> is_trusted_private_acl(const std::filesystem::path& path) {
    CT_ASSIGN_OR_RETURN(const auto attrs, os::read_path_attributes(path));
    return os::is_trusted_private_attributes(attrs);
}

base::Status protect_path_acl(const std::filesystem::path& path) {
    CT_ASSIGN_OR_RETURN(const auto attrs, os::read_path_attributes(path));
    const bool directory = attrs.type == os::PathType::directory;
    // O_NOFOLLOW: a link planted at the path fails (ELOOP) instead of redirecting the change.
    // O_NONBLOCK: a fifo planted at the path cannot make the open hang.
    Fd f;
    f.fd = ::open(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (f.fd < 0)
        return base::Error::from_errno(path.string());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return base::Error::from_errno(path.string());
    if (S_ISDIR(st.st_mode) != directory)  // replaced between lstat and open
        return base::Error::os(ESTALE, path.string() + ": " + base::errno_text(ESTALE));
    // Done before the ACL is removed: on a file with an access ACL, clearing the group bits clears
    // the ACL mask, so its named entries grant nothing from here on, even if the removal below
    // fails.
    if (::fchmod(f.fd, directory ? 0700 : 0600) != 0)
        return base::Error::from_errno(path.string());
    CT_TRY(remove_acl(f.fd, "system.posix_acl_access", path));
    // Only folders carry a default ACL; left in place, it would be inherited by files created
    // there later.
    if (directory)
        CT_TRY(remove_acl(f.fd, "system.posix_acl_default", path));
    return {};
}

base::Result<std::vector<std::uint8_t>> read_token_user_sid() {
    const uid_t uid = ::geteuid();
    // Root is represented by the LocalSystem SID; other users get a SID derived from their uid.
    if (uid != 0)
        return base::sid_for_uid(uid);
    auto system = base::create_well_known_sid(base::WellKnownSid::local_system);
    if (!system)
        return base::Error::other("cannot build the LocalSystem SID");
    return std::move(*system);
}

}  // namespace ct::vault
