/*
 * Gathers facts about a login session and its displays, then condenses them into a snapshot that
 * keeps "unknown" apart from "no". observe_presence does the reading, from logind, the system bus
 * and sysfs. presence_snapshot reads nothing itself and decides from the gathered record alone.
 * Most facts are optionals that stay empty when their reading fails, so one failure does not spoil
 * the others. The match between the session's user and the agent's own governs whether the session
 * counts as active and whether idle time is reported.
 */
#include "ct-platform/os/presence_observation.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "ct-base/os/small_file.hpp"

namespace ct::platform::os {
namespace fs = std::filesystem;

namespace {

// Frees what sd-login and sd-bus hand out.
struct FreeObservedString {
    // Starts null, so the destructor does nothing harmful when a call fails before filling it;
    // free accepts null.
    char* text = nullptr;
    ~FreeObservedString() { std::free(text); }
};

constexpr std::size_t kAttributeLimit = 64;

// A sysfs attribute without its line end; nothing when it cannot be read.
std::optional<std::string> attribute(const fs::path& path) {
    auto text = base::os::read_small_file(path, kAttributeLimit);
    if (!text)
        return std::nullopt;
    std::string value = std::move(*text);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

// Takes the sd-login getter as a parameter so that state and seat share one handling of errors and
// ownership. A negative result or a null text both become "unread".
std::optional<std::string> session_text(int (*read)(const char*, char**), const std::string& session) {
    FreeObservedString out;
    if (read(session.c_str(), &out.text) < 0 || out.text == nullptr)
        return std::nullopt;
    return std::string(out.text);
}

struct BusHints {
    std::optional<bool> locked;
    std::optional<bool> idle;
    std::optional<std::uint64_t> idle_since_us;
};

// Opens a bus connection for this one reading. Without it all three hints stay empty; with it each
// property can fail alone.
BusHints read_bus_hints(const std::string& session) {
    BusHints hints;
    sd_bus* bus = nullptr;
    if (::sd_bus_open_system(&bus) < 0)
        return hints;
    FreeObservedString path;
    // An object path cannot carry every character of an id, so the id is escaped: session "2"
    // becomes the last element "_32".
    if (::sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path.text) >= 0) {
        const auto flag = [&](const char* name) -> std::optional<bool> {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            // sd-bus stores a 'b' property as an int, so a bool here would be too small for what
            // it writes.
            int value = 0;
            const int r = ::sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.text,
                                                        "org.freedesktop.login1.Session", name, &error, 'b', &value);
            ::sd_bus_error_free(&error);
            return r < 0 ? std::nullopt : std::optional<bool>(value != 0);
        };
        hints.locked = flag("LockedHint");
        hints.idle = flag("IdleHint");
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::uint64_t since = 0;
        if (::sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.text, "org.freedesktop.login1.Session",
                                          "IdleSinceHint", &error, 't', &since) >= 0)
            hints.idle_since_us = since;
        ::sd_bus_error_free(&error);
    }
    ::sd_bus_flush_close_unref(bus);
    return hints;
}

}  // namespace

DisplayReading read_drm_displays(const fs::path& sysfs_root) {
    DisplayReading reading;
    std::error_code ec;
    fs::directory_iterator it(sysfs_root / "class/drm", ec);
    if (ec)
        return reading;
    std::size_t on = 0;
    std::size_t off = 0;
    std::size_t attached = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        // Connectors are named card<N>-<connector>; card<N> itself is the device.
        if (!name.starts_with("card") || name.find('-') == std::string::npos)
            continue;
        if (attribute(it->path() / "status") != "connected" || attribute(it->path() / "enabled") != "enabled")
            continue;
        ++attached;
        // A connector whose dpms is unreadable or has another value still counts as attached, but
        // as neither on nor off.
        const auto dpms = attribute(it->path() / "dpms");
        if (dpms == "On")
            ++on;
        else if (dpms == "Off")
            ++off;
    }
    reading.attached = attached > 0;
    // One lit display is enough for "on", while "off" needs all attached ones to say so. With two
    // attached, one "Off" and one unreadable, the answer stays undetermined.
    if (on > 0)
        reading.on = true;
    else if (attached > 0 && off == attached)
        reading.on = false;
    return reading;
}

PresenceSnapshot presence_snapshot(const PresenceObservation& o) {
    PresenceSnapshot s;
    // Without the agent's own user nothing can be judged.
    if (!o.own_uid)
        return s;
    // The agent's user now, its user at start-up and the session's user must all agree. With 1000,
    // 1000 and 1001 this is false, and it is also false, not unknown, when there is no session.
    const bool user_match = o.session_id && o.session_uid && *o.session_uid == *o.own_uid &&
                            *o.own_uid == o.expected_uid;
    s.user_match = user_match;
    if (o.state) {
        // A state other than "active" gives false, as does a foreign user. In the seat check that
        // follows, an unread active session differs from the session's id and so also counts as
        // not in front.
        s.session_active = *o.state == "active" && user_match;
        // A session at a seat that is not the seat's active one is not in front of anyone.
        if (o.remote == false && o.seat && o.seat_active_session != o.session_id)
            s.session_active = false;
    }
    // Left unknown unless both facts are known. A remote session that is not active gives false,
    // so the display rule further down does not apply to it.
    if (o.remote && s.session_active)
        s.remote_session = *o.remote && *s.session_active;
    s.locked = o.locked_hint;
    s.display_on = o.displays.on;
    // The screen locker is the only screen saver logind tells of.
    if (o.locked_hint)
        s.screen_saver = false;
    if (user_match && o.idle_hint) {
        if (!*o.idle_hint) {
            s.idle_seconds = 0;
        } else if (o.idle_since_us) {
            // Unsigned subtraction would wrap if the idle start lay after the reading, as it can
            // when the clock is set back, so that case gives 0. Otherwise the result is whole
            // seconds: 10,500,000 less 4,000,000 gives 6.
            const auto now_us = static_cast<std::uint64_t>(o.now_us < 0 ? 0 : o.now_us);
            s.idle_seconds = now_us > *o.idle_since_us ? (now_us - *o.idle_since_us) / 1'000'000 : 0;
        }
    }
    s.display_attached = o.displays.attached;
    // Needs display_on and remote_session set above. It fills in only an undetermined display; one
    // read as off stays off.
    if (s.remote_session == true && !s.display_on)
        s.display_on = true;
    s.hello_supported = o.hello_supported;
    return s;
}

PresenceObservation observe_presence(const std::optional<std::string>& session_id, uid_t expected_uid,
                                     const fs::path& sysfs_root) {
    PresenceObservation o;
    o.expected_uid = expected_uid;
    o.own_uid = ::getuid();
    // Wall-clock time, because it is later subtracted from logind's idle start, which is realtime
    // too.
    o.now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    o.displays = read_drm_displays(sysfs_root);
    uid_t session_uid = 0;
    // The users, the time and the displays are already filled in here, so an observation without a
    // session still carries them.
    if (!session_id || session_id->empty() || ::sd_session_get_uid(session_id->c_str(), &session_uid) < 0)
        return o;  // no session, or one logind does not know
    o.session_id = *session_id;
    o.session_uid = session_uid;
    o.state = session_text(::sd_session_get_state, *session_id);
    o.seat = session_text(::sd_session_get_seat, *session_id);
    if (o.seat) {
        FreeObservedString active;
        if (::sd_seat_get_active(o.seat->c_str(), &active.text, nullptr) >= 0 && active.text)
            o.seat_active_session = std::string(active.text);
    }
    // A negative result is an error and leaves the fact unread instead of passing for "local".
    if (const int remote = ::sd_session_is_remote(session_id->c_str()); remote >= 0)
        o.remote = remote > 0;
    const BusHints hints = read_bus_hints(*session_id);
    o.locked_hint = hints.locked;
    o.idle_hint = hints.idle;
    o.idle_since_us = hints.idle_since_us;
    return o;
}

}  // namespace ct::platform::os
