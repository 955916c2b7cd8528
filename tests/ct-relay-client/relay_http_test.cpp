/*
 * Checks the string work behind relay requests without opening a socket: reading a `Retry-After`
 * value, encoding path segments, joining URLs and building the `Authorization` value. The
 * functions take what they need as arguments, the current time included, so the expected results
 * are exact. Failures are compared as code text through `outcome`.
 */
#include "ct-relay-client/link/relay_http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using test::outcome;

// 1994-11-06 08:49:37 UTC, the date of RFC 9110's examples.
constexpr std::int64_t kExampleDate = 784'111'777;

// A delay is the distance from `now`, held between 0 and 86,400 s. The date 09:49:37 read at
// 08:49:37 gives 3,600 s; a date ten seconds ago gives 0 s, not -10. A value that cannot be read
// gives no delay at all, which is different from zero.
TEST(RelayHttp, RetryAfterTable) {
    const struct {
        const char* name;
        // 2^64 - 1 still parses and is cut to the limit, while 2^64 no longer fits and counts as
        // unreadable. One leading plus is accepted, a minus is not.
        std::optional<std::string> value;
        std::int64_t now;
        std::optional<std::chrono::seconds> delay;
    } cases[] = {
        {"no header", std::nullopt, kExampleDate, std::nullopt},
        {"empty", "", kExampleDate, std::nullopt},
        {"seconds", "120", kExampleDate, 120s},
        {"zero", "0", kExampleDate, 0s},
        {"past the limit", "999999", kExampleDate, 86'400s},
        {"exactly the limit", "86400", kExampleDate, 86'400s},
        {"one under the limit", "86399", kExampleDate, 86'399s},
        {"plus sign", "+7", kExampleDate, 7s},
        {"minus sign", "-7", kExampleDate, std::nullopt},
        {"lone plus", "+", kExampleDate, std::nullopt},
        {"two plus signs", "++7", kExampleDate, std::nullopt},
        {"beyond 64 bits", "18446744073709551616", kExampleDate, std::nullopt},
        {"64-bit maximum", "18446744073709551615", kExampleDate, 86'400s},
        {"a control byte", std::string("12\x01", 3), kExampleDate, std::nullopt},
        {"a non-ASCII byte", "12\xc3\xa9", kExampleDate, std::nullopt},
        {"IMF-fixdate an hour ahead", "Sun, 06 Nov 1994 09:49:37 GMT", kExampleDate, 3'600s},
        {"IMF-fixdate now", "Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate, 0s},
        {"IMF-fixdate in the past", "Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate + 10, 0s},
        {"IMF-fixdate two days ahead", "Tue, 08 Nov 1994 08:49:37 GMT", kExampleDate, 86'400s},
        {"rfc850", "Sunday, 06-Nov-94 08:50:37 GMT", kExampleDate, 60s},
        {"asctime", "Sun Nov  6 08:51:37 1994", kExampleDate, 120s},
        {"a date with a tab", "Sun, 06 Nov 1994\t08:49:47 GMT", kExampleDate, 10s},
        {"unreadable", "soon, please", kExampleDate, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into the row's own string, which outlives the call. Comparing optionals
        // keeps a missing delay distinct from 0 s.
        const auto got = retry_after_delay(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.now);
        EXPECT_EQ(got, c.delay) << c.name;
    }
}

TEST(RelayHttp, PathSegmentsAndRelayPaths) {
    EXPECT_EQ(encode_path_segment("dev-1"), "dev-1");
    EXPECT_EQ(encode_path_segment("a/b c"), "a%2Fb%20c");
    EXPECT_EQ(encode_path_segment("\"#<>?`{}\\%"), "%22%23%3C%3E%3F%60%7B%7D%5C%25");
    // Tab, line feed and carriage return are dropped, not encoded, so two different ids could end
    // up as the same segment. Other control bytes are percent-encoded.
    EXPECT_EQ(encode_path_segment("a\tb\nc\rd"), "abcd");
    EXPECT_EQ(encode_path_segment(std::string("\x01\x7f", 2)), "%01%7F");
    // Encoding works byte by byte: one two-byte UTF-8 character becomes two escapes.
    EXPECT_EQ(encode_path_segment("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(encode_path_segment("a.b_c~d!$&'()*+,;=:@[]^|"), "a.b_c~d!$&'()*+,;=:@[]^|");

    // The base ends in a slash and its own path stays in front of the joined one.
    EXPECT_EQ(*relay_path_url("http://127.0.0.1:8787/base/", "v1/messages/ack"),
              "http://127.0.0.1:8787/base/v1/messages/ack");
    EXPECT_EQ(*relay_path_url("https://relay.example/", "v1/messages/ack"), "https://relay.example/v1/messages/ack");
    EXPECT_EQ(*approval_path_url("https://relay.example/", "a/b c", "reply"),
              "https://relay.example/v1/approvals/a%2Fb%20c/reply");
    EXPECT_EQ(*approval_path_url("https://relay.example/x/", "id-1", "cancel"),
              "https://relay.example/x/v1/approvals/id-1/cancel");
    // Every id that would not keep a segment of its own.
    for (const std::string id : {"..", ".", "", "01ARZ3NDEKTSV4RRFFQ69G5FA\tV", "01ARZ3NDEKTSV4RRFFQ69G5FAV\n",
                                 "\r01ARZ3NDEKTSV4RRFFQ69G5FAV", "\t.", ".\n."})
        EXPECT_EQ(outcome(approval_path_url("https://relay.example/", id, "reply")), "relay_protocol_error") << id;
    // The same id without the tab or line feed passes, so those bytes alone caused the refusals
    // above. Once dropped they would leave a different id, or a bare "." that URL resolution
    // removes.
    EXPECT_EQ(*approval_path_url("https://relay.example/", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "reply"),
              "https://relay.example/v1/approvals/01ARZ3NDEKTSV4RRFFQ69G5FAV/reply");
    // Only one or two dots have a special meaning in a path; three are an ordinary segment.
    EXPECT_EQ(*approval_path_url("https://relay.example/", "...", "reply"),
              "https://relay.example/v1/approvals/.../reply");
    // A bad base is a configuration error, whereas a bad id is a protocol error.
    EXPECT_EQ(outcome(relay_path_url("not a url/", "v1/messages")), "invalid_relay_configuration");
}

TEST(RelayHttp, DeviceAuthorization) {
    EXPECT_EQ(device_authorization("tok-1")->view(), "Device tok-1");
    // A tab is legal inside a header value, unlike the line feed, carriage return, NUL and DEL
    // below.
    EXPECT_EQ(device_authorization("a\tb")->view(), "Device a\tb");
    EXPECT_EQ(outcome(device_authorization("a\nb")), "relay_protocol_error");
    EXPECT_EQ(outcome(device_authorization("a\rb")), "relay_protocol_error");
    // The explicit length keeps the NUL in the string; a plain literal would end at "a".
    EXPECT_EQ(outcome(device_authorization(std::string("a\0b", 3))), "relay_protocol_error");
    EXPECT_EQ(outcome(device_authorization("a\x7f")), "relay_protocol_error");
    EXPECT_EQ(device_authorization("\xc3\xa9")->view(), "Device \xc3\xa9");
}

}  // namespace
}  // namespace ct::relay_client
