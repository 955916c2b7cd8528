/*
 * Sends single requests over real sockets and compares the results with fixed texts. `relay_round`
 * runs one exchange to its end and flattens success and failure into an `Exchanged`, so a table
 * row can check either with one string. The answers mostly come from an in-process `TestRelay`: a
 * test scripts a route by method and path, makes the request, then reads what the relay recorded.
 * Since `relay_round` blocks, an exchange is over before its checks run.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "ct-async/own_runtime.hpp"
#include "ct-base/clock.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "relay_test_kit.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::test::TestRelay;

// The outcome of one request: the body, or the error's code text with its wait.
struct Exchanged {
    // On success `wait` stays zero, so a test that expects a body can use the same zero bounds as
    // an error without a wait.
    std::string text;
    std::chrono::seconds wait{0};
};

// Blocks the calling thread until the exchange ends, so `api`, `clock` and the token behind the
// pointer outlive the request that uses them.
Exchanged relay_round(const std::string& url, std::size_t limit, const ct::base::SecretString* token = nullptr,
                   RelayHttpSettings limits = {}, std::string method = "POST",
                   std::string body = R"({"id":"e1"})") {
    // The first member can stay empty here because the request carries its whole URL.
    RelayApi api{"", "dev-1", "acc-1", limits};
    RelayJsonRequest request{std::move(method), url, token, std::move(body), limit};
    // The real clock: a date in `Retry-After` is measured against the time of the request, so rows
    // with dates need bounds rather than one exact wait.
    ct::base::SystemClock clock;
    auto r = ct::async::detail::run_on_own_runtime(relay_json_request(api, std::move(request), clock));
    if (r.ok())
        return {*r, 0s};
    return {code_text(r.error()), r.error().wait()};
}

// Formats in UTC, because the pattern ends in a literal GMT. 784111777 becomes "Sun, 06 Nov 1994
// 08:49:37 GMT", 29 characters, which fits the buffer with its terminator.
std::string imf_fixdate(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST(RelayHttp, AnswerRulesAgainstTheTestRelay) {
    TestRelay relay;
    const std::string ack = relay.url() + "v1/messages/ack";
    // Read once, before any row runs. By the time of the request the date an hour ahead is at most
    // 3,600 s away, and the lower bound of 3,590 s leaves ten seconds for the rows before it.
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* name;
        // The rows fill the script by position, so a new or moved member in `TestRelay::Script`
        // shifts their meaning.
        TestRelay::Script script;
        std::string text;
        // Both bounds are inclusive and default to zero, so a row that names no wait demands
        // exactly 0 s.
        std::chrono::seconds wait_at_least{0};
        std::chrono::seconds wait_at_most{0};
    } cases[] = {
        {"503 with 120", {503, "120"}, "relay_http_503", 120s, 120s},
        {"503 with 999999", {503, "999999"}, "relay_http_503", 86'400s, 86'400s},
        {"429 with +7", {429, "+7"}, "relay_http_429", 7s, 7s},
        {"503 with -7", {503, "-7"}, "relay_http_503", 0s, 0s},
        {"503 an hour ahead", {503, imf_fixdate(now + 3600)}, "relay_http_503", 3'590s, 3'600s},
        {"503 in the past", {503, imf_fixdate(now - 3600)}, "relay_http_503", 0s, 0s},
        {"503 rfc850", {503, "Sunday, 06-Nov-94 08:49:37 GMT"}, "relay_http_503", 0s, 0s},
        {"503 unreadable date", {503, "whenever"}, "relay_http_503", 0s, 0s},
        {"401 without Retry-After", {401}, "relay_http_401", 0s, 0s},
        {"extra members", {200, std::nullopt, R"({"ok":true,"more":[1,2]})"}, R"({"ok":true,"more":[1,2]})"},
        {"exactly the limit", {200, std::nullopt, std::string(8'192, ' ')}, std::string(8'192, ' ')},
        {"one byte over the limit", {200, std::nullopt, std::string(8'193, ' ')}, "relay_protocol_error"},
        {"a declared length over the limit, the body never ending",
         {200, std::nullopt, std::string("{"), 8'193, true}, "relay_protocol_error"},
        {"closed before an answer", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, true},
         "relay_unreachable"},
    };
    for (const auto& c : cases) {
        // Each row scripts the same route again, so its answer must take the place of the one
        // before.
        relay.script("POST /v1/messages/ack", c.script);
        const auto got = relay_round(ack, 8'192);
        EXPECT_EQ(got.text, c.text) << c.name;
        // A date in the past and an unreadable value both show up as 0 s here; the table for
        // `retry_after_delay` tells them apart.
        EXPECT_GE(got.wait, c.wait_at_least) << c.name;
        EXPECT_LE(got.wait, c.wait_at_most) << c.name;
    }
}

TEST(RelayHttp, RequestsAreSentAsTheRelayPathsSay) {
    TestRelay relay;
    // The paths are what is looked at here: the relay answers them plainly, whoever asks.
    relay.script("POST /v1/approvals/a%2Fb%20c/reply", {200});
    // Scripted without a query: the GET below asks with `?state=waiting` and still gets this
    // answer, while the recorded target keeps the query.
    relay.script("GET /v1/approvals", {200});
    const ct::base::SecretString token("tok-1");
    const auto base_url = *relay_path_url(relay.url() + "base/", "");
    // No route exists below `/base/`, hence the 404. What counts is the recorded target, which
    // shows that the base path was kept.
    EXPECT_EQ(relay_round(*relay_path_url(base_url, "v1/messages/ack"), 8'192, &token).text, "relay_http_404");
    EXPECT_EQ(relay_round(*approval_path_url(relay.url(), "a/b c", "reply"), 8'192, &token).text, R"({"ok":true})");
    EXPECT_EQ(relay_round(relay.url() + "v1/approvals?state=waiting", 8'192, &token, {}, "GET").text, R"({"envelopes":[]})");
    const auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/base/v1/messages/ack");
    EXPECT_EQ(seen[1].target, "/v1/approvals/a%2Fb%20c/reply");
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].target, "/v1/approvals?state=waiting");
    // Collected over all headers, so neither their order nor additional ones matter.
    bool authorization = false, content_type = false;
    for (const auto& [name, value] : seen[1].headers) {
        authorization |= name == "Authorization" && value == "Device tok-1";
        content_type |= name == "Content-Type" && value == "application/json";
    }
    EXPECT_TRUE(authorization);
    EXPECT_TRUE(content_type);
    EXPECT_EQ(seen[1].body, R"({"id":"e1"})");
}

TEST(RelayHttp, ATokenWithALineFeedSendsNothing) {
    TestRelay relay;
    const ct::base::SecretString token("tok\n1");
    EXPECT_EQ(relay_round(relay.url() + "v1/messages/ack", 8'192, &token).text, "relay_protocol_error");
    // The error alone would not show when the token was refused; the empty record shows that it
    // happened before any request went out.
    EXPECT_TRUE(relay.requests().empty());
}

TEST(RelayHttp, ARefusedConnectionAndAStalledServerAreUnreachable) {
    // A port that was just free: nothing listens on it.
    std::uint16_t closed_port;
    {
        TestRelay gone;
        closed_port = gone.port();
    }
    // Limits in milliseconds keep the two stalled exchanges short.
    RelayHttpSettings quick{200ms, 400ms};
    EXPECT_EQ(relay_round("http://127.0.0.1:" + std::to_string(closed_port) + "/v1/messages/ack", 8'192, nullptr, quick).text,
              "relay_unreachable");

    TestRelay stalled;
    TestRelay::Script silence;
    silence.silence = true;
    stalled.script("POST /v1/messages/ack", silence);
    // A steady clock, so an adjustment of the system time cannot spoil the measurement.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_round(stalled.url() + "v1/messages/ack", 8'192, nullptr, quick).text, "relay_unreachable");
    // Proves that the exchange limit ended the request, not an early failure with the same code.
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick.exchange);

    // A listener whose backlog never accepts still connects; the exchange limit ends it.
    ct::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so `bind` picks a free one and `getsockname` reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes the handshake for a queued connection although nobody calls `accept`,
    // so connecting succeeds and only the answer is missing.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(relay_round("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", 8'192, nullptr, quick).text,
              "relay_unreachable");
}

TEST(RelayHttp, TlsReachesARelayWhoseLeafNamesItAndTrustsOnlyTheGivenAnchors) {
    const auto& ca = ct::test::shared_test_ca();
    TestRelay relay(ca.issue_leaf({"relay.test"}));
    relay.script("POST /v1/messages/ack", {200});
    RelayHttpSettings trusted{2s, 4s};
    trusted.trust_anchors_pem = ca.certificate_pem();
    // Sends both names to the relay's local port without a DNS lookup. The certificate is still
    // checked against the name in the URL, which is why `other.test` fails.
    trusted.connect_to = {{"relay.test", 443, relay.port()}, {"other.test", 443, relay.port()}};
    EXPECT_EQ(relay_round("https://relay.test/v1/messages/ack", 8'192, nullptr, trusted).text, R"({"ok":true})");
    // The same leaf reached under another name.
    EXPECT_EQ(relay_round("https://other.test/v1/messages/ack", 8'192, nullptr, trusted).text, "relay_unreachable");
    // Without the test anchor only the built-in roots count.
    RelayHttpSettings builtin{2s, 4s};
    // The same routing as before, so the trust anchors are the only difference from the request
    // that succeeded.
    builtin.connect_to = trusted.connect_to;
    EXPECT_EQ(relay_round("https://relay.test/v1/messages/ack", 8'192, nullptr, builtin).text, "relay_unreachable");
    // The two refused connections ended in the TLS handshake, before an HTTP request could be
    // recorded.
    EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(TestRelay, RecordsEveryRequestAndAnswersUnknownRoutesWith404) {
    TestRelay relay;
    EXPECT_EQ(relay.url(), "http://127.0.0.1:" + std::to_string(relay.port()) + "/");
    EXPECT_EQ(relay_round(relay.url() + "v1/nothing", 8'192).text, "relay_http_404");
    // Position 1 is right behind the opening brace, so `challenge` has to be the first member of
    // the answer.
    EXPECT_EQ(relay_round(relay.url() + "v1/auth/challenge", 8'192, nullptr, {}, "POST", R"({"device_id":"dev-1"})")
                  .text.find("\"challenge\""),
              1u);
    const auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/nothing");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_FALSE(seen[1].headers.empty());
    EXPECT_EQ(seen[1].headers[0].first, "Host");
}

}  // namespace
}  // namespace ct::relay_client
