/*
 * Checks both directions of the helper's control protocol. A request is built as one JSON line and
 * sent to a scripted server, which answers with fixed bytes; run_control_request turns these into
 * a header and, when the header carries a length, raw payload bytes placed in the caller's
 * ControlPayload. Failure tests for payload replies look at the whole buffer rather than at the
 * part reported as valid, because bytes received before the failure must not stay behind in it.
 */
#include "ct-platform/control_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "scripted_server.hpp"

namespace ct::platform {
namespace {

using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::test::ScriptedServer;

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A JSON object of exactly `size` bytes.
std::string header_of_size(std::size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; }

TEST(ControlRequest, RequestLineIsSortedCompactAndEndsWithOneLineFeed) {
    EXPECT_EQ(ct::base::json::to_std(build_control_request_line("sessions", Json(nullptr))),
              "{\"command\":\"sessions\",\"op\":\"control\",\"request\":null}\n");
    Json request = Json::object();
    // Keys go in out of order at both levels, zeta before alpha and b before a, so the expected
    // line shows that nested objects are sorted too.
    request["zeta"] = 1;
    request["alpha"] = Json::object({{"b", 2}, {"a", "x"}});
    EXPECT_EQ(ct::base::json::to_std(build_control_request_line("remote_settings", request)),
              "{\"command\":\"remote_settings\",\"op\":\"control\",\"request\":{\"alpha\":{\"a\":\"x\",\"b\":2},"
              "\"zeta\":1}}\n");
}

TEST(ControlRequest, HeaderWithoutLenIsTheWholeReply) {
    // The reply tests three things at once: of two equal keys the last wins (1, then 0), blanks
    // and a CR between the value and the LF are accepted, and bytes after the LF are ignored when
    // the header has no len.
    ScriptedServer server("{\"sessions\":1,\"sessions\":0} \t\r\nnot read");
    ControlPayload payload;
    auto reply = run_control_request("sessions", JsonBox(), payload, server.options());
    ASSERT_TRUE(reply) << reply.error().message;
    // A default JsonBox is sent as null, the same line that an explicit Json(nullptr) gives.
    EXPECT_EQ(server.received(), "{\"command\":\"sessions\",\"op\":\"control\",\"request\":null}\n");
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(*reply->header)), "{\"sessions\":0}");
    EXPECT_FALSE(reply->has_payload);
    EXPECT_TRUE(payload.bytes().empty());
}

TEST(ControlRequest, HeaderLimitIsSixtyFiveThousandFiveHundredThirtySixBytes) {
    {
        // The limit counts the header without its LF: 65,536 bytes pass here and one more fails
        // below.
        ScriptedServer server(header_of_size(65536) + "\n");
        ControlPayload payload;
        auto reply = run_control_request("sessions", JsonBox(), payload, server.options());
        ASSERT_TRUE(reply) << reply.error().message;
        // The braces, quotes, key and colon take 8 bytes, so 65,536 - 8 = 65,528 characters remain
        // for the value.
        EXPECT_EQ((*reply->header)["a"].get_ref<const ct::base::json::String&>().size(), 65528u);
    }
    {
        ScriptedServer server(header_of_size(65537) + "\n");
        ControlPayload payload;
        auto reply = run_control_request("sessions", JsonBox(), payload, server.options());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, kControlReplyTooLarge);
    }
}

// A len must be an integer from 1 to 8,192: 5.0 and "5" fail although their value would fit, and
// 8,193 is the first length too large. Only a boolean true in ok lets the payload through. The
// header's error text is passed on if it is a string, even an empty one; otherwise, as with the
// number 7, a general message takes its place.
TEST(ControlRequest, PayloadHeadersAreChecked) {
    struct Case {
        std::string header;
        std::string error;
    } cases[] = {
        {R"({"len":5.0,"ok":true})", "invalid enclave payload length"},
        {R"({"len":8193,"ok":true})", "invalid enclave payload length"},
        {R"({"len":0,"ok":true})", "invalid enclave payload length"},
        {R"({"len":-1,"ok":true})", "invalid enclave payload length"},
        {R"({"len":"5","ok":true})", "invalid enclave payload length"},
        {R"({"len":4,"ok":false})", "enclave request failed"},
        {R"({"len":4,"ok":"true"})", "enclave request failed"},
        {R"({"len":4})", "enclave request failed"},
        {R"({"error":"agent request timed out","len":4,"ok":false})", "agent request timed out"},
        {R"({"error":"","len":4,"ok":false})", ""},
        {R"({"error":7,"len":4,"ok":false})", "enclave request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Four bytes follow each header, so the cases with len 4 fail because of the header and
        // not for want of data.
        ScriptedServer server(c.header + "\nabcd");
        ControlPayload payload;
        auto reply = run_control_request("agent", JsonBox(Json::object()), payload, server.options());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, c.error);
        // The abcd that the server sent must not be found anywhere in the buffer after a refusal.
        EXPECT_TRUE(all_zero(payload.whole()));
    }
}

TEST(ControlRequest, PayloadIsReadExactly) {
    std::string bytes(8192, '\0');
    // The factor 7 is odd, so each run of 256 bytes holds every byte value once, NUL and LF among
    // them. A reader that stopped at either, or treated the payload as text, would fail the
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 1);
    ScriptedServer server("{\"len\":8192,\"ok\":true}\n" + bytes + "trailing bytes are not read");
    ControlPayload payload;
    auto reply = run_control_request("agent", JsonBox(Json::object()), payload, server.options());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->has_payload);
    ASSERT_EQ(payload.bytes().size(), 8192u);
    EXPECT_TRUE(std::equal(payload.bytes().begin(), payload.bytes().end(),
                           reinterpret_cast<const std::uint8_t*>(bytes.data())));
    // The buffer is larger than the biggest payload. Reading one byte too many would leave the t
    // of "trailing" at index 8192.
    EXPECT_EQ(payload.whole()[8192], 0);
    payload.wipe();
    EXPECT_TRUE(all_zero(payload.whole()));
}

TEST(ControlRequest, StreamEndingEarlyIsAnEndOfFileErrorAndLeavesZeros) {
    struct Case {
        std::string reply;
    } cases[] = {
        {"{\"len\":100,\"ok\":true}\n" + std::string(40, 'k')},  // payload cut short
        {"{\"sessions\":0}"},                                    // header without LF
        {""},                                                    // nothing at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedServer server(c.reply);
        ControlPayload payload;
        auto reply = run_control_request("agent", JsonBox(Json::object()), payload, server.options());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code, std::optional<std::string>(std::string(kUnexpectedEof)));
        // In the first case 40 of the 100 announced bytes have arrived when the stream ends, and
        // they must be cleared again.
        EXPECT_TRUE(all_zero(payload.whole()));
    }
}

TEST(ControlRequest, HeaderThatIsNotOneJsonValueFails) {
    // The three lines are a value with something after it, a value cut off by the LF, and an empty
    // line. Each has its LF, so the error is about the data and not about an early end of the
    // stream.
    for (const std::string reply : {"{\"sessions\":0} x\n", "{\"sessions\":\n", "\n"}) {
        SCOPED_TRACE(reply);
        ScriptedServer server(reply);
        ControlPayload payload;
        auto reply_read = run_control_request("sessions", JsonBox(), payload, server.options());
        ASSERT_FALSE(reply_read);
        EXPECT_EQ(reply_read.error().kind, ct::base::ErrorKind::invalid_data);
    }
}

TEST(ControlRequest, SilentHelperTimesOut) {
    // The same cut payload as in the end-of-file test, but the connection stays open. Only the 300
    // ms limit can end the read, and the error must say so.
    ScriptedServer server("{\"len\":100,\"ok\":true}\n" + std::string(40, 'k'), ScriptedServer::After::stay_silent);
    ControlPayload payload;
    auto reply =
        run_control_request("agent", JsonBox(Json::object()), payload, server.options(std::chrono::milliseconds(300)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kControlRequestTimedOut);
    EXPECT_TRUE(is_timed_out(reply.error()));
    EXPECT_TRUE(all_zero(payload.whole()));
}

TEST(ControlRequest, NoHelperIsTheConnectionError) {
    ct::test::TempDir dir("ct-ctl");
    ControlPayload payload;
    // Nothing was created at this path, so connecting fails with ENOENT. The errno has to reach
    // the caller unchanged, which lets it tell a missing helper from a failed request.
    auto reply = run_control_request("sessions", JsonBox(), payload,
                                     ControlOptions{kControlRequestLimit, ct::test::unverified_connector(dir.path() / "none")});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().os_errno, ENOENT);
}

}  // namespace
}  // namespace ct::platform
