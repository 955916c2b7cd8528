// Login sessions through sd-login: the stand-in for WTSGetActiveConsoleSessionId and for
// the session facts that WTSQueryUserToken and CreateEnvironmentBlock gave. A session id is
// the kernel's audit session id (/proc/<pid>/sessionid), which logind uses as the session
// name; 0 means no session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ct-platform/os/accounts.hpp"

namespace ct::platform::os {

// The active session of seat0 when its name is a decimal session id; nothing otherwise
// (no seat, no active session, or logind not running).
std::optional<std::uint32_t> active_console_session();

// What logind tells of a session; nothing when it does not know the session.
struct SessionFacts {
    uid_t uid = 0;
    std::string type;     // "x11", "wayland", "tty", ...
    std::string display;  // X11 display name, may be empty
};
std::optional<SessionFacts> read_session_facts(std::uint32_t session_id);

// The variables a program started for `owner` gets from its login session, each only where
// a root-held source proves it belongs to the owner: XDG_RUNTIME_DIR (<run_user>/<uid>
// owned by the owner, mode 0700); for a graphical session of the owner also DISPLAY,
// WAYLAND_DISPLAY (the lowest wayland-<n> socket of the owner), DBUS_SESSION_BUS_ADDRESS
// (the owner's bus socket) and XAUTHORITY (the first regular file of the owner among
// <runtime>/gdm/Xauthority and <home>/.Xauthority). Never from any process's environment.
std::vector<std::string> session_environment(const std::optional<SessionFacts>& session, const Account& owner,
                                             const std::filesystem::path& run_user = "/run/user");

}  // namespace ct::platform::os
