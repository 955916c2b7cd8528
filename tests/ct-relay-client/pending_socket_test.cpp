#include "ct-relay-client/control/pending_socket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "control_job_rig.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

using test::failure;
using test::JobRig;
using ct::test::text_frame;
using SocketFrame = ct::test::TestRelay::PresenceFrame;
using SocketScript = ct::test::TestRelay::PresenceScript;

// Long enough never to run out while a message is on its way, even on a loaded machine; the
// jobs that use it end by their message count or by the relay closing, never by the wait.
constexpr auto kGenerousWait = std::chrono::seconds(30);

std::string envelope_frame(const std::string& id) {
    return R"({"t":"envelope","envelope":)" + test::envelope_text(id) + "}";
}

std::vector<SocketFrame> envelope_frames(int first, int last) {
    std::vector<SocketFrame> frames;
    for (int i = first; i <= last; ++i)
        frames.push_back(text_frame(envelope_frame("m" + std::to_string(i))));
    return frames;
}

std::vector<std::string> ids(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back("m" + std::to_string(i));
    return out;
}

// The ids of a `pending` result's envelopes, in order, or the whole result when it is another.
std::vector<std::string> pending_ids(const std::string& result) {
    const auto parsed = nlohmann::json::parse(result, nullptr, false);
    if (parsed.is_discarded() || parsed.value("kind", "") != "pending")
        return {result};
    std::vector<std::string> out;
    for (const auto& envelope : parsed.at("value"))
        out.push_back(envelope.at("id").get<std::string>());
    return out;
}

struct PendingRig : JobRig {
    PendingRig() { sign_in("dev-1"); }
    std::string pending() { return run("pending", "", "dev-1"); }
    std::size_t kept_sockets() { return context.relays->by_url.begin()->second->sockets.by_token.size(); }
};

TEST(PendingSocket, ASilentRelayGivesNoEnvelopesAndItsSocketServesTheNextJob) {
    PendingRig rig;
    // The socket's own short wait, with nothing ever coming.
    EXPECT_EQ(rig.pending(), R"({"kind":"pending","value":[]})");
    auto presence = rig.relay.presence();
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_TRUE(presence[0].texts.empty());
    EXPECT_FALSE(presence[0].ended);
    EXPECT_EQ(rig.kept_sockets(), 1u);

    // What arrives between two jobs waits in the connection.
    for (const auto& id : ids(1, 8))
        ASSERT_TRUE(rig.relay.push_envelope("dev-1", test::envelope_text(id)).ok());
    rig.context.pending_read_wait = kGenerousWait;
    EXPECT_EQ(pending_ids(rig.pending()), ids(1, 8));
    presence = rig.relay.presence();
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_TRUE(presence[0].texts.empty());
    std::vector<std::string> targets;
    for (const auto& request : rig.relay.requests())
        targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/auth/challenge", "/v1/auth/verify", "/v1/presence"}));
}

TEST(PendingSocket, NineWaitingEnvelopesComeAsEightAndThenOne) {
    PendingRig rig;
    rig.context.pending_read_wait = kGenerousWait;
    rig.relay.script_presence(SocketScript{.close_at_once = true, .at_once = envelope_frames(1, 9)});
    EXPECT_EQ(pending_ids(rig.pending()), ids(1, 8));
    EXPECT_EQ(rig.kept_sockets(), 1u);
    // The ninth, then the relay's Close: the envelope is the job's, the socket is gone.
    EXPECT_EQ(pending_ids(rig.pending()), ids(9, 9));
    EXPECT_EQ(rig.kept_sockets(), 0u);
    EXPECT_EQ(rig.relay.presence().size(), 1u);
}

TEST(PendingSocket, EveryMessageCountsAmongTheEightAndPingsAreAnswered) {
    PendingRig rig;
    rig.context.pending_read_wait = kGenerousWait;
    std::vector<SocketFrame> frames = {text_frame(R"({"t":"ping"})"), SocketFrame{SocketFrame::Kind::binary, "bin"},
                                 SocketFrame{SocketFrame::Kind::ping, "keep"}, SocketFrame{SocketFrame::Kind::pong, "late"},
                                 text_frame(R"({"t":"pong"})"), text_frame(R"({"t":"ack","id":"m0"})")};
    for (auto& frame : envelope_frames(1, 8))
        frames.push_back(frame);
    rig.relay.script_presence(SocketScript{.at_once = frames});
    // A text ping, a binary message and two ignored frames take four of the eight; the
    // WebSocket layer answers a Ping and passes over a Pong without either counting.
    EXPECT_EQ(pending_ids(rig.pending()), ids(1, 4));
    ASSERT_TRUE(test::settles([&] {
        const auto presence = rig.relay.presence();
        return presence.size() == 1 && !presence[0].texts.empty() && !presence[0].pong_payloads.empty();
    }));
    const auto presence = rig.relay.presence();
    EXPECT_EQ(presence[0].texts, (std::vector<std::string>{R"({"t":"pong"})"}));
    EXPECT_EQ(presence[0].pong_payloads, (std::vector<std::string>{"keep"}));
    // The other four are still there, ahead of what the relay sends next.
    for (const auto& id : ids(9, 12))
        ASSERT_TRUE(rig.relay.push_envelope("dev-1", test::envelope_text(id)).ok());
    EXPECT_EQ(pending_ids(rig.pending()), ids(5, 12));
}

TEST(PendingSocket, AnUpgradeWithoutTheSubprotocolKeepsNothing) {
    for (const char* answered : {"ct-relay-v2", "", "CT-RELAY-V1", "ct-relay-v1, ct-relay-v2"}) {
        SCOPED_TRACE(answered);
        PendingRig rig;
        rig.relay.script_presence(SocketScript{.subprotocol = std::string(answered), .at_once = envelope_frames(1, 1)});
        EXPECT_EQ(rig.pending(), failure("invalid_remote_response"));
        EXPECT_EQ(rig.kept_sockets(), 0u);
        // Not tried again, and the refused connection is dropped.
        EXPECT_TRUE(test::settles([&] {
            const auto presence = rig.relay.presence();
            return presence.size() == 1 && presence[0].ended;
        }));
    }
}

TEST(PendingSocket, ASocketClosedBeforeAnyEnvelopeIsReplacedOnce) {
    struct Case {
        std::string name;
        std::vector<SocketScript> first;  // the first connections' own scripts
        SocketScript standing;
        std::vector<std::string> expected;
        std::size_t connections;
        std::size_t kept;
    };
    const Case cases[] = {
        {"closed, then a good one", {SocketScript{.close_at_once = true}}, SocketScript{}, ids(1, 8), 2, 1},
        {"closed twice", {}, SocketScript{.close_at_once = true}, {failure("relay_unreachable")}, 2, 0},
        {"an envelope, then closed", {}, SocketScript{.close_at_once = true, .at_once = envelope_frames(1, 1)}, ids(1, 1), 1,
         0},
        {"too large, then a good one", {SocketScript{.at_once = {text_frame(std::string(kPendingMessageLimit + 1, 'x'))}}},
         SocketScript{}, ids(1, 8), 2, 1},
        {"too large twice", {}, SocketScript{.at_once = {text_frame(std::string(kPendingMessageLimit + 1, 'x'))}},
         {failure("relay_unreachable")}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingRig rig;
        rig.context.pending_read_wait = kGenerousWait;
        for (const auto& id : ids(1, 8))
            ASSERT_TRUE(rig.relay.push_envelope("dev-1", test::envelope_text(id)).ok());
        rig.relay.script_presence(c.standing);
        for (const auto& script : c.first)
            rig.relay.script_next_presence(script);
        EXPECT_EQ(pending_ids(rig.pending()), c.expected);
        EXPECT_EQ(rig.relay.presence().size(), c.connections);
        EXPECT_EQ(rig.kept_sockets(), c.kept);
    }
}

TEST(PendingSocket, AMessageOfTheLimitIsReadAndOneByteMoreIsAReadFailure) {
    PendingRig rig;
    rig.context.pending_read_wait = kGenerousWait;
    // An envelope frame of exactly the limit, padded in a member the frame may carry.
    std::string at_limit = envelope_frame("big");
    at_limit.pop_back();
    const std::string pad_head = R"(,"pad":")";
    at_limit += pad_head + std::string(kPendingMessageLimit - at_limit.size() - pad_head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(at_limit.size(), kPendingMessageLimit);
    rig.relay.script_presence(SocketScript{.at_once = {text_frame(at_limit), text_frame(std::string(kPendingMessageLimit + 1, 'x'))}});
    // The larger message ends the socket like a close: the envelope before it is the job's.
    EXPECT_EQ(pending_ids(rig.pending()), (std::vector<std::string>{"big"}));
    EXPECT_EQ(rig.kept_sockets(), 0u);
    EXPECT_EQ(rig.relay.presence().size(), 1u);
}

TEST(PendingSocket, AFrameOfNoKnownKindEndsTheJobAndKeepsTheSocket) {
    PendingRig rig;
    rig.context.pending_read_wait = kGenerousWait;
    rig.relay.script_presence(SocketScript{.at_once = {text_frame(R"({"t":"presence"})")}});
    EXPECT_EQ(rig.pending(), failure("relay_unreachable"));
    EXPECT_EQ(rig.kept_sockets(), 1u);
    for (const auto& id : ids(1, 8))
        ASSERT_TRUE(rig.relay.push_envelope("dev-1", test::envelope_text(id)).ok());
    EXPECT_EQ(pending_ids(rig.pending()), ids(1, 8));
    EXPECT_EQ(rig.relay.presence().size(), 1u);
}

TEST(PendingSocket, OnlyADeviceWithALiveTokenHasPendingEnvelopes) {
    JobRig rig;
    EXPECT_EQ(rig.run("pending", ""), failure("unauthorized"));
    EXPECT_EQ(rig.run("pending", "", "dev-1"), failure("unauthorized"));
    rig.sign_in("dev-1");
    // An hour later the token has run out.
    rig.clock->advance(3'600'000);
    EXPECT_EQ(rig.run("pending", "", "dev-1"), failure("unauthorized"));
    EXPECT_TRUE(rig.relay.presence().empty());
    EXPECT_EQ(rig.relay.requests().size(), 2u);
}

TEST(PendingSocket, ARecoveryOfTheAccountClosesTheDevicesSocket) {
    PendingRig rig;
    EXPECT_EQ(rig.pending(), R"({"kind":"pending","value":[]})");
    const std::string old_code(43, 'B');
    const std::string new_code(43, 'A');
    rig.relay.script("POST /v1/recovery",
                     {.status = 200,
                      .body = R"({"ok":true,"account_id":"acc-1","device_id":"dev-3","recovery_code":")" + new_code +
                              R"("})"});
    const std::string request = R"({"account_id":"acc-1","recovery_code":")" + old_code + R"(","new_recovery_code":")" +
                                new_code + R"(","device":)" + rig.device_record("dev-3") +
                                R"(,"nonce":"n1","sig":"c2ln"})";
    EXPECT_EQ(nlohmann::json::parse(rig.run("recover_account", request)).value("kind", ""), "recovered");
    EXPECT_EQ(rig.kept_sockets(), 0u);
    EXPECT_TRUE(test::settles([&] {
        const auto presence = rig.relay.presence();
        return presence.size() == 1 && presence[0].ended;
    }));
    EXPECT_EQ(rig.pending(), failure("unauthorized"));
}

}  // namespace
}  // namespace ct::relay_client
