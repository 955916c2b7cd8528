#include "ct-proxy/proxy_call.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "ct-vault/write_lock.hpp"
#include "proxy_test_support.hpp"
#include "support/https_stub.hpp"
#include "support/json_text.hpp"
#include "support/test_ca.hpp"

namespace ct::proxy {
namespace {

namespace asio = boost::asio;
using base::json::Json;
using ct::test::compact;
using ct::test::parsed;
using test::HttpsStub;
using test::StubAnswer;
using test::StubRequest;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-live-Zq8Lm3";
constexpr const char* kEcho = "api.echo.test";
constexpr const char* kIdn = "xn--bcher-kva.example";

// The loopback stub under api.echo.test; a vault with credentials in a temporary folder.
class ProxyCall : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        stub.route("/echo", StubAnswer{200, {{"Content-Type", "text/plain"}}, "ok"});
        env.client.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        env.client.connect_to = {stub.connect_to(kEcho), stub.connect_to(kIdn)};
        env.client.time_limit = 10s;
        env.client.body_limit = kMaxResponseBodyBytes;
        vault::HttpConfig http;
        http.allowed_hosts = {kEcho};
        http.inject.emplace().headers = vault::TextMap{{"Authorization", "Bearer {{value}}"}};
        store("key", http);
    }

    HttpsStub stub{ct::test::shared_test_ca(), {kEcho, kIdn}};
    vault::testing::TempDir tmp;
    vault::Vault vault = vault::testing::make_unlocked_vault(tmp.path());
    ProxyCallEnv env;

    void store(std::string_view name, std::optional<vault::HttpConfig> http) {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = name;
        write.value = kKey;
        write.http = std::move(http);
        write.overwrite = true;
        auto written = vault::set_credential(vault, write);
        ASSERT_TRUE(written.ok()) << written.error().message;
    }

    base::Result<ProxyResponse> call(ProxyRequest request) {
        if (request.type.empty())
            request.type = "api";
        if (request.name.empty())
            request.name = "key";
        return proxy_test::run_to_end<base::Result<ProxyResponse>>([&] { return run_proxy_call(vault, request, env); });
    }

    static ProxyRequest to(std::string url) {
        ProxyRequest r;
        r.url = std::move(url);
        return r;
    }

    // The headers of the last request the stub saw that are not libcurl's own.
    std::vector<std::pair<std::string, std::string>> sent_headers() {
        const auto requests = stub.requests();
        std::vector<std::pair<std::string, std::string>> out;
        if (requests.empty())
            return out;
        for (const auto& [name, value] : requests.back().headers)
            if (name != "Host")
                out.emplace_back(name, value);
        return out;
    }
};

std::string proxy_call_error_of(const base::Result<ProxyResponse>& r) {
    return r.ok() ? "(ok " + std::to_string(r->status) + ")" : r.error().message;
}

TEST_F(ProxyCall, HeadersGoOutDefaultsThenTheCallersThenTheInjected) {
    ProxyRequest r = to("https://api.echo.test/echo?k=2&a=0");
    r.headers = {{"User-Agent", "mine"}, {"Host", "evil.test"}, {"Connection", "close"}, {"Content-Length", "5"},
                 {"authorization", "caller"}, {"X-Custom", "1"}, {"TE", "x"}, {"Proxy-Authorization", "p"}};
    r.query = {{"k", "1"}, {"b", "2 3"}};
    vault::HttpConfig http;
    http.allowed_hosts = {kEcho};
    http.inject.emplace().headers = vault::TextMap{{"Authorization", "Bearer {{value}}"}};
    http.inject->query = vault::TextMap{{"k", "{{value}}"}};
    store("key", http);
    const auto sent = call(r);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    const auto headers = sent_headers();
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "corsanth/0.1"},
                                                                          {"Accept-Encoding", "identity"},
                                                                          {"User-Agent", "mine"},
                                                                          {"X-Custom", "1"},
                                                                          {"Authorization", "Bearer sk-live-Zq8Lm3"}}));
    EXPECT_EQ(stub.requests().back().target, "/echo?a=0&b=2+3&k=sk-live-Zq8Lm3");
    EXPECT_EQ(stub.requests().back().method, "GET");

    // No pair at all: no "?".
    http.inject->query.reset();
    store("key", http);
    ASSERT_TRUE(call(to("https://api.echo.test/echo")).ok());
    EXPECT_EQ(stub.requests().back().target, "/echo");
}

TEST_F(ProxyCall, BodiesAndMethods) {
    struct Case {
        std::string_view label;
        std::optional<std::string> method;
        std::optional<std::string_view> body;  // JSON text
        std::optional<std::string_view> content_type;  // the caller's
        std::string_view expected_body;                // or the error
        std::optional<std::string_view> expected_type;
        bool fails = false;
    };
    const std::string big(kMaxRequestBodyBytes, 'x');
    const std::string too_big(kMaxRequestBodyBytes + 1, 'x');
    const std::string big_json = "\"" + big + "\"";
    const std::string too_big_json = "\"" + too_big + "\"";
    const Case cases[] = {
        {"object", "POST", R"({"a":1})", std::nullopt, R"({"a":1})", "application/json"},
        {"caller type kept alone", "post", R"({"a":1})", "text/plain", R"({"a":1})", "text/plain"},
        {"string adds no type", "PUT", R"("plain")", std::nullopt, "plain", std::nullopt},
        {"null", "PATCH", "null", std::nullopt, "null", "application/json"},
        {"GET with a body", "GET", "null", std::nullopt, "GET requests cannot have a body", std::nullopt, true},
        {"HEAD with a body", "head", R"("")", std::nullopt, "HEAD requests cannot have a body", std::nullopt, true},
        {"1 MiB", "POST", big_json, std::nullopt, big, std::nullopt},
        {"1 MiB and a byte", "POST", too_big_json, std::nullopt, "Request body too large (limit 1MB)", std::nullopt,
         true},
        {"unknown method", "OPTIONS", std::nullopt, std::nullopt, "Unsupported method OPTIONS", std::nullopt, true},
        {"the key as method", std::string(kKey), std::nullopt, std::nullopt, "Unsupported method [REDACTED]",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProxyRequest r = to("https://api.echo.test/echo");
        r.method = c.method;
        if (c.body)
            r.body = parsed(*c.body);
        if (c.content_type)
            r.headers = {{"content-type", base::SecretString(*c.content_type)}};
        const std::size_t before = stub.requests().size();
        const auto sent = call(r);
        if (c.fails) {
            EXPECT_EQ(proxy_call_error_of(sent), c.expected_body);
            EXPECT_EQ(stub.requests().size(), before) << "nothing is sent";
            continue;
        }
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        const StubRequest seen = stub.requests().back();
        EXPECT_EQ(seen.method, base::ascii_upper(*c.method));
        EXPECT_EQ(seen.body, c.expected_body);
        std::optional<std::string> type;
        std::size_t types = 0;
        for (const auto& [name, value] : seen.headers)
            if (base::ascii_lower(name) == "content-type") {
                type = value;
                ++types;
            }
        EXPECT_LE(types, 1u);
        if (c.expected_type)
            EXPECT_EQ(type, std::string(*c.expected_type));
        else
            EXPECT_TRUE(!type || type->empty() || *type == "application/x-www-form-urlencoded") << *type;
    }
    ProxyRequest get = to("https://api.echo.test/echo");
    get.method = "get";
    ASSERT_TRUE(call(get).ok());
    EXPECT_EQ(stub.requests().back().method, "GET");
}

TEST_F(ProxyCall, AMethodWithoutABodyGoesOutUnderItsOwnName) {
    struct Case {
        std::string_view method;
        std::optional<std::string> content_length;  // as the service sees it
    };
    for (const Case& c : {Case{"POST", "0"}, Case{"PUT", "0"}, Case{"PATCH", "0"}, Case{"DELETE", std::nullopt}}) {
        SCOPED_TRACE(c.method);
        ProxyRequest r = to("https://api.echo.test/echo");
        r.method = std::string(c.method);
        const auto sent = call(r);
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        EXPECT_EQ(sent->status, 200);
        const StubRequest seen = stub.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, "");
        std::optional<std::string> length;
        for (const auto& [name, value] : seen.headers)
            if (base::ascii_lower(name) == "content-length")
                length = value;
        EXPECT_EQ(length, c.content_length);
    }
}

TEST_F(ProxyCall, UrlsAndInjectionRulesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        std::string url;
        std::string_view error;  // empty: sent
    };
    const Case cases[] = {
        {"https://api.echo.test:443/echo", ""},
        {"https://api.echo.test:8443/echo", "Proxied calls only allow the default port 443"},
        {"http://api.echo.test/echo", "Proxied calls only allow https"},
        {"https://user@api.echo.test/echo", "url must not contain a username or password"},
        {"https://api.echo.test/" + std::string(8001 - 22, 'x'), "url must be a string"},
        {"", "Invalid url"},
        {"https://bücher.example/echo",
         "Host xn--bcher-kva.example is not allowed for this credential (api.echo.test); use "
         "credential_configure_http to add it"},
    };
    ASSERT_EQ(cases[4].url.size(), 8001u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 50));
        const std::size_t before = stub.requests().size();
        const auto sent = call(to(c.url));
        if (c.error.empty()) {
            EXPECT_TRUE(sent.ok()) << sent.error().message;
        } else {
            EXPECT_EQ(proxy_call_error_of(sent), c.error);
            EXPECT_EQ(stub.requests().size(), before);
        }
    }
    vault::HttpConfig idn;
    idn.allowed_hosts = {kIdn};
    idn.inject.emplace().basic = vault::BasicAuth{"u", "{{value}}"};
    store("key", idn);
    ASSERT_TRUE(call(to("https://bücher.example/echo")).ok());
    EXPECT_EQ(sent_headers().back(),
              (std::pair<std::string, std::string>{"Authorization", "Basic " + base::base64_encode(std::span<const std::uint8_t>(
                                                                                  reinterpret_cast<const std::uint8_t*>("u:sk-live-Zq8Lm3"), 16))}));

    vault::HttpConfig no_rule;
    no_rule.allowed_hosts = {kEcho};
    store("key", no_rule);
    EXPECT_EQ(proxy_call_error_of(call(to("https://api.echo.test/echo"))), "This credential has no injection rule");
    store("key", std::nullopt);
    EXPECT_EQ(proxy_call_error_of(call(to("https://api.echo.test/echo"))),
              "\"api/key\" has no proxy configuration; set the allowed hosts with credential_configure_http first");
    ProxyRequest missing = to("https://api.echo.test/echo");
    missing.name = "nope";
    EXPECT_EQ(proxy_call_error_of(call(missing)), "Credential \"api/nope\" not found");
}

// The token engine stands in as a scripted source here; the road from its token to the request
// and to the redaction is the proxy's own.
TEST_F(ProxyCall, TokenKindsInjectTheAccessToken) {
    std::vector<std::string> asked;
    env.access_token = [&](const vault::Vault&, const std::string& type,
                           const std::string& name) -> asio::awaitable<base::Result<base::SecretString>> {
        asked.push_back(type + "/" + name);
        co_return base::SecretString("tok-9f8e7d");
    };
    vault::HttpConfig http;
    http.allowed_hosts = {kEcho};
    http.proxy_only = true;
    store("oauth", http);
    ASSERT_TRUE(vault::update_vault(vault, [](vault::VaultData& data) -> base::Status {
                    data.credentials["api"]["oauth"].kind = vault::Kind::oauth2;
                    return {};
                }).ok());
    stub.route("/token-echo", StubAnswer{200, {{"Content-Type", "text/plain"}}, "you sent TOK-9F8E7D"});
    ProxyRequest r = to("https://api.echo.test/token-echo");
    r.name = "oauth";
    const auto sent = call(r);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(sent_headers().back(), (std::pair<std::string, std::string>{"Authorization", "Bearer tok-9f8e7d"}));
    EXPECT_EQ(sent->body.view(), "you sent [REDACTED]");
    EXPECT_EQ(asked, std::vector<std::string>{"api/oauth"});

    // With a rule, the token is the field access_token.
    http.inject.emplace().query = vault::TextMap{{"access_token", "{{access_token}}"}};
    store("oauth", http);
    ASSERT_TRUE(vault::update_vault(vault, [](vault::VaultData& data) -> base::Status {
                    data.credentials["api"]["oauth"].kind = vault::Kind::oauth2;
                    return {};
                }).ok());
    ASSERT_TRUE(call(r).ok());
    EXPECT_EQ(stub.requests().back().target, "/token-echo?access_token=tok-9f8e7d");

    env.access_token = [](const vault::Vault&, const std::string&,
                          const std::string&) -> asio::awaitable<base::Result<base::SecretString>> {
        co_return base::Error::other("token endpoint said no");
    };
    EXPECT_EQ(proxy_call_error_of(call(r)), "token endpoint said no");
}

TEST_F(ProxyCall, SendingFailuresNameTheHostAndLeakNoSecret) {
    ProxyRequest bad = to("https://api.echo.test/echo");
    bad.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
    EXPECT_EQ(proxy_call_error_of(call(bad)), "Request to api.echo.test failed: invalid header value");
    EXPECT_EQ(stub.connections(), 0u);
    bad.headers = {{"bad name", "1"}};
    EXPECT_EQ(proxy_call_error_of(call(bad)), "Invalid header name \"bad name\"");

    stub.route("/stall", StubAnswer{.stall_before_head = true});
    env.client.time_limit = 300ms;
    EXPECT_EQ(proxy_call_error_of(call(to("https://api.echo.test/stall"))), "Request to api.echo.test failed: Timeout was reached");
}

// ---- the response side ----

namespace response_side {

// The suite of the response side; the name shadows the record type only in here.
class ProxyResponse : public ProxyCall {};

std::string b64(std::string_view s) {
    return base::base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST_F(ProxyResponse, ResponsesAreFilteredRedactedAndBounded) {
    const std::string key(kKey);
    struct Case {
        std::string label;
        StubAnswer answer;
        std::string expected;  // the answer's JSON without headers, or "error: ..."
    };
    std::string deltas;
    for (std::string_view piece : {"sk-live", "-Zq8", "Lm3"})
        deltas += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(piece) + "\"}}]}\n\n";
    const std::string events = "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hi\"}}\n\n" +
                               std::string(5000 - 61, 'x');
    Case cases[] = {
        {"forms of the key", {200, {{"Content-Type", "text/plain"}}, key + " " + base::ascii_upper(key) + " " + b64(key) + " sk-live-Zq8Lm3%20 " + "736b2d6c6976652d5a71384c6d33"},
         R"({"body":"[REDACTED] [REDACTED] [REDACTED] [REDACTED]%20 [REDACTED]","body_encoding":"text","status":200,"truncated":false})"},
        {"302 unfollowed", {302, {{"Location", "https://api.echo.test/next"}}, ""},
         R"({"body":"","body_encoding":"base64","status":302,"truncated":false})"},
        {"json with charset", {200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"a":"é"})"},
         R"({"body":"{\"a\":\"é\"}","body_encoding":"text","status":200,"truncated":false})"},
        {"vnd json", {200, {{"Content-Type", "application/vnd.api+json"}}, "[]"},
         R"({"body":"[]","body_encoding":"text","status":200,"truncated":false})"},
        {"octet stream", {200, {{"Content-Type", "application/octet-stream"}}, std::string("\x00\x01\xff", 3)},
         R"({"body":"AAH/","body_encoding":"base64","status":200,"truncated":false})"},
        {"octet stream with the key", {200, {{"Content-Type", "application/octet-stream"}}, "\x01" + key},
         "error: The response contains a credential secret; refusing to return this binary response"},
        {"no type, zero byte", {200, {}, std::string("a\0b", 3)},
         R"({"body":"YQBi","body_encoding":"base64","status":200,"truncated":false})"},
        {"no type, text", {200, {}, "plain"},
         R"({"body":"plain","body_encoding":"text","status":200,"truncated":false})"},
        {"empty 204", {204, {}, ""}, R"({"body":"","body_encoding":"base64","status":204,"truncated":false})"},
        {"deltas spell the key", {200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}, deltas},
         R"({"body":"[REDACTED]","body_encoding":"text","status":200,"stream":{"events":3,"text":"[REDACTED]"},"truncated":false})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        stub.route("/answer", c.answer);
        const auto got = call(to("https://api.echo.test/answer"));
        if (!got.ok()) {
            EXPECT_EQ("error: " + got.error().message, c.expected);
            continue;
        }
        Json answer = proxy_response_to_json(*got);
        answer.erase("headers");
        EXPECT_EQ(compact(answer), c.expected);
    }

    stub.route("/events", StubAnswer{200, {{"Content-Type", "text/event-stream"}}, events});
    const auto summarised = call(to("https://api.echo.test/events"));
    ASSERT_TRUE(summarised.ok()) << summarised.error().message;
    EXPECT_EQ(summarised->body.size(), 4000u);
    EXPECT_TRUE(summarised->truncated);
    EXPECT_EQ(summarised->stream->text.view(), "hi");

    std::string accents;
    for (std::size_t i = 0; i < kMaxReturnedBodyChars + 1; ++i)
        accents += "é";
    stub.route("/long", StubAnswer{200, {{"Content-Type", "text/plain; charset=utf-8"}}, accents});
    const auto long_one = call(to("https://api.echo.test/long"));
    ASSERT_TRUE(long_one.ok()) << long_one.error().message;
    EXPECT_EQ(long_one->body.size(), 2 * kMaxReturnedBodyChars);
    EXPECT_TRUE(long_one->truncated);
}

TEST_F(ProxyResponse, ResponseHeadersAreAShortListRedacted) {
    stub.route("/headers", StubAnswer{200,
                                      {{"Content-Type", "text/plain"},
                                       {"Set-Cookie", "s=1"},
                                       {"Server", "stub"},
                                       {"X-RateLimit-Remaining", "9"},
                                       {"Retry-After", "3"},
                                       {"Location", "https://api.echo.test/?token=sk-live-Zq8Lm3"},
                                       {"Link", "<a>; rel=first"},
                                       {"Link", "<b>; rel=second"}},
                                      "ok"});
    const auto got = call(to("https://api.echo.test/headers"));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->headers, (std::map<std::string, std::string>{{"content-length", "2"},
                                                                {"content-type", "text/plain"},
                                                                {"link", "<b>; rel=second"},
                                                                {"location", "https://api.echo.test/?token=[REDACTED]"},
                                                                {"retry-after", "3"},
                                                                {"x-ratelimit-remaining", "9"}}));
}

TEST_F(ProxyResponse, BodiesAreReadUpToFiveMebibytes) {
    stub.route("/full", StubAnswer{200, {{"Content-Type", "application/octet-stream"}}, std::string(kMaxResponseBodyBytes, 'a')});
    const auto full = call(to("https://api.echo.test/full"));
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->body_encoding, "base64");
    stub.route("/over", StubAnswer{200, {{"Content-Type", "application/octet-stream"}}, std::string(kMaxResponseBodyBytes + 1, 'a')});
    EXPECT_EQ(proxy_call_error_of(call(to("https://api.echo.test/over"))), "Response from api.echo.test is too large");
}

}  // namespace response_side

TEST(EventStream, SummariesJoinTheRecognisedDeltas) {
    struct Case {
        std::string_view label;
        std::string_view stream;
        std::optional<std::string_view> text;  // none: no summary
        std::uint64_t events = 0;
    };
    const Case cases[] = {
        {"openai", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"text\":\"b\"},{\"text\":\"c\"}]}\n\ndata: [DONE]\n\n", "abc", 2},
        {"responses", "event: x\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"r\"}\n\n", "r", 1},
        {"anthropic", "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"t\"}}\r\n\r\n", "t", 1},
        {"gemini", "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"g1\"},{\"text\":5},{\"text\":\"g2\"}]}}]}", "g1g2", 1},
        {"comments and names only", ": keep-alive\n\nevent: ping\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n", "", 1},
        {"multi-line data", "data: {\"type\":\"response.output_text.delta\",\ndata: \"delta\":\"m\"}\n\n", "m", 1},
        {"no recognised delta", "data: {\"x\":1}\n\ndata: [DONE]\n\ndata: not json\n\n", std::nullopt},
        {"numbers are no text", "data: {\"choices\":[{\"delta\":{\"content\":1}}]}\n\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto summary = summarize_event_stream(c.stream);
        ASSERT_EQ(summary.has_value(), c.text.has_value());
        if (!summary)
            continue;
        EXPECT_EQ(summary->text.view(), *c.text);
        EXPECT_EQ(summary->events, c.events);
    }
    EXPECT_EQ(split_by_pattern("a\r\n\r\nb\n\nc", "\\r?\\n\\r?\\n"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(split_by_pattern("", "x"), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace ct::proxy
