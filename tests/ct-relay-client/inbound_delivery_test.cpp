#include "ct-relay-client/link/inbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capturing_reporter.hpp"
#include "session_fixture.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::test::StandInHelper;
using ct::test::TestRelay;
using test::SessionFixture;
using test::SessionProbe;
using test::settles;
using test::test_envelope;

// Entries are compared as whole texts, so if the sign-in changes, its new steps appear in the
// event lists of the tests until this list is updated.
const std::vector<std::string> kSignedIn = {"helper remote.relay.identity", "relay POST /v1/auth/challenge",
                                            "helper remote.sign_identity", "relay POST /v1/auth/verify",
                                            "relay GET /v1/presence"};

// Drops the sign-in entries wherever they stand and keeps the order of the rest, which the tests
// compare. Repeated sign-ins would vanish as well. The list is taken by value so that its strings
// can be moved out.
std::vector<std::string> after_sign_in(std::vector<std::string> events) {
    std::vector<std::string> out;
    for (auto& e : events)
        if (std::find(kSignedIn.begin(), kSignedIn.end(), e) == kSignedIn.end())
            out.push_back(std::move(e));
    return out;
}

// Lists acknowledgements in the order the relay received them, whatever it answered, so one that
// the relay turned down is included.
std::vector<std::string> ack_bodies(const SessionFixture& f) {
    std::vector<std::string> out;
    for (const auto& request : f.relay.requests())
        if (request.target == "/v1/messages/ack")
            out.push_back(request.body);
    return out;
}

TEST(InboundDelivery, AnEmptyPullSetsTheFlagAtOnce) {
    SessionFixture f;
    // The probe holds the session's drain until the initial pull has been dealt with and keeps the
    // events seen by then. The session then ends without a shutdown flag.
    SessionProbe probe{.wait_for_pull = true, .fixture = &f};
    EXPECT_EQ(f.run(probe.drain()).outcome, "ok");
    EXPECT_EQ(after_sign_in(probe.events_at_pull), std::vector<std::string>{"relay GET /v1/approvals"});
    // A copy of the list, held in a variable so that the iterator found in it stays valid for the
    // checks below.
    const auto requests = f.relay.requests();
    const auto pull = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.target.starts_with("/v1/approvals"); });
    ASSERT_NE(pull, requests.end());
    EXPECT_EQ(pull->method, "GET");
    // The event list shows this request without its query, so the state filter has to be checked
    // here.
    EXPECT_EQ(pull->target, "/v1/approvals?state=waiting");
    bool authorized = false;
    for (const auto& [name, value] : pull->headers)
        authorized = authorized || (name == "Authorization" && value.starts_with("Device "));
    EXPECT_TRUE(authorized);
}

TEST(InboundDelivery, APullAnswered404EndsTheSession) {
    SessionFixture f;
    // The script is keyed by method and path, without the query string that the request carries.
    f.relay.script("GET /v1/approvals", TestRelay::Script{.status = 404});
    SessionProbe probe{.wait_for_pull = true, .fixture = &f};
    EXPECT_EQ(f.run(probe.drain()).outcome, "relay_http_404");
    EXPECT_TRUE(f.delivered().empty());
}

TEST(InboundDelivery, PulledEnvelopesGoToTheHelperAndAreAcknowledgedOneByOne) {
    SessionFixture f;
    // Filed before the session starts, so the envelopes are waiting when the pull asks for them.
    for (const char* id : {"a1", "a2", "a3"})
        ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope(id, f.device_id, "approval_request")).ok());
    SessionProbe probe{.wait_for_pull = true, .fixture = &f};
    EXPECT_EQ(f.run(probe.drain()).outcome, "ok");
    // One pull brings all three, and then deliveries and acknowledgements strictly alternate. As
    // the list was taken when the pull counted as done, that point comes after the last
    // acknowledgement, not after the fetch.
    EXPECT_EQ(after_sign_in(probe.events_at_pull),
              (std::vector<std::string>{"relay GET /v1/approvals", "helper remote.relay.inbound",
                                        "relay POST /v1/messages/ack", "helper remote.relay.inbound",
                                        "relay POST /v1/messages/ack", "helper remote.relay.inbound",
                                        "relay POST /v1/messages/ack"}));
    EXPECT_EQ(ack_bodies(f), (std::vector<std::string>{R"({"ids":["a1"],"type":"approval_request"})",
                                                       R"({"ids":["a2"],"type":"approval_request"})",
                                                       R"({"ids":["a3"],"type":"approval_request"})"}));
    // The helper was given each envelope as the relay held it.
    std::vector<std::string> expected;
    // Parsing and dumping gives the same key order and spacing on both sides, so the comparison is
    // about content and not layout.
    for (const char* id : {"a1", "a2", "a3"})
        expected.push_back(nlohmann::json::parse(test_envelope(id, f.device_id, "approval_request")).dump());
    EXPECT_EQ(f.delivered(), expected);
}

TEST(InboundDelivery, AFailedDeliveryEndsTheBatchWithoutItsAcknowledgement) {
    struct Case {
        std::string name;
        std::function<StandInHelper::Answer(const SessionFixture::Request&)> answer;
        std::string outcome;
    };
    // The three ways a delivery can fail: an answer that says no, a connection closed without an
    // answer, and no answer before the deadline. Each keeps its own outcome as the outcome of the
    // session.
    const std::vector<Case> cases = {
        {"refused", [](const auto&) { return StandInHelper::reply(R"({"ok":false,"error":{"code":"x","message":"no"}})"); },
         "helper_rejected_request"},
        {"closed", [](const auto&) { return StandInHelper::close(); }, "helper_protocol_error"},
        {"silent", [](const auto&) { return StandInHelper::silence(); }, "helper_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        for (const char* id : {"a1", "a2"})
            ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope(id, f.device_id, "approval_request")).ok());
        f.on_inbound = c.answer;
        SessionProbe probe{.wait_for_pull = true, .fixture = &f};
        EXPECT_EQ(f.run(probe.drain()).outcome, c.outcome);
        // The attempt counts as delivered although it failed. A count of 1 out of two envelopes
        // shows that a2 was not offered after a1 had failed.
        EXPECT_EQ(f.delivered().size(), 1u);
        EXPECT_TRUE(ack_bodies(f).empty());
        // Still in the state that the pull asks for, so the envelope is not lost and a later
        // session can fetch it again.
        EXPECT_EQ(f.relay.approval_state("a1"), std::optional<std::string>("waiting"));
    }
}

TEST(InboundDelivery, APushedEnvelopeWithoutTypeReachesTheHelperAndIsNotAcknowledged) {
    SessionFixture f;
    // An acknowledgement names the envelope's type, so without one none can be built. The helper
    // is still given the envelope first, and the session ends after that.
    const std::string envelope = R"({"id":"m1","to":"device-1"})";
    f.relay.script_presence(TestRelay::PresenceScript{
        .at_once = {TestRelay::PresenceFrame{TestRelay::PresenceFrame::Kind::text,
                                             R"({"t":"envelope","envelope":)" + envelope + "}"}}});
    EXPECT_EQ(f.run().outcome, "relay_protocol_error");
    EXPECT_EQ(f.delivered(), std::vector<std::string>{nlohmann::json::parse(envelope).dump()});
    EXPECT_TRUE(ack_bodies(f).empty());
}

TEST(InboundDelivery, AnAcknowledgementAnsweredNotOkEndsTheSession) {
    // A false, a text in place of a boolean and a field left out are all refused, so the answer is
    // not judged by its HTTP status alone.
    for (const std::string body : {R"({"ok":false})", R"({"ok":"yes"})", "{}"}) {
        SCOPED_TRACE(body);
        SessionFixture f;
        ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope("m1", f.device_id)).ok());
        f.relay.script("POST /v1/messages/ack", TestRelay::Script{.body = body});
        EXPECT_EQ(f.run().outcome, "relay_protocol_error");
        EXPECT_EQ(f.delivered().size(), 1u);
        // One entry means that the acknowledgement was not repeated after the bad answer. The type
        // shows what test_envelope fills in when none is given.
        EXPECT_EQ(ack_bodies(f), std::vector<std::string>{R"({"ids":["m1"],"type":"approval_reply"})"});
    }
}

TEST(InboundDelivery, EnvelopesFiledWhileConnectedArePushedDeliveredAndAcknowledged) {
    SessionFixture f;
    ShutdownFlag shutdown;
    // The session has no reason to end by itself here, so it runs in a thread of its own while
    // this one files envelopes and sets the flag.
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    // Waiting for the connection first makes sure the envelopes go the push way.
    ASSERT_TRUE(settles([&] { return f.context->status->snapshot().connected; }));
    for (const char* id : {"m1", "m2"})
        ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope(id, f.device_id)).ok());
    // Both conditions are needed: the relay may have noted the second request before it has
    // emptied the mailbox.
    ASSERT_TRUE(settles([&] { return ack_bodies(f).size() == 2 && f.relay.mailbox(f.device_id).empty(); }));
    shutdown.set();
    EXPECT_EQ(run.get().outcome, "ok");
    EXPECT_EQ(f.delivered().size(), 2u);
    EXPECT_EQ(ack_bodies(f), (std::vector<std::string>{R"({"ids":["m1"],"type":"approval_reply"})",
                                                       R"({"ids":["m2"],"type":"approval_reply"})"}));
    const auto events = after_sign_in(f.events());
    // The pull still happens once at the start and finds nothing; both envelopes come after it,
    // each acknowledged before the next delivery.
    EXPECT_EQ(events, (std::vector<std::string>{"relay GET /v1/approvals", "helper remote.relay.inbound",
                                                "relay POST /v1/messages/ack", "helper remote.relay.inbound",
                                                "relay POST /v1/messages/ack"}));
}

// The envelope goes in as a JSON value, not as quoted text, so the argument must be valid JSON.
std::string pushed_frame(const std::string& envelope) { return R"({"t":"envelope","envelope":)" + envelope + "}"; }

// A relay that lost its acknowledgements sends what the helper took again with each new
// envelope: the copy is acknowledged again, the helper does not see it a second time.
TEST(InboundDelivery, ACopyOfAnEnvelopeTheHelperTookIsAcknowledgedAgainWithoutReachingTheHelper) {
    SessionFixture f;
    auto events = std::make_shared<test::CapturingReporter>();
    // Replaced before the session starts, so that everything it reports ends up where the test can
    // read it.
    f.context->events = events;
    f.relay.script_presence(TestRelay::PresenceScript{.redeliver_history = true});
    ShutdownFlag shutdown;
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    ASSERT_TRUE(settles([&] { return f.context->status->snapshot().connected; }));
    ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope("m1", f.device_id)).ok());
    // The relay repeats only what it has already sent, so m1 has to be through before m2 is filed.
    ASSERT_TRUE(settles([&] { return ack_bodies(f).size() == 1; }));
    ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope("m2", f.device_id)).ok());
    // One acknowledgement from the first round and two from the second, where the relay sends m1
    // again and then m2: 1 + 2 = 3. The helper still sees just two envelopes.
    ASSERT_TRUE(settles([&] { return ack_bodies(f).size() == 3; }));
    shutdown.set();
    EXPECT_EQ(run.get().outcome, "ok");
    EXPECT_EQ(f.delivered().size(), 2u);
    EXPECT_EQ(ack_bodies(f), (std::vector<std::string>{R"({"ids":["m1"],"type":"approval_reply"})",
                                                       R"({"ids":["m1"],"type":"approval_reply"})",
                                                       R"({"ids":["m2"],"type":"approval_reply"})"}));
    EXPECT_TRUE(events->events().empty());
}

// Copies by the thousand at once take no room in the backlog: the helper gets the envelope
// once, and the one behind them is delivered in the same session.
TEST(InboundDelivery, ThousandsOfCopiesAtOnceReachTheHelperOnceAndTheEnvelopeBehindThemIsDelivered) {
    SessionFixture f;
    auto events = std::make_shared<test::CapturingReporter>();
    f.context->events = events;
    const std::string copied = test_envelope("m1", f.device_id);
    const std::string behind = test_envelope("m2", f.device_id);
    TestRelay::PresenceScript script;
    // 3001 frames are sent as soon as the presence connection is up, which is faster than the
    // helper can take them one by one.
    for (int i = 0; i < 3000; ++i)
        script.at_once.push_back(ct::test::text_frame(pushed_frame(copied)));
    script.at_once.push_back(ct::test::text_frame(pushed_frame(behind)));
    f.relay.script_presence(script);
    ShutdownFlag shutdown;
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    const std::string behind_ack = R"({"ids":["m2"],"type":"approval_reply"})";
    // Waits for the acknowledgement of m2 because the number of those for m1 depends on timing. An
    // expectation, not an assertion, lets the test go on to set the flag and collect the session
    // even if m2 does not come through.
    EXPECT_TRUE(settles([&] {
        const auto acks = ack_bodies(f);
        return std::find(acks.begin(), acks.end(), behind_ack) != acks.end();
    }));
    shutdown.set();
    EXPECT_EQ(run.get().outcome, "ok");
    EXPECT_EQ(f.delivered(), (std::vector<std::string>{nlohmann::json::parse(copied).dump(),
                                                       nlohmann::json::parse(behind).dump()}));
    // Acknowledged again while copies came, never once per copy.
    EXPECT_LT(ack_bodies(f).size(), 3000u);
    EXPECT_TRUE(events->events().empty());
}

// The session's end names the branch that ended it and its code.
TEST(InboundDelivery, ASessionEndedByADeliveryReportsWhy) {
    SessionFixture f;
    auto events = std::make_shared<test::CapturingReporter>();
    f.context->events = events;
    ASSERT_TRUE(f.relay.push_envelope(f.device_id, test_envelope("a1", f.device_id, "approval_request")).ok());
    // A silent helper makes the delivery run into its deadline, so the session ends after the wait
    // and not at once.
    f.on_inbound = [](const auto&) { return StandInHelper::silence(); };
    EXPECT_EQ(f.run().outcome, "helper_unavailable");
    // The pull belongs to the same inbound branch as pushed envelopes, and the failure gives a
    // single event. Sessions stopped by the shutdown flag leave this list empty in the tests
    // above.
    EXPECT_EQ(events->events(), (std::vector<test::CapturingReporter::Event>{
                                    {kEventSessionEnded, "relay_session_ended inbound helper_unavailable"}}));
}

}  // namespace
}  // namespace ct::relay_client
