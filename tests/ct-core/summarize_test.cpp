/*
 * Checks how an HTTP request becomes a few lines of text: request line, query, headers and body.
 * summarize_request_body reduces the body first, to chosen fields for known hosts, to its
 * beginning for others, or to its size, and describe_http_request joins that summary with the
 * rest. Control characters are cleaned out and long parts are cut. The labels follow the language
 * set in i18n, which outlasts a call, so the fixture sets English before each test.
 */
#include "ct-core/summarize.hpp"

#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"

namespace ct::core {
namespace {

class Summaries : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
};

std::string body_line(std::string_view host, const HeaderList& headers, std::optional<std::string> body) {
    const std::string text = describe_http_request("POST", std::string(host) + "/x", std::nullopt, headers,
                                                   summarize_request_body(host, headers, body));
    // The body comes last, so the text after the final line break is its line; a text of one line
    // means there is no body to show.
    const auto lf = text.rfind('\n');
    return lf == std::string::npos ? std::string() : text.substr(lf + 1);
}

TEST_F(Summaries, KnownServicesShowOnlyTheirFields) {
    struct Case {
        std::string_view host;
        HeaderList headers;
        std::string body;
        std::string line;
    };
    // Objects, nulls and names such as `messages` and `card[number]` are left out, and
    // `metadata[channel]` shows as `channel`. Header names match in any case, and the first match
    // wins. A long value is cut to 39 characters and an ellipsis. Where no field can be read, as
    // for an array, only the size is given: `["model","m"]` is 13 B.
    const Case cases[] = {
        {"api.openai.com",
         {},
         R"({"model":"m","messages":[{"role":"user"}],"stream":true})",
         "body model=m · stream=true"},
        {"eu.API.OpenAI.com", {}, R"({"n":2,"size":1.5,"voice":null,"purpose":{"x":1}})", "body n=2 · size=1.5"},
        {"api.stripe.com", {}, "amount=100&currency=usd&card[number]=4242", "body amount=100 · currency=usd"},
        {"sts.us-east-1.amazonaws.com",
         {{"Content-Type", "x"}, {"X-Amz-Target", "Service.Op"}, {"x-amz-target", "second"}},
         "Action=Get",
         "body target=Service.Op · Action=Get"},
        {"hooks.slack.com", {}, "metadata[channel]=C1&text=hi+there%21&user", "body channel=C1 · text=hi there!"},
        {"api.github.com",
         {},
         R"({"title":"line\nbreak\u202Ehidden","private":false})",
         "body private=false · title=line breakhidden"},
        {"api.anthropic.com",
         {},
         R"({"model":")" + std::string(50, 'm') + R"("})",
         "body model=" + std::string(39, 'm') + "…"},
        {"api.openai.com", {}, std::string(2048, 'x'), "body (2048 B)"},
        {"api.openai.com", {}, R"(["model","m"])", "body (13 B)"},
        {"api.openai.com", {}, "  {broken", "body (9 B)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(body_line(c.host, c.headers, c.body), c.line);
    }
    const auto none = summarize_request_body("api.openai.com", {}, std::nullopt);
    EXPECT_EQ(none.kind, BodySummary::Kind::none);
    // The target header alone is enough for a summary, with no body present.
    EXPECT_EQ(summarize_request_body("amazonaws.com", {{"X-AMZ-TARGET", "T"}}, std::nullopt).text, "target=T");
}

TEST_F(Summaries, HostsMatchThemselvesAndNamesBelowThem) {
    // A suffix counts only after a dot, and the parent `openai.com` is not covered by the rule for
    // `api.openai.com`.
    for (std::string_view host : {"api.openai.com.evil.example", "xapi.openai.com", "openai.com", "notslack.com"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(summarize_request_body(host, {}, std::string("model=m")).kind, BodySummary::Kind::text);
    }
    EXPECT_EQ(body_summary_rules()[4].host, "slack.com");
    EXPECT_EQ(summarize_request_body("slack.com", {}, std::string("channel=c")).kind, BodySummary::Kind::fields);
}

TEST_F(Summaries, OtherHostsShowTheBeginningOfTheBody) {
    EXPECT_EQ(body_line("example.com", {}, std::string(60, 'a')), "body " + std::string(60, 'a'));
    // The limit is 60 characters including the ellipsis: 60 stay whole, 61 become 59 and the mark.
    EXPECT_EQ(body_line("example.com", {}, std::string(61, 'a')), "body " + std::string(59, 'a') + "… (61 B)");
    EXPECT_EQ(body_line("example.com", {}, std::string("a\r\n\tb\x1b[2J")), "body a b [2J") << "no control character";
    EXPECT_EQ(body_line("example.com", {}, std::string()), "") << "an empty body has no line";
}

TEST_F(Summaries, RequestLinesAreCleanedAndCut) {
    const HeaderList headers = {{"Accept", "a\nb"}, {"X-Long", std::string(100, 'h')}};
    const std::string text =
        describe_http_request("GET", "api.example.com/v1\x1b]0;x", std::string("a=1&b=%20"), headers, BodySummary{});
    // The line may take 80 characters: `headers Accept: a b, X-Long: ` is 29, 50 h follow, and the
    // ellipsis is the last.
    const std::string expected_headers = "headers Accept: a b, X-Long: " + std::string(79 - 29, 'h') + "…";
    EXPECT_EQ(text, "GET api.example.com/v1 ]0;x\n?a=1&b=%20\n" + expected_headers);
    // Here the limit is 120: six characters for `GET h/`, 113 p and the ellipsis.
    EXPECT_EQ(describe_http_request("GET", "h/" + std::string(200, 'p'), std::nullopt, {}, BodySummary{}),
              "GET h/" + std::string(113, 'p') + "…");
    EXPECT_EQ(describe_http_request("GET", "h/", std::string(), {}, BodySummary{}), "GET h/") << "empty query";
    i18n::set_language("zh");
    EXPECT_EQ(
        describe_http_request("PUT", "h/", std::nullopt, {{"A", "b"}}, BodySummary{BodySummary::Kind::size, {}, 512}),
        "PUT h/\n请求头 A: b\n请求体 (512 B)");
}

TEST_F(Summaries, FormComponentsDecodeLeniently) {
    // An escape that is not two hex digits stays as written, here `%zz` and the cut-off `%2`.
    EXPECT_EQ(form_decode_component("a+b%41%4a%zz%2"), "a bAJ%zz%2");
    // Three escaped bytes give one euro sign, and the stray ff, which is not UTF-8, becomes
    // U+FFFD.
    EXPECT_EQ(form_decode_component("%E2%82%AC%ff"), "€\xEF\xBF\xBD");
    EXPECT_EQ(form_decode_component(""), "");
}

}  // namespace
}  // namespace ct::core
