/*
 * Stores small key files in one folder owned by root and hands them back by name. Creating,
 * protecting, reading and removing all get their path from path_of, so a name it refuses never
 * reaches the file system. Creation also prepares the folder, and creation and removal both finish
 * by syncing it so that the change of names lasts. Listing skips the name check, so it can return
 * entries that the other methods refuse. The object holds only the folder's path, and each call
 * opens its files anew.
 */
#include "ct-platform/os/platform_key_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ct-base/device_key_name.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/os/atomic_write.hpp"
#include "ct-vault/os/key_files.hpp"

namespace ct::platform::os {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;
using ct::base::UniqueFd;

Status PlatformKeyFiles::ensure_dir() const {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from_errno("cannot create " + dir_.string());
    // The checks below run on this descriptor and not on the path, so the folder inspected is the
    // one whose mode is changed; O_NOFOLLOW refuses a link in its place.
    UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("cannot open " + dir_.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("cannot inspect " + dir_.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
        return Error::denied(dir_.string() + " is not a folder of root");
    // A folder that already existed may have any mode: 0755 is brought to 0700 here. The mask
    // 07777 takes in the set-id and sticky bits, so 01700 is changed too.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return Error::from_errno("cannot protect " + dir_.string());
    return {};
}

Result<std::filesystem::path> PlatformKeyFiles::path_of(std::string_view name) const {
    if (!ct::base::is_device_key_name(name, "identity") && !ct::base::is_device_key_name(name, "quick"))
        return Error::invalid("not a device-key name");
    return dir_ / std::string(name);
}

Status PlatformKeyFiles::create(std::string_view name, std::span<const std::uint8_t> content) const {
    CT_ASSIGN_OR_RETURN(const auto target, path_of(name));
    // Runs after path_of, so a refused name does not even create the folder.
    CT_TRY(ensure_dir());
    CT_ASSIGN_OR_RETURN(const auto suffix, ct::base::random_bytes(8));
    const auto temporary = dir_ / (".new-" + ct::base::to_hex(suffix));
    CT_ASSIGN_OR_RETURN(auto fd, vault::os::create_new_private_file(temporary));
    auto written = vault::os::write_and_sync(fd.get(), content, temporary);
    fd.reset();
    // A hard link fails with EEXIST when the target exists, where a rename would replace the key
    // already there. The temporary name is then removed whether or not the link succeeded.
    if (written && ::link(temporary.c_str(), target.c_str()) != 0)
        written = errno == EEXIST ? Error::exists("a key of that name exists") : Error::from_errno(target.string());
    (void)vault::os::remove_file(temporary);
    if (written)
        written = vault::os::sync_directory(dir_);
    return written;
}

Status PlatformKeyFiles::protect(std::string_view name) const {
    CT_ASSIGN_OR_RETURN(const auto path, path_of(name));
    CT_ASSIGN_OR_RETURN(const auto fd, vault::os::open_for_reading(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error::invalid(path.string() + " is not a regular file");
    if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
        return Error::from_errno("cannot give " + path.string() + " to root");
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return Error::from_errno("cannot protect " + path.string());
    // The file is inspected again through the same descriptor, so success rests on the owner and
    // mode it really has, not on the calls above having returned zero.
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600)
        return Error::denied(path.string() + " is not private to root");
    return {};
}

Result<SecretBuffer> PlatformKeyFiles::read(std::string_view name) const {
    CT_ASSIGN_OR_RETURN(const auto path, path_of(name));
    CT_ASSIGN_OR_RETURN(const auto fd, vault::os::open_for_reading(path));
    struct stat st {};
    // Only group and other bits are refused: 0600 and 0400 pass, while 0640 leaves 040 under the
    // mask and is denied.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return Error::denied(path.string() + " is not a private file of root");
    // One byte over the limit is asked for so that a file of exactly 8192 bytes can be told from a
    // longer one, which yields 8193 and is refused instead of being cut short.
    CT_ASSIGN_OR_RETURN(auto bytes, vault::os::read_at_most(fd.get(), kPlatformKeyFileLimit + 1, path));
    if (bytes.size() > kPlatformKeyFileLimit)
        return Error::invalid(path.string() + " is too large");
    return bytes;
}

Status PlatformKeyFiles::remove(std::string_view name) const {
    CT_ASSIGN_OR_RETURN(const auto path, path_of(name));
    CT_TRY(vault::os::remove_file(path));
    return vault::os::sync_directory(dir_);
}

Result<std::vector<std::string>> PlatformKeyFiles::names(std::size_t limit) const {
    UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::vector<std::string>{};
        return Error::from_errno("cannot open " + dir_.string());
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    // fdopendir takes over the descriptor only on success, so it is released after this test;
    // released earlier, it would leak on failure.
    if (!dir)
        return Error::from_errno("cannot list " + dir_.string());
    (void)fd.release();
    std::vector<std::string> out;
    while (out.size() < limit) {
        // readdir returns null both at the end and on an error, and only errno, cleared
        // beforehand, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return Error::from_errno("cannot list " + dir_.string());
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            out.emplace_back(name);
    }
    return out;
}

}  // namespace ct::platform::os
