/*
 * Asks logind for the active session of seat0 and for a session's user, type and display, then
 * turns those facts into environment variables for a program of a given account. Paths are offered
 * only after `owned` has checked their type and owner on disk. Failures are not reported as
 * errors: a lookup gives nothing, and a variable that cannot be confirmed is left out.
 */
#include "ct-platform/os/login_session.hpp"

#include <sys/stat.h>
#include <systemd/sd-login.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ct::platform::os {
namespace fs = std::filesystem;

namespace {

// Frees what sd-login hands out.
struct FreeString {
    char* text = nullptr;
    ~FreeString() { std::free(text); }
};

// The whole text must be one decimal number: "12" gives 12, while "c1", "12x" and an empty name
// give nothing. 0 and 0xFFFFFFFF are refused as well.
std::optional<std::uint32_t> parse_session_id(std::string_view name) {
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec != std::errc() || end != name.data() + name.size() || name.empty() || id == 0 || id == 0xFFFFFFFFu)
        return std::nullopt;
    return id;
}

// lstat judges a symbolic link as a link, so one never passes for the directory, socket or file
// asked for. An `exact_mode` of 0 skips the permission test.
bool owned(const fs::path& path, uid_t uid, mode_t type, mode_t exact_mode = 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != uid)
        return false;
    return exact_mode == 0 || (st.st_mode & 07777) == exact_mode;
}

bool graphical(const std::string& type) { return type == "x11" || type == "wayland"; }

}  // namespace

std::optional<std::uint32_t> active_console_session() {
    FreeString session;
    if (::sd_seat_get_active("seat0", &session.text, nullptr) < 0 || session.text == nullptr)
        return std::nullopt;
    return parse_session_id(session.text);
}

std::optional<SessionFacts> read_session_facts(std::uint32_t session_id) {
    if (session_id == 0)
        return std::nullopt;
    const std::string name = std::to_string(session_id);
    SessionFacts facts;
    if (::sd_session_get_uid(name.c_str(), &facts.uid) < 0)
        return std::nullopt;
    FreeString type, display;
    // Type and display are optional. If the type cannot be read it stays empty, and
    // session_environment then treats the session as not graphical.
    if (::sd_session_get_type(name.c_str(), &type.text) >= 0 && type.text)
        facts.type = type.text;
    if (::sd_session_get_display(name.c_str(), &display.text) >= 0 && display.text)
        facts.display = display.text;
    return facts;
}

std::vector<std::string> session_environment(const std::optional<SessionFacts>& session, const Account& owner,
                                             const fs::path& run_user) {
    std::vector<std::string> env;
    const fs::path runtime = run_user / std::to_string(owner.uid);
    // Also gates the Wayland, bus and gdm entries below, since all of them lie inside this
    // directory.
    const bool runtime_ok = owned(runtime, owner.uid, S_IFDIR, 0700);
    if (runtime_ok)
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // A session of another user, or a text session, adds nothing beyond the runtime directory.
    if (!session || session->uid != owner.uid || !graphical(session->type))
        return env;

    if (!session->display.empty())
        env.push_back("DISPLAY=" + session->display);
    if (runtime_ok) {
        // Stops at the first match: if wayland-0 is absent and wayland-1 is the owner's socket,
        // wayland-1 is used. Names from wayland-64 on are not tried.
        for (unsigned n = 0; n < 64; ++n) {
            const std::string name = "wayland-" + std::to_string(n);
            if (owned(runtime / name, owner.uid, S_IFSOCK)) {
                env.push_back("WAYLAND_DISPLAY=" + name);
                break;
            }
        }
        if (owned(runtime / "bus", owner.uid, S_IFSOCK))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string());
    }
    // Order matters, because the first candidate that passes the check wins and the gdm file comes
    // before the one in the home.
    std::vector<fs::path> xauthority;
    if (runtime_ok)
        xauthority.push_back(runtime / "gdm/Xauthority");
    if (fs::path(owner.home).is_absolute())
        xauthority.push_back(fs::path(owner.home) / ".Xauthority");
    for (const fs::path& candidate : xauthority) {
        if (owned(candidate, owner.uid, S_IFREG)) {
            env.push_back("XAUTHORITY=" + candidate.string());
            break;
        }
    }
    return env;
}

}  // namespace ct::platform::os
