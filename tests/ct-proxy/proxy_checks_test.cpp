/*
 * Exercises the checks that decide whether a proxied HTTP call may go out, and the one-line
 * summary of such a call. Host patterns are tried alone first, then inside the URL check, then
 * through the method check, which also needs a stored configuration and passes URL refusals on.
 * Refusal texts are compared word for word, so the current language is shared state that must be
 * set before those tests run.
 */
#include "ct-proxy/proxy_checks.hpp"

#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"
#include "ct-proxy/allowed_hosts.hpp"

namespace ct::proxy {
namespace {

// The URL test leaves the language at zh when it ends, so setting it before each test, not once,
// keeps the tests independent of their order. The aliases below let one fixture serve two suite
// names.
class English : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
};

using ProxyUrlRule = English;
using ProxyMethodRule = English;

TEST(HostAllowed, MatchesExactNamesAndSubdomainPatterns) {
    const std::vector<std::string> hosts = {"api.example.com", "*.corp.example"};
    struct Case {
        std::string_view host;
        bool allowed;
    };
    // For *.corp.example a host must end in .corp.example with at least one byte before that dot:
    // a.b.corp.example passes, while corp.example, xcorp.example and .corp.example fail. Exact
    // names ignore ASCII case but are not trimmed, so a trailing dot or leading space makes a
    // different host.
    const Case cases[] = {
        {"api.example.com", true},    {"API.EXAMPLE.COM", true}, {"api.example.com.", false},
        {"x.api.example.com", false}, {"a.corp.example", true},  {"a.b.corp.example", true},
        {"corp.example", false},      {"xcorp.example", false},  {".corp.example", false},
        {" api.example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_allowed(c.host, hosts), c.allowed) << c.host;
    EXPECT_FALSE(host_allowed("anything", {"*."}));
    EXPECT_TRUE(host_allowed("*.", {"*."})) << "a pattern shorter than 3 bytes compares whole";
}

TEST_F(ProxyUrlRule, ChecksInOrderWithTheirTexts) {
    const std::vector<std::string> hosts = {"api.example.com", "*.example.org"};
    struct Case {
        std::string url;
        std::string error;  // empty: allowed
    };
    // The prefix is 24 bytes, so 7976 more make 8000, the longest URL accepted here, and 7977 make
    // 8001. The row with both user:pw and port 8443 breaks two rules and fixes which one is
    // reported: the credentials. An empty user and password, as in ":@", count as none.
    const Case cases[] = {
        {"https://api.example.com:443/v1", ""},
        {"https://a.example.org/", ""},
        {"https://:@api.example.com/", ""},
        {std::string("https://api.example.com/") + std::string(7976, 'a'), ""},
        {std::string("https://api.example.com/") + std::string(7977, 'a'), "url must be a string"},
        {"not a url", "Invalid url"},
        {"http://api.example.com/", "Proxied calls only allow https"},
        {"ftp://api.example.com/", "Proxied calls only allow https"},
        {"https://user@api.example.com/", "url must not contain a username or password"},
        {"https://:pw@api.example.com/", "url must not contain a username or password"},
        {"https://user:pw@api.example.com:8443/", "url must not contain a username or password"},
        {"https://api.example.com:8443/", "Proxied calls only allow the default port 443"},
        {"https://example.org/",
         "Host example.org is not allowed for this credential (api.example.com, *.example.org); use "
         "credential_configure_http to add it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        const auto checked = check_proxy_url(c.url, hosts);
        // The message is read only from a refusal: gtest evaluates the streamed operand in the
        // first branch only when the expectation fails.
        if (c.error.empty())
            EXPECT_TRUE(checked.ok()) << checked.error().message;
        else if (checked.ok())
            ADD_FAILURE() << "allowed";
        else
            EXPECT_EQ(checked.error().message, c.error);
    }
    // The translation also changes the separator between the listed hosts, not just the sentence
    // around them.
    i18n::set_language("zh");
    const auto refused = check_proxy_url("https://example.org/", hosts);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "域名 example.org 不在该凭证允许的范围内（api.example.com、*.example.org）；如需新增请用 "
              "credential_configure_http");
}

TEST_F(ProxyUrlRule, HostsBeyondAsciiAreComparedAsTheirALabels) {
    for (std::string_view url : {"https://bücher.example/", "https://b%C3%BCcher.example/", "https://BÜCHER.example/"}) {
        SCOPED_TRACE(url);
        const auto allowed = check_proxy_url(url, {"xn--bcher-kva.example"});
        ASSERT_TRUE(allowed.ok()) << allowed.error().message;
        EXPECT_EQ(allowed->host, "xn--bcher-kva.example");
        // Only the URL's host is converted, not the list entries, so the Unicode entry does not
        // match. The wildcard fails too, because "-" and not "." precedes "bcher-kva" in the host.
        const auto refused = check_proxy_url(url, {"bücher.example", "*.bcher-kva.example"});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message,
                  "Host xn--bcher-kva.example is not allowed for this credential (bücher.example, *.bcher-kva.example); "
                  "use credential_configure_http to add it");
        EXPECT_EQ(summarize_http_request(std::nullopt, url), "GET xn--bcher-kva.example/");
    }
    EXPECT_FALSE(check_proxy_url("https://xn--a.example/", {"*.example"}).ok()) << "an A-label that decodes to nothing";
}

TEST_F(ProxyMethodRule, NeedsAConfigurationAndOneOfSixMethods) {
    vault::CredentialRecord record;
    auto none = check_proxy_method(record, std::nullopt, "https://api.example.com/");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "This credential has no proxy configuration; set the allowed hosts with credential_configure_http "
              "first");

    record.http.emplace().allowed_hosts = {"api.example.com"};
    const auto defaulted = check_proxy_method(record, std::nullopt, "https://api.example.com/v1");
    ASSERT_TRUE(defaulted.ok());
    EXPECT_EQ(defaulted->method, "GET");
    EXPECT_EQ(defaulted->url.path, "/v1");
    EXPECT_EQ(check_proxy_method(record, std::string("patch"), "https://api.example.com/")->method, "PATCH");
    // An empty method is refused, unlike an absent one, which becomes GET. The last entry has a
    // long s (U+017F), whose Unicode upper case is S; it must not pass as POST.
    for (std::string method : {"TRACE", "OPTIONS", "", "poſt"}) {
        const auto refused = check_proxy_method(record, method, "https://api.example.com/");
        ASSERT_FALSE(refused.ok()) << method;
        EXPECT_EQ(refused.error().message, "Unsupported method");
    }
    const auto http = check_proxy_method(record, std::string("GET"), "http://api.example.com/");
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error().message, "Proxied calls only allow https");
}

TEST(SummarizeHttpRequest, NamesMethodHostAndPath) {
    // The query and fragment are dropped, so a value such as secret=1 never reaches the summary.
    EXPECT_EQ(summarize_http_request(std::string("post"), "https://API.example.com/v1/x?secret=1#f"),
              "POST api.example.com/v1/x");
    EXPECT_EQ(summarize_http_request(std::nullopt, "https://api.example.com"), "GET api.example.com/");
    EXPECT_EQ(summarize_http_request(std::nullopt, "::"), std::nullopt);
    // Uncut, this would be 4 bytes for "GET ", 9 for the host and 401 for the path, 414 in all;
    // the summary stops at 300.
    const auto long_one = summarize_http_request(std::nullopt, "https://a.example/" + std::string(400, 'x'));
    ASSERT_TRUE(long_one.has_value());
    EXPECT_EQ(long_one->size(), 300u);
}

}  // namespace
}  // namespace ct::proxy
