#include "ct-platform/os/data_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "ct-base/unique_fd.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform::os {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Status;
using ct::base::UniqueFd;

namespace {

// mkdir with an exact mode whatever the umask, set on the folder just made (not on
// whatever might replace its name).
Status make_directory(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0)
        return Error::from_errno("cannot create " + dir.string());
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), mode) != 0)
        return Error::from_errno("cannot set the permissions of " + dir.string());
    return {};
}

Status create_data_directory(const fs::path& dir) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    if (ec)
        return Error::os(ec.value(), ec.message());
    // Missing parents first, outermost first.
    std::vector<fs::path> missing;
    for (fs::path p = absolute.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            break;
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        Status made = make_directory(*it, 0755);
        if (!made && made.error().os_errno != EEXIST)
            return made;
    }
    return make_directory(absolute, 0700);
}

}  // namespace

Status ensure_data_directory(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return create_data_directory(dir);  // a folder made here is not examined further
    const std::string p = dir.string();
    if (!S_ISDIR(st.st_mode))
        return Error::exists(p + " exists and is not a directory");
    if (auto trusted = ct::platform::check_state_file_acl(dir); !trusted)
        return Error::denied(p + " is not trusted: " + trusted.error().message);
    // Only the owner (root, checked above) may have access. Named ACL entries show in the
    // group bits through the mask; a default ACL only applies to new entries.
    struct stat again {};
    if (::lstat(dir.c_str(), &again) != 0)
        return Error::from_errno("cannot examine " + p);
    if ((again.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Error::denied(p + " grants access to an unprivileged group");
    return {};
}

}  // namespace ct::platform::os
