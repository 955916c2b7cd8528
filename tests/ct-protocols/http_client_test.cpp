// The protocol client against a local TLS stub reached under the real host name idp.test.
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "support/https_stub.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/test_ca.hpp"

namespace ct::protocols {
namespace {

#ifdef CT_TEST_HOOKS
// The stub is reached through the test-only connect-to and trust settings.

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::Result;
using ct::net::FormField;
using ct::net::HeaderField;
using ct::net::HttpsClientSettings;
using ct::test::HttpsStub;
using ct::test::StubAnswer;
using ct::test::StubFraming;
using ct::test::TestCa;

// Gives each test its own stub, clock and sleeper. Requests use a real https URL for idp.test,
// while the settings from env() lead the connection to the stub.
class ProtocolClient : public ::testing::Test {
  protected:
    // The language outlives a single test, so one that switches to Chinese would otherwise change
    // the messages later tests compare.
    void TearDown() override { i18n::set_language("en"); }

    // Built anew for each request, so a test that changes time_limit_ affects the requests it
    // sends afterwards.
    ProtocolEnv env() const {
        HttpsClientSettings s;
        // The stub is constructed with the same shared CA and the name idp.test, so normal
        // certificate checking can stay on.
        s.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        s.connect_to = {stub_.connect_to("idp.test")};
        s.time_limit = time_limit_;
        return ProtocolEnv{clock_, sleeper_, std::move(s)};
    }

    // Drives one request to its end on a private io_context, which lets the tests stay ordinary
    // blocking code. run() returns when no work is left, so the result is read only after the
    // coroutine has ended.
    static Result<ProtocolResponse> run(asio::awaitable<Result<ProtocolResponse>> task) {
        asio::io_context io;
        std::optional<Result<ProtocolResponse>> out;
        // The lambda refers to task and out in this frame, which is sound because io.run()
        // finishes before the function returns.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
        io.run();
        return std::move(*out);
    }

    Result<ProtocolResponse> get(const std::string& url, std::vector<HeaderField> extra = {}) const {
        const ProtocolEnv e = env();
        // The lambda is a coroutine that reaches e, url and extra through its closure object. That
        // temporary lives until the end of this full expression, which includes run(). Storing the
        // awaitable first and running it in a later statement would leave the coroutine with a
        // dead closure.
        return run([&]() -> asio::awaitable<Result<ProtocolResponse>> {
            co_return co_await send_protocol_request(e, ProtocolMethod::get, url, extra, std::nullopt);
        }());
    }

    Result<ProtocolResponse> form(const std::string& url, std::vector<FormField> fields) const {
        const ProtocolEnv e = env();
        return run([&]() -> asio::awaitable<Result<ProtocolResponse>> {
            // Lives in the coroutine's frame, so it is still there while post_form is suspended.
            const std::vector<HeaderField> none;
            co_return co_await post_form(e, url, fields, none);
        }());
    }

    // Only the stall cases shorten it: a full limit keeps slow machines from failing the rest.
    std::chrono::milliseconds time_limit_ = kProtocolRequestTimeLimit;
    ct::test::ManualClock clock_;
    ct::test::ManualSleeper sleeper_{clock_};
    HttpsStub stub_{ct::test::shared_test_ca(), {"idp.test"}};
};

// A 400, a 302 or a body that is not JSON is still a successful result here; callers judge the
// status themselves.
TEST_F(ProtocolClient, AnswersOfEveryStatusAndBodyBecomeResponses) {
    struct Case {
        const char* path;
        unsigned status;
        std::string body;
        StubFraming framing;
        std::string text;  // expected
        bool json_null;
    };
    // Exactly 1048576 bytes, the largest body accepted; the next test sends one byte more.
    const std::string mib(1024 * 1024, 'a');
    // Only the 400 body parses as JSON, so it alone expects a value that is not null. In the
    // latin1 case the lone byte ff is not valid UTF-8 and becomes the three bytes of U+FFFD, so
    // three bytes turn into five. Its literal is split because the b after \xff would be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"/exact", 200, mib, StubFraming::length, mib, true},
        {"/exact-chunked", 200, mib, StubFraming::chunked, mib, true},
        {"/bad-request", 400, R"({"error":"invalid_grant"})", StubFraming::length, R"({"error":"invalid_grant"})", false},
        {"/not-json", 200, "not json", StubFraming::length, "not json", true},
        {"/empty", 200, "", StubFraming::length, "", true},
        {"/latin1", 200, "a\xff" "b", StubFraming::length, "a\xEF\xBF\xBD" "b", true},
        {"/moved", 302, "", StubFraming::length, "", true},
    };
    for (const Case& c : cases) {
        StubAnswer answer;
        answer.status = c.status;
        answer.body = c.body;
        answer.framing = c.framing;
        // 1048576 / 102400 is 10.24, so the large bodies do not fit in ten pieces of this size.
        answer.piece_size = 100 * 1024;
        // The target is on the same stub, so a client that followed the redirect would leave a hit
        // there, which is checked after the loop.
        if (c.status == 302)
            answer.headers = {{"Location", "https://idp.test/target"}};
        stub_.route(c.path, answer);
        const auto response = get(std::string("https://idp.test") + c.path);
        ASSERT_TRUE(response) << c.path << ": " << response.error().message;
        EXPECT_EQ(response->status, c.status) << c.path;
        EXPECT_EQ(response->text.view(), c.text) << c.path;
        EXPECT_EQ(response->json->is_null(), c.json_null) << c.path;
    }
    EXPECT_EQ(stub_.hits("/target"), 0u);
    const auto bad = get("https://idp.test/bad-request");
    ASSERT_TRUE(bad);
    EXPECT_EQ(response_json_object(*bad).value("error", ""), "invalid_grant");
}

// Both framings must hit the limit. A chunked body announces no total length, so its size is only
// known by counting while it is read.
TEST_F(ProtocolClient, OneByteOverTheLimitFailsNamingTheHostAlone) {
    for (StubFraming framing : {StubFraming::length, StubFraming::chunked}) {
        StubAnswer answer;
        answer.body = std::string(1024 * 1024 + 1, 'a');
        answer.framing = framing;
        answer.piece_size = 100 * 1024;
        stub_.route("/secret/big", answer);
        const auto response = get("https://idp.test/secret/big?token=abc");
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message, "Response from idp.test is too large");
    }
    // The route still holds the chunked answer from the last round, so this repeats the same
    // failure in the other language.
    i18n::set_language("zh");
    const auto response = get("https://idp.test/secret/big?token=abc");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "idp.test 的响应过大");
}

TEST_F(ProtocolClient, FixedHeadersComeFirstAndExtraOnesAreAddedNotReplaced) {
    stub_.route("/api", StubAnswer{});
    // The extra header has the same name as a fixed one, which tells adding apart from replacing.
    ASSERT_TRUE(get("https://idp.test/api", {{"Accept", "application/vnd.github+json"}}));
    ASSERT_EQ(stub_.requests().size(), 1u);
    const auto seen = stub_.requests()[0];
    // Comparing whole lists checks order, duplicates and absence at once: the extra Accept must
    // come last, and any further header would fail the test.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "idp.test"},
        {"User-Agent", "corsanth/0.1"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"Accept", "application/vnd.github+json"},
    };
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.headers, expected);  // no Content-Type, Expect or Transfer-Encoding either
}

TEST_F(ProtocolClient, FormPostsCarryOneContentTypeAndTheEncodedFields) {
    stub_.route("/token", StubAnswer{});
    ASSERT_TRUE(form("https://idp.test/token", {}));
    ASSERT_TRUE(form("https://idp.test/token", {{"grant_type", "refresh_token"}, {"v", "a b&c"}}));
    const auto seen = stub_.requests();
    ASSERT_EQ(seen.size(), 2u);
    // An empty field list still posts, with an empty body and a Content-Length of 0. In the second
    // body the space becomes + and the ampersand %26, so the value cannot be taken for two fields.
    const std::vector<std::string> bodies = {"", "grant_type=refresh_token&v=a+b%26c"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].body, bodies[i]);
        // Collected in a list instead of one string, so that a second Content-Type would show.
        std::vector<std::string> content_types;
        std::string length;
        for (const auto& [name, value] : seen[i].headers) {
            if (name == "Content-Type")
                content_types.push_back(value);
            if (name == "Content-Length")
                length = value;
            EXPECT_NE(name, "Expect");
        }
        EXPECT_EQ(content_types, std::vector<std::string>{"application/x-www-form-urlencoded"});
        EXPECT_EQ(length, std::to_string(bodies[i].size()));
        // Stops before index 4 could run past the end. Indexes 0 to 3 hold Host, User-Agent,
        // Accept and Accept-Encoding.
        ASSERT_GE(seen[i].headers.size(), 5u);
        EXPECT_EQ(seen[i].headers[4].first, "Content-Type");  // the first extra header
    }
}

TEST_F(ProtocolClient, FailuresNameTheHostAndNeverThePathOrQuery) {
    // The stalled answer ends only through this limit; the default would make the test wait far
    // longer than needed.
    time_limit_ = 500ms;
    StubAnswer stall;
    stall.stall_before_head = true;
    stub_.route("/secret/stall", stall);
    // The connection closes after 1000 although the body has 4096 bytes. The head has arrived by
    // then, so the failure is one of reading the response, not of the request.
    StubAnswer drop;
    drop.body = std::string(4096, 'x');
    drop.close_after = 1000;
    stub_.route("/secret/drop", drop);

    struct Case {
        const char* path;
        std::vector<HeaderField> extra;
        const char* en;
        const char* zh;
    };
    const std::vector<Case> cases = {
        {"/secret/stall", {}, "Request to idp.test failed", "请求 idp.test 失败"},
        {"/secret/drop", {}, "Failed to read the response from idp.test", "idp.test 的响应读取失败"},
        {"/secret/drop", {{"X-Split", "v\r\nX-Injected: 1"}}, "Request to idp.test failed", "请求 idp.test 失败"},
    };
    // Each path runs once per language, so /secret/drop is requested twice without the extra
    // header and twice with it.
    for (const Case& c : cases) {
        for (const char* lang : {"en", "zh"}) {
            i18n::set_language(lang);
            const auto started = std::chrono::steady_clock::now();
            const auto response = get(std::string("https://idp.test") + c.path + "?token=abc", c.extra);
            ASSERT_FALSE(response) << c.path;
            EXPECT_EQ(response.error().message, std::string(lang) == "en" ? c.en : c.zh) << c.path;
            EXPECT_EQ(response.error().message.find("secret"), std::string::npos);
            EXPECT_EQ(response.error().message.find("token"), std::string::npos);
            // Leaves ample room above the 500 ms limit for a slow machine, yet still catches a
            // limit that is not applied.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.path;
        }
    }
    // The header check refused the request before any connection was made.
    EXPECT_EQ(stub_.hits("/secret/drop"), 2u);

    i18n::set_language("en");
    // The scheme is refused with the endpoint rule's own text, under the display name "Request
    // URL", and that text quotes the URL as given.
    const auto plain = get("http://idp.test/secret?token=abc");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "Request URL must use https: http://idp.test/secret?token=abc");
}

#endif  // CT_TEST_HOOKS

}  // namespace
}  // namespace ct::protocols
