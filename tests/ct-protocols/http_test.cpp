/*
 * Checks the parts of the protocol code that need no network: the endpoint URL rule, the message
 * for a refused token request and the JSON object taken from a response. Responses are built by
 * hand from a status and a body and passed straight to the functions under test. Messages depend
 * on a language setting that outlives a test, so the shared fixture puts it back to English each
 * time. Expected texts are compared in full, so a change of wording in either language has to be
 * made here too.
 */
#include "ct-protocols/http.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"

namespace ct::protocols {
namespace {

using ct::base::json::Json;

// The aliases below give each group its own suite name in the test output while sharing this one
// class.
class Bilingual : public ::testing::Test {
  protected:
    void TearDown() override { i18n::set_language("en"); }
};

using EndpointRule = Bilingual;
using TokenErrorMessage = Bilingual;

ProtocolResponse response(std::uint16_t status, std::string_view body) {
    ProtocolResponse r;
    r.status = status;
    r.text = ct::base::SecretString(body);
    // With exceptions turned off, a body that does not parse gives a discarded value. It is not
    // stored, so json keeps its default, which reads as null.
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded())
        r.json = std::move(parsed);
    return r;
}

TEST_F(EndpointRule, GivesTheNormalFormOfHttpsUrls) {
    struct Case {
        std::string_view url, normal;
    };
    // In order: scheme and host are lower-cased and a path is added; the default port 443 goes and
    // the space becomes %20; an empty user and password are dropped, not refused; the
    // international host turns into its ASCII form; the IPv6 address is shortened while port 8443
    // stays; outer spaces and the inner tab vanish.
    const Case cases[] = {
        {"HTTPS://IDP", "https://idp/"},
        {"https://idp:443/token?a=b c", "https://idp/token?a=b%20c"},
        {"https://:@idp/x", "https://idp/x"},
        {"https://bücher.example/t", "https://xn--bcher-kva.example/t"},
        {"https://[0:0::1]:8443", "https://[::1]:8443/"},
        {" https://idp/\tt ", "https://idp/t"},
    };
    for (const auto& c : cases) {
        const auto normal = check_endpoint_url(c.url, "token_url");
        ASSERT_TRUE(normal.ok()) << c.url << ": " << normal.error().message;
        EXPECT_EQ(*normal, c.normal);
    }
}

TEST_F(EndpointRule, RefusesWithTheDisplayNameInBothLanguages) {
    struct Case {
        std::string_view url, name, en, zh;
    };
    // A user name alone or a password alone is enough for refusal, and those two messages leave
    // the URL out, as it would show the credentials. Plain http is refused even for a loopback
    // address.
    const Case cases[] = {
        {"http://127.0.0.1:8080/token", "token_url", "token_url must use https: http://127.0.0.1:8080/token",
         "token_url 必须使用 https：http://127.0.0.1:8080/token"},
        {"file:///x", "token_url", "token_url must use https: file:///x", "token_url 必须使用 https：file:///x"},
        {"https://user@idp/", "token_url", "token_url must not contain a username or password",
         "token_url 不能包含用户名或密码"},
        {"https://:pw@idp/", "token_url", "token_url must not contain a username or password",
         "token_url 不能包含用户名或密码"},
        {"not a url", "api_base_url", "api_base_url is not a valid URL: not a url",
         "api_base_url 不是合法 URL：not a url"},
        {"https://☃.example/", "Request URL", "Request URL is not a valid URL: https://☃.example/",
         "Request URL 不是合法 URL：https://☃.example/"},
    };
    for (const auto& c : cases) {
        for (const auto& [lang, expected] : {std::pair{"en", c.en}, std::pair{"zh", c.zh}}) {
            i18n::set_language(lang);
            const auto refused = check_endpoint_url(c.url, c.name);
            ASSERT_FALSE(refused.ok()) << c.url;
            EXPECT_EQ(refused.error().message, expected);
        }
    }
}

TEST_F(TokenErrorMessage, NamesOnlyStatusAndAKnownCode) {
    // The description carries a made-up secret; comparing the full text proves that none of it
    // reaches the message.
    const auto known = response(401, R"({"error":"invalid_client","error_description":"secret abc is wrong"})");
    EXPECT_EQ(token_error_message("idp", known),
              "idp returned an error (HTTP 401): invalid_client; upstream diagnostics were omitted to protect "
              "credentials");
    i18n::set_language("zh");
    EXPECT_EQ(token_error_message("idp", known), "idp 返回错误（HTTP 401）: invalid_client；已隐藏上游诊断内容以保护凭证");
    i18n::set_language("en");
    // None of these gives a code to show: an unlisted code, a number, an array, plain text, an
    // empty body, and a known code under the wrong key. The empty display name leaves the message
    // starting with a space.
    for (std::string_view body : {R"({"error":"invalid_token"})", R"({"error":400})", R"(["invalid_client"])",
                                  "invalid_client", "", R"({"error_description":"invalid_grant"})"}) {
        EXPECT_EQ(token_error_message("", response(400, body)),
                  " returned an error (HTTP 400); upstream diagnostics were omitted to protect credentials")
            << body;
    }
    EXPECT_EQ(token_error_message("idp", response(400, R"({"error":"authorization_pending"})")),
              "idp returned an error (HTTP 400): authorization_pending; upstream diagnostics were omitted to protect "
              "credentials");
}

TEST(ResponseJsonObject, GivesTheObjectOrOneSharedEmptyObject) {
    const auto object = response(200, R"({"access_token":"t"})");
    // Comparing addresses shows that the function returns a reference into the response and makes
    // no copy, so the response must outlive the reference.
    EXPECT_EQ(&response_json_object(object), &object.json.get());
    const auto array = response(200, R"([{"access_token":"t"}])");
    const auto text = response(200, "not json");
    // This body is valid JSON but not an object, so it is treated like the unparsed text below:
    // both get the very same empty object.
    const Json& empty = response_json_object(array);
    EXPECT_TRUE(empty.is_object());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(&response_json_object(text), &empty);
    EXPECT_TRUE(text.json->is_null());
}

}  // namespace
}  // namespace ct::protocols
