/*
 * Checks how the text frames of the relay's WebSocket are decoded. The member "t" picks the kind
 * of frame, the members of that kind fill one alternative of a variant, and what is left over is
 * kept in extra_fields. A text that does not fit gives one and the same error code, whether it is
 * broken JSON or an unknown kind.
 */
#include "ct-relay-client/records/ws_frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ct-base/protocol_error.hpp"

namespace ct::relay_client {
namespace {

// Spliced into frames as raw JSON, so it must stay one complete object.
const std::string kFrameEnvelope =
    R"({"v":1,"type":"approval_reply","id":"m1","account":"a1","from":"d2","to":"d1","created_at":1700000000,)"
    R"("exp":1700000300,"enc":"AAAA","ct":"BBBB","sig":"CCCC"})";

const std::string kJoiner =
    R"({"device_id":"d9","label":"Phone","os":"ios","key_kind":"secure_enclave",)"
    R"("dk_pub":{"kty":"EC","crv":"P-256","x":"AX","y":"AY"},"ak_q":null,"ak_s":null,"caps":[],"attestation":null})";

// Compact writing makes a frame without extras compare as "{}".
std::string extras_of(const WsFrame& frame) {
    return ct::base::json::to_std(ct::base::json::write_compact(frame.extra_fields));
}

TEST(WsFrame, KindsThatDecode) {
    struct Case {
        std::string text;
        // The position in the variant: 0 ping, 1 pong, 2 ack, 3 envelope, 4 pair_accept, 5
        // approval_cancel. Reordering the alternatives breaks these numbers.
        std::size_t kind;
        std::string extras;
    };
    // "t" may stand anywhere in the object. An extra member is kept even when its value is null,
    // while "t" and the kind's own members are not counted as extras.
    const std::vector<Case> cases = {
        {R"({"t":"ping"})", 0, "{}"},
        {R"({"id":"x","t":"ack"})", 2, "{}"},
        {R"({"t":"pong","extra":1})", 1, R"({"extra":1})"},
        {" {\"t\" : \"ping\"}\r\n\t", 0, "{}"},
        {R"({"t":"approval_cancel","id":"a","why":null})", 5, R"({"why":null})"},
        {R"({"envelope":)" + kFrameEnvelope + R"(,"t":"envelope","seq":7})", 3, R"({"seq":7})"},
        {R"({"t":"pair_accept","pairing_id":"p1","joiner":)" + kJoiner + "}", 4, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto frame = decode_ws_frame(c.text);
        ASSERT_TRUE(frame.ok()) << frame.error().message;
        EXPECT_EQ(frame->kind.index(), c.kind);
        EXPECT_EQ(extras_of(*frame), c.extras);
    }
    EXPECT_EQ(std::get<WsAck>(decode_ws_frame(R"({"id":"x","t":"ack"})")->kind).id, "x");
    const auto envelope = decode_ws_frame(R"({"t":"envelope","envelope":)" + kFrameEnvelope + "}");
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(std::get<WsEnvelope>(envelope->kind).envelope.id, "m1");
    EXPECT_EQ(std::get<WsEnvelope>(envelope->kind).envelope.to, "d1");
    const auto accepted = decode_ws_frame(R"({"joiner":)" + kJoiner + R"(,"t":"pair_accept","pairing_id":"p1"})");
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(std::get<WsPairAccept>(accepted->kind).pairing_id, "p1");
    EXPECT_EQ(std::get<WsPairAccept>(accepted->kind).joiner.device_id, "d9");
}

// Kinds are matched by exact case, so "PING" is unknown. A repeated member is refused at any
// depth, even inside the extra member "a", and so is a byte that is not UTF-8.
TEST(WsFrame, RefusedTextsAndTheirCodes) {
    const std::vector<std::string> refused = {
        R"({"t":"PING"})",
        R"({"t":"ping","t":"pong"})",
        R"({"type":"ping"})",
        R"({"t":"envelope"})",
        R"({"t":"envelope","envelope":{"id":"m1"}})",
        R"({"t":"envelope","envelope":null})",
        R"({"t":"ack"})",
        R"({"t":"ack","id":7})",
        R"({"t":"approval_cancel"})",
        R"({"t":"pair_accept","joiner":{}})",
        R"({"t":"pair_accept","pairing_id":"p"})",
        R"({"t":"pair_accept","pairing_id":7,"joiner":)" + kJoiner + "}",
        R"({"t":null})",
        R"({"t":["ping"]})",
        R"("ping")",
        "ping",
        "null",
        "[]",
        "",
        R"({"t":"ping"} x)",
        R"({"t":"ping"}{"t":"ping"})",
        "{\"t\":\"ping\",\"a\":{\"b\":1,\"b\":2}}",
        "{\"t\":\"p\xffng\"}",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        const auto frame = decode_ws_frame(text);
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().code, std::optional<std::string>("invalid_json"));
        // Nothing of the frame is quoted back.
        EXPECT_EQ(frame.error().message.find("PING"), std::string::npos);
    }
}

TEST(WsFrame, TheKeepAliveTextsAreExact) {
    EXPECT_EQ(kWsPingText, "{\"t\":\"ping\"}");
    EXPECT_EQ(kWsPongText, "{\"t\":\"pong\"}");
    EXPECT_EQ(kWsPingText.size(), 12u);
    // The text sent as a pong must also be read back as one.
    EXPECT_EQ(decode_ws_frame(kWsPongText)->kind.index(), 1u);
}

}  // namespace
}  // namespace ct::relay_client
