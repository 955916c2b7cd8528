// The remote_settings control command through the router, over a socket pair, with the
// in-memory runtime installed.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-helper/router.hpp"
#include "support/in_memory_remote.hpp"
#include "support/key_signer.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::base::json::String;

// Unit is seconds: the expectations multiply it by 1000.0 because remember_until is in
// milliseconds. A fixed time lets deadlines be compared exactly: 8 hours from here is
// 1'800'000'000'000 + 28'800'000 = 1'800'028'800'000.
constexpr std::int64_t kSettingsNow = 1'800'000'000;

String remote_settings_text(std::string_view s) { return String(s.data(), s.size()); }

using ct::test::KeySigner;

// Picks what signs for the device. none leaves the signer pointer null, own shares the key object
// whose approval key can go into the device record, and stranger makes a fresh key that does not
// match that record.
enum class SignerKind { none, own, stranger };

// Builds a device record, installs a runtime around it, and sends commands through the real
// router. The installation is shared by the whole process, so two fixtures must not be alive at
// once; the tests give each its own scope or loop pass.
struct Fixture {
    std::shared_ptr<KeySigner> device_key = std::make_shared<KeySigner>();
    ct::test::TestRuntime test;
    explicit Fixture(bool strong_key = false, SignerKind signer = SignerKind::own,
                     const char* caps = R"(["execute","approve_strong"])") {
        Json device = ct::test::device_record_value("helper-device");
        device["caps"] = Json::parse(caps);
        // A null ak_s means the device has no strong key, and that is what lets a loosening change
        // go through without a confirmation.
        device["ak_s"] = strong_key ? device_key->approval_key() : Json(nullptr);
        std::shared_ptr<remote::RemoteSigner> chosen;
        if (signer == SignerKind::own)
            chosen = device_key;
        else if (signer == SignerKind::stranger)
            chosen = std::make_shared<KeySigner>();
        test = ct::test::make_test_runtime(kSettingsNow, device, chosen);
        // Clears whatever an earlier test left installed, so that the install below starts from
        // nothing.
        remote::reset_remote_for_tests();
        EXPECT_TRUE(remote::install_remote_runtime(remote::InstalledRemote{test.runtime, nullptr, nullptr, nullptr}));
    }
    // The destructor body runs before the members are destroyed, so the global installation is
    // dropped while the runtime and key still exist.
    ~Fixture() { remote::reset_remote_for_tests(); }

    // The reply line to {"op":"control","command":"remote_settings","request":request}.
    Json command(const Json& request, bool installed_cli = true,
                 remote::RemoteCaller kind = remote::RemoteCaller::cli) {
        int fds[2];
        // fds[0] becomes the router's end and fds[1] stays with the test as the client's end.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        asio::io_context context;
        LocalSocket socket(context);
        // The socket owns fds[0] from here on, which is why only fds[1] is closed by hand below.
        socket.assign(asio::local::stream_protocol(), fds[0]);
        RouterInput input;
        input.installed_cli = installed_cli;
        input.caller = remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 1234, kind};
        input.live_sessions = std::make_shared<std::atomic<std::uint64_t>>(0);
        input.agents = std::make_shared<ct::platform::AgentRegistry>();
        Json line = Json::object();
        line["op"] = "control";
        line["command"] = "remote_settings";
        line["request"] = request;
        const std::string bytes = ct::base::json::to_std(ct::base::json::write_compact(line)) + "\n";
        // The request is written before the router runs. One short line fits in the socket buffer,
        // so a single thread can write, run the context and then read without blocking.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Nothing runs until context.run(). detached discards the coroutine's outcome, so a
        // failure in there shows up only through the reply.
        asio::co_spawn(context, route_elevated_connection(std::move(socket), std::move(input)), asio::detached);
        context.run();
        std::string reply;
        char buf[4096];
        // Reads until end of file, which comes only once the router's end is closed. If that end
        // stayed open, this blocking read would hang the test.
        for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
        ::close(fds[1]);
        // A non-fatal check, so the parse below still runs. The parse accepts the trailing newline
        // but throws on an empty reply or on a second JSON value.
        EXPECT_TRUE(reply.ends_with("\n"));
        return Json::parse(reply);
    }
    // Without this overload a literal such as "{}" would convert to a JSON string instead of being
    // parsed into an object.
    Json command(const char* request) { return command(Json::parse(request)); }
    // Writes straight to the store, so setting up a test adds no audit entry and asks for no
    // confirmation.
    void mode(const char* text_mode) { test.store->settings["mode"] = remote_settings_text(text_mode); }
};

// Replies are compared as whole objects, so all three keys must be present; an absent deadline is
// an explicit null.
Json settings(const char* mode, double hours, std::optional<double> until) {
    Json out = Json::object();
    out["grant_mode"] = remote_settings_text(mode);
    out["remember_hours"] = hours;
    out["remember_until"] = until ? Json(*until) : Json(nullptr);
    return out;
}

Json ok(const Json& result) {
    Json out = Json::object();
    out["ok"] = true;
    out["result"] = result;
    return out;
}

Json failure(const char* code) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = code;
    return out;
}

// Two different refusals: a caller that is not the installed command line gets the router's text,
// while an installed one of the wrong kind gets the code "forbidden". Neither may touch the stored
// mode or the audit list.
TEST(RemoteSettings, OnlyTheInstalledCommandLineMayAsk) {
    Fixture f;
    f.mode("per_use");
    Json denied = Json::object();
    denied["error"] = "control operation denied";
    denied["ok"] = false;
    EXPECT_EQ(f.command(Json::parse(R"({"grant_mode":"remember"})"), false), denied);
    for (const remote::RemoteCaller kind : {remote::RemoteCaller::mcp, remote::RemoteCaller::hook,
                                            remote::RemoteCaller::agent, remote::RemoteCaller::relay})
        EXPECT_EQ(f.command(Json::parse(R"({"grant_mode":"remember"})"), true, kind), failure("forbidden"));
    EXPECT_EQ(f.test.store->settings.at("mode"), "per_use");
    EXPECT_TRUE(f.test.store->audit.empty());
}

TEST(RemoteSettings, CurrentSettingsFromTheOlderModeText) {
    struct Case {
        const char* mode;
        Json reply;
    };
    // The hours come from the text after "remember:", and the deadline is counted from the fixed
    // time. Zero hours means no end, reported as 9007199254740991 (2^53 - 1), the top of the range
    // in which a double holds every integer exactly. Other modes report 8 hours and a null
    // deadline.
    const Case cases[] = {
        {"remember:8h", ok(settings("remember", 8, kSettingsNow * 1000.0 + 28'800'000))},
        {"remember:0h", ok(settings("remember", 0, 9007199254740991.0))},
        {"per_session", ok(settings("per_session", 8, std::nullopt))},
        {"per_use", ok(settings("per_use", 8, std::nullopt))},
        // Names of the owner's settings file that no stored mode text is.
        {"all", failure("invalid_settings")},
        {"remember", failure("invalid_settings")},
        {"Per_use", failure("invalid_settings")},
        {"remember:9000h", failure("invalid_settings")},
        {"remember:nanh", failure("invalid_settings")},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.mode(c.mode);
        EXPECT_EQ(f.command("{}"), c.reply) << c.mode;
    }
    Fixture none;
    // With no stored mode at all the reply falls back to per_credential, unlike an unreadable
    // mode, which is an error.
    EXPECT_EQ(none.command("{}"), ok(settings("per_credential", 8, std::nullopt)));
}

TEST(RemoteSettings, CompareAndSwapForgetAndNarrowing) {
    Fixture f(true);  // narrowing never asks, even with a strong key
    f.mode("remember:8h");
    const Json current = settings("remember", 8, kSettingsNow * 1000.0 + 28'800'000);

    Json stale = Json::object();
    // Differs from the current settings only in the deadline, which is 8 hours too early. That
    // alone must fail the comparison, even though mode and hours match.
    stale["expected"] = settings("remember", 8, kSettingsNow * 1000.0);
    stale["next"] = settings("remember", 4, std::nullopt);
    EXPECT_EQ(f.command(stale), failure("settings_changed"));
    EXPECT_EQ(f.command(R"({"next":{"grant_mode":"bogus"}})"), failure("invalid_json"));
    EXPECT_EQ(f.command(R"({"grant_mode":"Per_use"})"), failure("invalid_settings"));
    EXPECT_TRUE(f.test.store->audit.empty());

    Json narrower = Json::object();
    narrower["expected"] = current;
    // Four hours is 14'400'000 ms. The reply repeats this deadline, while the stored text keeps
    // only the hours, as "remember:4h".
    narrower["next"] = settings("remember", 4, kSettingsNow * 1000.0 + 14'400'000);
    EXPECT_EQ(f.command(narrower), ok(narrower["next"]));
    EXPECT_EQ(f.test.store->settings.at("mode"), "remember:4h");
    ASSERT_EQ(f.test.store->audit.size(), 1u);
    EXPECT_EQ(f.test.store->audit[0].op, "setting_changed");
    EXPECT_EQ(f.test.store->audit[0].fields.at("by"), "local");
    EXPECT_EQ(f.test.store->audit[0].fields.at("key"), "mode");

    // forget wins over the grant_mode sent beside it: the mode stays remember with 4 hours, and
    // only the deadline becomes null.
    EXPECT_EQ(f.command(R"({"forget":true,"grant_mode":"per_use"})"), ok(settings("remember", 4, std::nullopt)));
    EXPECT_TRUE(f.test.production->confirmations.empty());
    EXPECT_EQ(f.command(R"({"remember_hours":9000})"), failure("invalid_settings"));
}

// Each block uses a fresh fixture and varies one condition. Refused changes must leave the store
// without the new mode, and the length of confirmations shows whether the owner was asked.
TEST(RemoteSettings, LooseningNeedsTheOwnerAndTheDevicesStrongKey) {
    const Json raised = ok(settings("per_session", 8, std::nullopt));
    {
        Fixture f(false);  // no strong key: applied at once
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), raised);
        EXPECT_TRUE(f.test.production->confirmations.empty());
    }
    {
        Fixture f(true);
        // confirmation holds either the level the owner grants or, as further down, an error
        // string that comes back as the reply's code.
        f.test.production->confirmation = ct::core::ApprovalLevel::quick;  // below the strong key
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), failure("insufficient_level"));
        ASSERT_EQ(f.test.production->confirmations.size(), 1u);
        EXPECT_EQ(f.test.production->confirmations[0].first, "local_settings");
        // The owner is shown the complete resulting settings, including the 8 hours that the
        // request did not mention.
        EXPECT_EQ(f.test.production->confirmations[0].second.at("settings"),
                  settings("per_session", 8, std::nullopt));
        EXPECT_TRUE(f.test.store->settings.empty());
        EXPECT_TRUE(f.test.store->audit.empty());
        f.test.production->confirmation = std::string("agent_unavailable");
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), failure("agent_unavailable"));
        EXPECT_TRUE(f.test.store->settings.empty());
    }
    {
        Fixture f(true, SignerKind::none);
        // The device record names a strong key but there is no signer to use it, so the change is
        // refused.
        EXPECT_EQ(f.command(R"({"grant_mode":"remember","remember_hours":0})"), failure("key_unavailable"));
    }
    {
        // A strong key the device may not approve with is no key for this.
        Fixture f(true, SignerKind::own, R"(["execute","approve_quick"])");
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), failure("unsupported_authority"));
        EXPECT_TRUE(f.test.store->settings.empty());
    }
    {
        // The signature comes from a key other than the recorded one, so it fails verification
        // against the device's ak_s.
        Fixture f(true, SignerKind::stranger);
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), failure("invalid_signature"));
        EXPECT_TRUE(f.test.store->settings.empty());
    }
    {
        Fixture f(true);
        // Another writer takes the store lock while the owner confirms: it is free then.
        f.test.production->during_confirmation = [&] {
            // The lock must be obtainable here, which proves the command does not hold it while
            // waiting for the owner. The settings therefore have to be compared again afterwards.
            auto state = f.test.runtime->lock_remote_state();
            ASSERT_TRUE(state);
            f.test.store->settings["mode"] = "per_use";
        };
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), failure("settings_changed"));
        // The one entry is the other writer's per_use; the confirmed change did not overwrite it.
        EXPECT_EQ(f.test.store->settings.size(), 1u);
        EXPECT_TRUE(f.test.store->audit.empty());
    }
    {
        // These requests build on each other, each judged against the settings the previous one
        // left. The confirmation count goes 1, 2, 3 for the new mode, remember and 9 hours, stays
        // at 3 for 2 hours, reaches 4 for no end, and stays there.
        Fixture f(true);
        EXPECT_EQ(f.command(R"({"grant_mode":"per_session"})"), raised);
        EXPECT_EQ(f.test.store->settings.at("mode"), "per_session");
        EXPECT_EQ(f.test.production->confirmations.size(), 1u);
        // A longer remember window loosens too; a shorter one does not ask.
        EXPECT_EQ(f.command(R"({"grant_mode":"remember","remember_hours":8})"),
                  ok(settings("remember", 8, std::nullopt)));
        EXPECT_EQ(f.test.production->confirmations.size(), 2u);
        EXPECT_EQ(f.command(R"({"remember_hours":9})"), ok(settings("remember", 9, std::nullopt)));
        EXPECT_EQ(f.test.production->confirmations.size(), 3u);
        EXPECT_EQ(f.command(R"({"remember_hours":2})"), ok(settings("remember", 2, std::nullopt)));
        EXPECT_EQ(f.test.production->confirmations.size(), 3u);
        // No end to the window loosens it; from no end, nothing is looser.
        EXPECT_EQ(f.command(R"({"remember_hours":0})"), ok(settings("remember", 0, std::nullopt)));
        EXPECT_EQ(f.test.production->confirmations.size(), 4u);
        EXPECT_EQ(f.command(R"({"remember_hours":5})"), ok(settings("remember", 5, std::nullopt)));
        // Leaving remember keeps the stored 5 hours in the reply instead of returning to 8.
        EXPECT_EQ(f.command(R"({"grant_mode":"per_use"})"), ok(settings("per_use", 5, std::nullopt)));
        EXPECT_EQ(f.test.production->confirmations.size(), 4u);
    }
}

}  // namespace
}  // namespace ct::helper
