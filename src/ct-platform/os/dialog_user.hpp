// Who an owner dialog program runs as: never root. A root program (ct-cli under sudo)
// shows its dialogs as the user who invoked it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ct::platform::os {

// `drop` is false when the dialog runs as the running user already.
struct DialogUser {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, computed before any fork
    std::string name;
    std::string home;
};

// The running user when it is not root. Under root, the user who invoked the program:
// SUDO_USER, else the login uid when it is set and not 0, each from the password database;
// nothing when neither names a user other than root.
std::optional<DialogUser> graphical_dialog_user();

}  // namespace ct::platform::os
