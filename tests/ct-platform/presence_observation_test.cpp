// The Linux readings behind presence: DRM connectors in a sysfs tree written by the test,
// the snapshot built from fed logind facts, and a session logind does not know.
#include "ct-platform/os/presence_observation.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/staged_root.hpp"

namespace ct::platform::os {
namespace {

namespace fs = std::filesystem;

// The values are written as they stand into files of the same names in the connector's folder.
struct Connector {
    const char* name;
    const char* status;
    const char* enabled;
    const char* dpms;  // nullptr: no such file
};

// Keeps "off" apart from "?", which means that the power state could not be determined.
std::string reading_text(const DisplayReading& r) {
    return std::string(r.attached ? "attached" : "none") + " " + (r.on ? (*r.on ? "on" : "off") : "?");
}

TEST(PresenceReadings, DrmConnectors) {
    struct Case {
        const char* name;
        std::vector<Connector> connectors;
        const char* expected;
    };
    // A connector counts only if it is both connected and enabled, whatever its dpms says. One lit
    // screen is enough: Off on HDMI and On on eDP give "attached on". Without a dpms file the
    // display is attached but its state unknown. The bare "card0" is ignored although its files
    // look like those of a lit screen.
    const std::vector<Case> cases = {
        {"one screen on", {{"card0-HDMI-A-1", "connected", "enabled", "On"}}, "attached on"},
        {"one screen off", {{"card0-HDMI-A-1", "connected", "enabled", "Off"}}, "attached off"},
        {"one on, one off",
         {{"card0-HDMI-A-1", "connected", "enabled", "Off"}, {"card0-eDP-1", "connected", "enabled", "On"}},
         "attached on"},
        {"dpms unreadable", {{"card0-eDP-1", "connected", "enabled", nullptr}}, "attached ?"},
        {"disconnected", {{"card0-HDMI-A-1", "disconnected", "disabled", "Off"}}, "none ?"},
        {"connected but disabled", {{"card0-HDMI-A-1", "connected", "disabled", "On"}}, "none ?"},
        {"the card itself is no connector", {{"card0", "connected", "enabled", "On"}}, "none ?"},
        {"empty folder", {}, "none ?"},
    };
    for (const Case& c : cases) {
        test::TempDir sys("ct-presence-sys");
        fs::create_directories(sys.path() / "class/drm");
        for (const Connector& k : c.connectors) {
            const fs::path dir = sys.path() / "class/drm" / k.name;
            fs::create_directories(dir);
            std::ofstream(dir / "status") << k.status << "\n";
            std::ofstream(dir / "enabled") << k.enabled << "\n";
            if (k.dpms)
                std::ofstream(dir / "dpms") << k.dpms << "\n";
        }
        EXPECT_EQ(reading_text(read_drm_displays(sys.path())), c.expected) << c.name;
    }
    test::TempDir empty("ct-presence-sys");
    // Here even class/drm is missing, and that reads like a folder without connectors, not as an
    // error.
    EXPECT_EQ(reading_text(read_drm_displays(empty.path())), "none ?");
}

// A local graphical session in front of the owner, as logind would tell it.
PresenceObservation at_seat() {
    // The starting point that gives "present"; each case below alters a copy, so its expected text
    // shows the effect of that change alone.
    PresenceObservation o;
    o.session_id = "3";
    // All three uids have to agree. If own and session uid both become 1001 while 1000 is
    // expected, the user no longer matches.
    o.expected_uid = 1000;
    o.session_uid = 1000;
    o.own_uid = 1000;
    o.state = std::string("active");
    o.seat = std::string("seat0");
    // Equal to the session id above; another id, or none, makes the session count as not active
    // even though its state is "active".
    o.seat_active_session = std::string("3");
    o.remote = false;
    o.locked_hint = false;
    o.idle_hint = false;
    // Microseconds, as is the idle start, so an idle time is the difference divided by a million.
    o.now_us = 1'800'000'000'000'000;
    o.displays = DisplayReading{true, true};
    o.hello_supported = true;
    return o;
}

std::string flag(const std::optional<bool>& f) { return f ? (*f ? "1" : "0") : "?"; }

// user active locked saver attached on remote idle → state
std::string snapshot_text(const PresenceObservation& o) {
    // The screen saver is a value of its own: a locked session gives 1 then 0, but an unreadable
    // lock hint leaves both unknown.
    const PresenceSnapshot s = presence_snapshot(o);
    return flag(s.user_match) + flag(s.session_active) + flag(s.locked) + flag(s.screen_saver) +
           flag(s.display_attached) + flag(s.display_on) + flag(s.remote_session) + " " +
           (s.idle_seconds ? std::to_string(*s.idle_seconds) : "?") + " " +
           std::string(presence_text(computed_presence(s)));
}

TEST(PresenceReadings, SnapshotOfLogindFacts) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*change)(PresenceObservation&);
        const char* expected;
    };
    // Idle time is cut to whole seconds and becomes "idle" at 120: 120,500,000 microseconds give
    // 120, while 119,999,999 give 119 and still count as present. A start in the future gives 0.
    // Facts that cannot be read lead to away, not to present. A missing display makes a local
    // session away but not a remote one, whose display counts as on. Without Hello support the
    // printed facts equal those at the seat, and only the result changes.
    const std::vector<Case> cases = {
        {"at the seat", [](PresenceObservation&) {}, "1100110 0 present"},
        {"online, not active", [](PresenceObservation& o) { o.state = "online"; }, "1000110 0 away"},
        {"not the seat's active session", [](PresenceObservation& o) { o.seat_active_session = std::string("7"); },
         "1000110 0 away"},
        {"seat's active session unreadable", [](PresenceObservation& o) { o.seat_active_session.reset(); },
         "1000110 0 away"},
        {"remote, display undetermined",
         [](PresenceObservation& o) { o.remote = true; o.seat.reset(); o.displays = DisplayReading{false, std::nullopt}; },
         "1100011 0 present"},
        {"remote flag unreadable", [](PresenceObservation& o) { o.remote.reset(); }, "110011? 0 away"},
        {"no display on a local seat", [](PresenceObservation& o) { o.displays = DisplayReading{false, std::nullopt}; },
         "11000?0 0 away"},
        {"display off", [](PresenceObservation& o) { o.displays.on = false; }, "1100100 0 away"},
        {"locked", [](PresenceObservation& o) { o.locked_hint = true; }, "1110110 0 away"},
        {"lock hint unreadable", [](PresenceObservation& o) { o.locked_hint.reset(); }, "11??110 0 away"},
        {"idle 120 s",
         [](PresenceObservation& o) { o.idle_hint = true; o.idle_since_us = static_cast<std::uint64_t>(o.now_us) - 120'500'000; },
         "1100110 120 idle"},
        {"idle 119 s",
         [](PresenceObservation& o) { o.idle_hint = true; o.idle_since_us = static_cast<std::uint64_t>(o.now_us) - 119'999'999; },
         "1100110 119 present"},
        {"idle since the future",
         [](PresenceObservation& o) { o.idle_hint = true; o.idle_since_us = static_cast<std::uint64_t>(o.now_us) + 5'000'000; },
         "1100110 0 present"},
        {"idle without a start", [](PresenceObservation& o) { o.idle_hint = true; }, "1100110 ? away"},
        {"idle hint unreadable", [](PresenceObservation& o) { o.idle_hint.reset(); }, "1100110 ? away"},
        {"another user's session", [](PresenceObservation& o) { o.session_uid = 1001; }, "0000110 ? away"},
        {"user changed since start", [](PresenceObservation& o) { o.own_uid = 1001; o.session_uid = 1001; },
         "0000110 ? away"},
        {"no session", [](PresenceObservation& o) { o = PresenceObservation{}; o.own_uid = 0; }, "0???0?? ? away"},
        {"own user unreadable", [](PresenceObservation& o) { o.own_uid.reset(); }, "??????? ? away"},
        {"Hello unsupported", [](PresenceObservation& o) { o.hello_supported = false; }, "1100110 0 away"},
    };
    for (const Case& c : cases) {
        // A fresh copy each time, so no change carries over to the next case.
        PresenceObservation o = at_seat();
        c.change(o);
        EXPECT_EQ(snapshot_text(o), c.expected) << c.name;
    }
}

TEST(PresenceReadings, NoSessionOrAnUnknownOneIsAway) {
    test::TempDir sys("ct-presence-sys");
    // No id at all, and an id that logind is not expected to know.
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("c999999")}) {
        PresenceObservation o = observe_presence(id, ::getuid(), sys.path());
        EXPECT_FALSE(o.session_id);
        // Set so that missing Hello support cannot be what makes the result away.
        o.hello_supported = true;
        const PresenceSnapshot s = presence_snapshot(o);
        // The match has to be a definite false; an unknown value would not compare equal.
        EXPECT_EQ(s.user_match, false);
        EXPECT_EQ(computed_presence(s), Presence::away);
    }
}

}  // namespace
}  // namespace ct::platform::os
