/*
 * Chooses the user for dialogs and gathers the ids, groups and names that a later drop of
 * privileges needs. graphical_dialog_user picks the source, and account turns a name or uid into a
 * full DialogUser.
 */
#include "ct-platform/os/dialog_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "ct-platform/os/proc.hpp"

namespace ct::platform::os {
namespace {

// The password-database entry of a name or a uid.
std::optional<DialogUser> account(const char* name, std::optional<uid_t> uid) {
    // A null name means lookup by uid, so one of the two arguments must be given.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = name ? ::getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found);
    // A name can also map to uid 0, so root is refused here for both kinds of lookup.
    if (rc != 0 || !found || found->pw_uid == 0 || !found->pw_name)
        return std::nullopt;
    DialogUser user;
    user.drop = true;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name;
    user.home = found->pw_dir ? found->pw_dir : "/";
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        user.groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            return user;
        }
        // A failed call may report the size it needs: for 40 groups the first try with 32 sets n
        // to 40 and the second fits. Otherwise the size doubles, for at most eight tries.
        count = n > count ? n : count * 2;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DialogUser> graphical_dialog_user() {
    if (::geteuid() != 0) {
        // drop stays false and the names stay empty, as no change of ids is needed.
        DialogUser self;
        self.uid = ::geteuid();
        self.gid = ::getegid();
        return self;
    }
    // A non-empty SUDO_USER settles the choice: if its lookup fails, the login uid is not tried.
    if (const char* sudo_user = std::getenv("SUDO_USER"); sudo_user && *sudo_user)
        return account(sudo_user, std::nullopt);
    const auto login_uid = read_login_uid("/proc", static_cast<std::uint32_t>(::getpid()));
    if (!login_uid || *login_uid == kUnsetId || *login_uid == 0)
        return std::nullopt;
    return account(nullptr, static_cast<uid_t>(*login_uid));
}

}  // namespace ct::platform::os
