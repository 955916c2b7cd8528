#include "ct-relay-client/link/presence.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "session_fixture.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::test::StandInHelper;
using ct::test::TestRelay;
using test::SessionFixture;
using test::settles;
using ct::test::text_frame;
using Frame = TestRelay::PresenceFrame;
using Script = TestRelay::PresenceScript;

constexpr std::string_view kPing = R"({"t":"ping"})";


// The relay's record of the one presence connection, once that connection has ended.
TestRelay::PresenceRecord ended_connection(const SessionFixture& f) {
    EXPECT_TRUE(settles([&] {
        const auto all = f.relay.presence();
        return all.size() == 1 && all[0].ended;
    }));
    const auto all = f.relay.presence();
    return all.empty() ? TestRelay::PresenceRecord{} : all[0];
}

TEST(PresenceKeeper, ARelayAnsweringPingsKeepsTheSessionUntilItsLifetimeEnds) {
    for (const auto answer : {Script::PingAnswer::text_pong, Script::PingAnswer::control_pong}) {
        SessionFixture f;
        // A lifetime of 4 s: several ping periods, each long enough for a loaded machine to
        // carry a pong back well within the two periods of silence allowed (250 ms periods
        // were not, once, beside a full sanitizer test run and two builds).
        f.context->settings.ping_interval = 1s;
        f.relay.set_token_lifetime(64s);
        f.relay.script_presence(Script{.ping_answer = answer});
        EXPECT_EQ(f.run().outcome, "ok");
        const auto seen = ended_connection(f);
        EXPECT_FALSE(seen.texts.empty());
        for (const auto& message : seen.texts)
            EXPECT_EQ(message, kPing);
        EXPECT_EQ(seen.close_code, std::nullopt);  // the lifetime drops the socket
    }
}

TEST(PresenceKeeper, ASilentRelayEndsTheSessionAtTheSecondTick) {
    SessionFixture f;
    f.context->settings.ping_interval = 300ms;
    // A Ping of the relay is answered but is no sign of life from it.
    f.relay.script_presence(Script{.ping_answer = Script::PingAnswer::none, .at_once = {Frame{Frame::Kind::ping, "abc"}}});
    EXPECT_EQ(f.run().outcome, "relay_unreachable");
    const auto seen = ended_connection(f);
    EXPECT_EQ(seen.texts, std::vector<std::string>{std::string(kPing)});
    EXPECT_EQ(seen.pong_payloads, std::vector<std::string>{"abc"});
}

TEST(PresenceKeeper, APingIsAnsweredWithItsPayload) {
    SessionFixture f;
    f.relay.script_presence(Script{.at_once = {Frame{Frame::Kind::ping, "abc"}, Frame{Frame::Kind::ping, ""},
                                               text_frame(R"({"t":"PING"})")}});
    EXPECT_EQ(f.run().outcome, "relay_protocol_error");
    EXPECT_EQ(ended_connection(f).pong_payloads, (std::vector<std::string>{"abc", ""}));
}

TEST(PresenceKeeper, WhatEachMessageOfTheRelayDoes) {
    struct Case {
        std::string name;
        Script script;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"a text ping", Script{.at_once = {text_frame(std::string(kPing))}}, "relay_protocol_error"},
        {"binary data", Script{.at_once = {Frame{Frame::Kind::binary, R"({"t":"pong"})"}}}, "relay_protocol_error"},
        {"an envelope frame without its envelope", Script{.at_once = {text_frame(R"({"t":"envelope"})")}}, "relay_protocol_error"},
        {"a null envelope", Script{.at_once = {text_frame(R"({"t":"envelope","envelope":null})")}}, "relay_protocol_error"},
        {"another kind", Script{.at_once = {text_frame(R"({"t":"hello"})")}}, "relay_protocol_error"},
        {"a kind that is no text", Script{.at_once = {text_frame(R"({"t":1})")}}, "relay_protocol_error"},
        {"no JSON", Script{.at_once = {text_frame("ping")}}, "relay_protocol_error"},
        {"t twice", Script{.at_once = {text_frame(R"({"t":"pong","t":"ack"})")}}, "relay_protocol_error"},
        {"a close", Script{.close_at_once = true}, "relay_unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.relay.script_presence(c.script);
        EXPECT_EQ(f.run().outcome, c.outcome);
        EXPECT_TRUE(f.delivered().empty());
    }
}

TEST(PresenceKeeper, AcknowledgementsPairingsAndCancellationsChangeNothing) {
    SessionFixture f;
    f.context->settings.ping_interval = 250ms;
    f.relay.set_token_lifetime(61s);
    f.relay.script_presence(Script{.at_once = {
                                       text_frame(R"({"id":"x","t":"ack","extra":{"deep":[1,2]}})"),
                                       text_frame(R"({"t":"approval_cancel","id":"y"})"),
                                       text_frame(R"({"t":"pair_accept"})"),
                                       text_frame(R"({"t":"pong","more":true})"),
                                   }});
    EXPECT_EQ(f.run().outcome, "ok");
    EXPECT_TRUE(f.delivered().empty());
    for (const auto& request : f.relay.requests())
        EXPECT_NE(request.target, "/v1/messages/ack");
}

TEST(PresenceKeeper, TheNinthEnvelopeWaitingForTheHelperEndsTheSession) {
    for (const std::size_t frames : {std::size_t{9}, std::size_t{8}}) {
        SCOPED_TRACE(frames);
        SessionFixture f;
        // The initial pull holds one envelope, which the helper keeps waiting.
        ASSERT_TRUE(f.relay.push_envelope(f.device_id, test::test_envelope("pulled", f.device_id, "approval_request")).ok());
        f.on_inbound = [](const SessionFixture::Request&) { return StandInHelper::silence(); };
        Script script;
        for (std::size_t i = 0; i < frames; ++i)
            script.at_once.push_back(
                text_frame(R"({"t":"envelope","envelope":)" + test::test_envelope("e" + std::to_string(i), f.device_id) + "}"));
        f.relay.script_presence(script);
        // Eight fit, so that session waits for the helper until the call's deadline. The ninth
        // may come before the pulled envelope has even reached the helper.
        EXPECT_EQ(f.run().outcome, frames == 9 ? "relay_unreachable" : "helper_unavailable");
        ASSERT_LE(f.delivered().size(), 1u);
        if (frames == 8) {
            ASSERT_EQ(f.delivered().size(), 1u);
        }
        if (!f.delivered().empty()) {
            EXPECT_NE(f.delivered()[0].find("pulled"), std::string::npos);
        }
        for (const auto& request : f.relay.requests())
            EXPECT_NE(request.target, "/v1/messages/ack");
    }
}

TEST(PresenceKeeper, ShutdownSendsACloseFrameAndEndsWithSuccess) {
    SessionFixture f;
    ShutdownFlag shutdown;
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    ASSERT_TRUE(settles([&] { return f.context->status->snapshot().connected; }));
    shutdown.set();
    const auto ended = run.get();
    EXPECT_EQ(ended.outcome, "ok");
    EXPECT_TRUE(ended.connected);
    // A Close frame without a status code.
    EXPECT_EQ(ended_connection(f).close_code, std::optional<int>(0));
}

}  // namespace
}  // namespace ct::relay_client
