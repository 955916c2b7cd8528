// Graphical owner dialogs through zenity, run with an argument vector (never a shell),
// never as root: a root program runs the dialog as the user who invoked it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::platform::os {

inline const std::filesystem::path kZenityProgram = "/usr/bin/zenity";

// Who a dialog program runs as. `drop` is false when that is the running user already.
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

struct ZenityRun {
    std::filesystem::path program = kZenityProgram;
    DialogUser user;
};

// `--question` with Cancel as the default button and zenity's own time-out, markup off;
// true only when the program exits with status 0. A program that outlives the time-out by
// 10 s is killed (false).
bool zenity_question(const ZenityRun& run, std::string_view title, std::string_view text,
                     std::string_view ok_label, std::string_view cancel_label, std::chrono::seconds timeout);

// `--entry --hide-text`, markup off; the text the program prints (one final LF removed)
// when it exits with status 0, else nothing. The entry is read into wiped storage; output
// of more than `limit` bytes gives nothing.
std::optional<ct::base::SecretString> zenity_entry(const ZenityRun& run, std::string_view title, std::string_view text,
                                                   std::size_t limit);

}  // namespace ct::platform::os
