// Presence from fed snapshots: the state a snapshot stands for, the 5-second smoothing, the
// clock going back, and when the reporter sends, with a sender that records the lines it
// was given and answers as told; then the running side: the bounded Hello check, one update
// against a scripted helper on a real socket, and a whole step of a tracker built over this
// process's readings.
#include "ct-platform/presence.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ct-base/time.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-platform/presence_report.hpp"
#include "support/scripted_server.hpp"

namespace ct::platform {
namespace {

constexpr std::int64_t kStart = 1'800'000'000;

// A console session in use: everything needed for present, with the given idle time.
PresenceSnapshot at_console(std::uint64_t idle = 3) {
    PresenceSnapshot s;
    s.idle_seconds = idle;
    s.user_match = s.session_active = s.display_attached = s.display_on = s.hello_supported = true;
    s.locked = s.screen_saver = s.remote_session = false;
    return s;
}

TEST(Presence, StateOfASnapshot) {
    struct Case {
        const char* name;
        PresenceSnapshot snapshot;
        Presence expected;
    };
    const auto with = [](auto change) {
        PresenceSnapshot s = at_console();
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"in use", at_console(), Presence::present},
        {"idle 119 s", at_console(119), Presence::present},
        {"idle 120 s", at_console(120), Presence::idle},
        {"locked", with([](auto& s) { s.locked = true; }), Presence::away},
        {"lock unknown", with([](auto& s) { s.locked.reset(); }), Presence::away},
        {"screen saver unknown", with([](auto& s) { s.screen_saver.reset(); }), Presence::away},
        {"session not active", with([](auto& s) { s.session_active = false; }), Presence::away},
        {"another user", with([](auto& s) { s.user_match = false; }), Presence::away},
        {"Hello unsupported", with([](auto& s) { s.hello_supported = false; }), Presence::away},
        {"Hello check unfinished", with([](auto& s) { s.hello_supported.reset(); }), Presence::away},
        {"no idle time", with([](auto& s) { s.idle_seconds.reset(); }), Presence::away},
        {"no display on a local seat", with([](auto& s) { s.display_attached = false; }), Presence::away},
        {"display off", with([](auto& s) { s.display_on = false; }), Presence::away},
        {"display state unknown", with([](auto& s) { s.display_on.reset(); }), Presence::away},
        {"remote without display",
         with([](auto& s) { s.remote_session = true; s.display_attached = false; s.display_on = true; }),
         Presence::present},
        {"remote without display, idle",
         with([](auto& s) { s.remote_session = true; s.display_attached = false; s.idle_seconds = 600; }),
         Presence::idle},
        {"remote unknown", with([](auto& s) { s.remote_session.reset(); }), Presence::away},
        {"nothing read", PresenceSnapshot{}, Presence::away},
    };
    for (const Case& c : cases)
        EXPECT_EQ(presence_text(computed_presence(c.snapshot)), presence_text(c.expected)) << c.name;
}

// A reporter over a fed snapshot and a recording sender, stepped at chosen times.
struct Reporter {
    PresenceSnapshot snapshot;
    PresenceTracker tracker{[this] { return snapshot; }, kStart};
    PresenceReportState state{.device_id = "dev1"};
    bool helper_accepts = true;
    std::vector<std::string> lines;

    // The line sent at `now`, or "" when nothing was sent.
    std::string step(std::int64_t now) {
        std::string sent;
        const auto result = report_presence(state, tracker,
                                            [&](const PresenceUpdate& update) -> base::Status {
                                                sent = presence_update_line(update);
                                                lines.push_back(sent);
                                                if (!helper_accepts)
                                                    return base::Error::other("presence update unavailable");
                                                return {};
                                            },
                                            now);
        EXPECT_EQ(result.ok(), helper_accepts || sent.empty());
        return sent;
    }
};

std::string line(const char* state, std::int64_t since, std::int64_t sent_at) {
    return R"({"op":"remote.presence.update","params":{"device_id":"dev1","sent_at":)" + std::to_string(sent_at) +
           R"(,"since":)" + std::to_string(since) + R"(,"state":")" + state + "\"}}\n";
}

TEST(Presence, SmoothingAndReporting) {
    Reporter r;
    r.snapshot = at_console();
    // A new reporter starts away and says so at once.
    EXPECT_EQ(r.step(kStart), line("away", kStart, kStart));
    // Present for under 5 s changes nothing; at 5 s it takes over from its first sighting.
    for (std::int64_t t = kStart + 1; t < kStart + 5; ++t)
        EXPECT_EQ(r.step(t), "") << t;
    EXPECT_EQ(r.step(kStart + 5), line("present", kStart, kStart + 5));
    // Unchanged: repeated once the last accepted update is 60 s old.
    EXPECT_EQ(r.step(kStart + 64), "");
    EXPECT_EQ(r.step(kStart + 65), line("present", kStart, kStart + 65));
    // A lock that lasts under 5 s sends nothing.
    r.snapshot.locked = true;
    for (std::int64_t t = kStart + 67; t <= kStart + 70; ++t)
        EXPECT_EQ(r.step(t), "") << t;
    r.snapshot.locked = false;
    EXPECT_EQ(r.step(kStart + 71), "");
    // A real lock: away 5 s after it was first seen.
    r.snapshot.locked = true;
    EXPECT_EQ(r.step(kStart + 80), "");
    EXPECT_EQ(r.step(kStart + 84), "");
    EXPECT_EQ(r.step(kStart + 85), line("away", kStart + 80, kStart + 85));
    // Unlocked with input: present again since the first evaluation that saw it.
    r.snapshot.locked = false;
    EXPECT_EQ(r.step(kStart + 90), "");
    EXPECT_EQ(r.step(kStart + 95), line("present", kStart + 90, kStart + 95));
    // A helper that refuses gets the same update at the next step.
    r.helper_accepts = false;
    r.snapshot.idle_seconds = 120;
    EXPECT_EQ(r.step(kStart + 100), "");
    EXPECT_EQ(r.step(kStart + 105), line("idle", kStart + 100, kStart + 105));
    EXPECT_EQ(r.step(kStart + 106), line("idle", kStart + 100, kStart + 106));
    r.helper_accepts = true;
    EXPECT_EQ(r.step(kStart + 107), line("idle", kStart + 100, kStart + 107));
    EXPECT_EQ(r.step(kStart + 108), "");
    // The clock set back: away since the new time, sent at once.
    EXPECT_EQ(r.step(kStart + 50), line("away", kStart + 50, kStart + 50));
    EXPECT_EQ(r.step(kStart + 51), "");
}

TEST(Presence, HelloCheckWithinItsLimit) {
    EXPECT_EQ(presence_hello_supported([] { return true; }), true);
    EXPECT_EQ(presence_hello_supported([] { return false; }), false);
    EXPECT_EQ(presence_hello_supported({}), std::nullopt);
    // A check that has not answered by the limit is undetermined; it goes on on its own and
    // is waited for again rather than started twice.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    PresenceHelloCheck slow([release, started] {
        ++*started;
        while (!*release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
    EXPECT_EQ(slow(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_EQ(slow(std::chrono::milliseconds(50)), std::nullopt);
    *release = true;
    EXPECT_EQ(slow(std::chrono::milliseconds(2000)), true);
    EXPECT_EQ(*started, 1);
    EXPECT_EQ(slow(std::chrono::milliseconds(2000)), true);
    EXPECT_EQ(*started, 2);
}

TEST(Presence, OneUpdateAgainstAHelperThatAnswersAsScripted) {
    using ct::test::ScriptedServer;
    struct Case {
        const char* name;
        std::string reply;
        ScriptedServer::After after;
        const char* failure;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"accepted", "{\"ok\":true}\nmore", ScriptedServer::After::close, nullptr},
        {"refused", R"({"error":{"code":"invalid_presence_hint","message":"x"},"ok":false})" "\n",
         ScriptedServer::After::close, "presence update unavailable"},
        {"ok not a boolean", "{\"ok\":\"true\"}\n", ScriptedServer::After::close, "presence update unavailable"},
        {"not an object", "[true]\n", ScriptedServer::After::close, "presence update unavailable"},
        {"no answer in time", "", ScriptedServer::After::stay_silent, "presence update timed out"},
        {"closed mid-line", "{\"ok\":tr", ScriptedServer::After::close, "unexpected_eof"},
    };
    const PresenceUpdate update{"dev1", Presence::idle, kStart - 7, kStart};
    for (const Case& c : cases) {
        ScriptedServer server(c.reply, c.after);
        const PipeConnector connect = server.connector();
        const base::Status sent =
            async::detail::run_on_own_runtime(send_presence_update(update, connect, std::chrono::milliseconds(200)));
        if (!c.failure) {
            EXPECT_TRUE(sent.ok()) << c.name << ": " << sent.error().message;
        } else {
            ASSERT_FALSE(sent.ok()) << c.name;
            EXPECT_EQ(sent.error().code.value_or(sent.error().message), c.failure) << c.name;
        }
        EXPECT_EQ(server.received(), line("idle", kStart - 7, kStart)) << c.name;
    }
    // Nothing serves the socket: the connection's own failure.
    const PipeConnector nowhere = ct::test::unverified_connector("/nonexistent/ct-helper");
    EXPECT_FALSE(async::detail::run_on_own_runtime(send_presence_update(update, nowhere)).ok());
}

TEST(Presence, AStepOfATrackerOverThisProcessReadings) {
    // No logind session here: every step is away, since the tracker's creation.
    const std::int64_t created = base::unix_now_secs();
    auto tracker = create_presence_tracker(
        PresenceSources{std::nullopt, ::getuid(), [] { return true; }, "/nonexistent-sysfs"}, created);
    PresenceReportState state{.device_id = "dev1"};

    ct::test::ScriptedServer refusing("{\"ok\":false}\n");
    state = presence_step(*tracker, state, refusing.connector());
    EXPECT_FALSE(state.sent) << "a refused update is sent again at the next step";
    EXPECT_EQ(refusing.lines().size(), 1u);

    ct::test::ScriptedServer accepting("{\"ok\":true}\n");
    state = presence_step(*tracker, state, accepting.connector());
    ASSERT_TRUE(state.sent);
    EXPECT_EQ(state.last_state, Presence::away);
    EXPECT_EQ(state.last_since, created);
    EXPECT_GE(state.last_sent_at, created);
    EXPECT_EQ(accepting.received(), line("away", created, state.last_sent_at));

    // Accepted a moment ago and unchanged: no connection at all.
    ct::test::ScriptedServer unused("{\"ok\":true}\n");
    const PresenceReportState again = presence_step(*tracker, state, unused.connector());
    EXPECT_EQ(again.last_sent_at, state.last_sent_at);
    EXPECT_EQ(unused.received(), "");
    EXPECT_FALSE(unused.connected());
}

}  // namespace
}  // namespace ct::platform
