/*
 * Checks how a credential's proxy configuration is validated and normalised, how its {{field}}
 * references are expanded, and how two configurations are compared. Most tests are tables that
 * pair an input with the exact message expected, and small helpers turn success and failure alike
 * into a string so that one comparison serves both. static_record supplies the fields that the
 * references name: a value, the secret password, and the plain attributes user and tenant. The
 * difference between secret and plain fields decides many of the cases.
 */
#include "ct-proxy/http_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::proxy {
namespace {

using base::json::Json;
using ct::test::parsed;
using vault::CredentialRecord;
using vault::Kind;

class HttpConfigTest : public ::testing::Test {
  protected:
    // Runs before each test, so a test may switch to Chinese and leave it so without upsetting the
    // next one.
    void SetUp() override { i18n::set_language("en"); }
};

// Pass an empty string for a credential whose value counts as absent; the other fields stay.
CredentialRecord static_record(std::string value = "sk-1") {
    CredentialRecord record;
    record.kind = Kind::static_;
    record.value = base::SecretString(value);
    record.secrets = std::map<std::string, base::SecretString>{{"password", "pw"}};
    record.attributes = {{"user", "alice"}, {"tenant", "t1"}};
    return record;
}

// Gives success a text of its own, so that a table can expect acceptance in the same column as the
// messages.
std::string http_config_error_of(const base::Result<vault::HttpConfig>& r) { return r.ok() ? "(accepted)" : r.error().message; }

TEST_F(HttpConfigTest, RefusesWithTheFirstBrokenRule) {
    struct Case {
        std::string_view config;
        std::string_view expected;
    };
    // Most cases about inject leave out allowed_hosts too and still report the inject fault, which
    // fixes the order: injection rules first, hosts after. Forbidden header names are matched
    // without regard to case but quoted as they were written. A host that is not a string is
    // reported as an empty name.
    const Case cases[] = {
        {R"([])", "http config must be an object"},
        {R"({"allowed_hosts":["api.example.com"]})",
         "Proxied calls with a static credential require an injection rule (inject)"},
        {R"({"inject":"x"})", "inject must be an object"},
        {R"({"inject":{"headers":{}}})", "inject must have at least one of headers, query, or basic"},
        {R"({"inject":{"headers":[]}})", "inject.headers must be an object"},
        {R"({"inject":{"headers":{"Host":"{{value}}"}}})", "Header Host cannot be injected"},
        {R"({"inject":{"headers":{"TRANSFER-Encoding":"x"}}})", "Header TRANSFER-Encoding cannot be injected"},
        {R"({"inject":{"headers":{"bad name":"x"}}})", "Invalid inject.headers name \"bad name\""},
        {R"({"inject":{"headers":{"X-{{password}}":"x"}}})", "Header names may only reference non-secret fields (password)"},
        {R"({"inject":{"headers":{"X-Key":5}}})", "inject.headers.X-Key must be a string"},
        {R"({"inject":{"query":{"k":"{{nope}}"}}})", "Injection rule references nonexistent field nope"},
        {R"({"inject":{"basic":{"username":"u"}}})", "inject.basic requires username and password"},
        {R"({"inject":{"basic":"u:p"}})", "inject.basic requires username and password"},
        {R"({"inject":{"query":{"k":"v"}}})", "allowed_hosts must contain 1-20 domain names"},
        {R"({"inject":{"query":{"k":"v"}},"allowed_hosts":[]})", "allowed_hosts must contain 1-20 domain names"},
        {R"({"inject":{"query":{"k":"v"}},"allowed_hosts":["127.0.0.1"]})",
         "Invalid domain \"127.0.0.1\" (only domain names are accepted, e.g. api.example.com or *.example.com)"},
        {R"({"inject":{"query":{"k":"v"}},"allowed_hosts":["*.com"]})",
         "Invalid domain \"*.com\" (only domain names are accepted, e.g. api.example.com or *.example.com)"},
        {R"({"inject":{"query":{"k":"v"}},"allowed_hosts":[7]})",
         "Invalid domain \"\" (only domain names are accepted, e.g. api.example.com or *.example.com)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http_config_error_of(validate_http_config(parsed(c.config), static_record())), c.expected) << c.config;
}

TEST_F(HttpConfigTest, BuildsTheConfigurationToStore) {
    // A reference in a header name is expanded when the configuration is built, so X-{{ tenant
    // }}-Key becomes X-t1-Key. References in header values and in basic stay as they are, which
    // keeps the secrets themselves out of the stored configuration.
    const auto config = validate_http_config(
        parsed(R"({"inject":{"headers":{"X-{{ tenant }}-Key":"Bearer {{value}}"},"basic":{"username":"{{user}}",)"
              R"("password":"{{password}}"}},"allowed_hosts":[" API.Example.com. ","api.example.com","*.example.org"],)"
              R"("proxy_only":true,"test":{"method":"post","url":"https://api.example.com/{{password}}"}})"),
        static_record());
    ASSERT_TRUE(config.ok()) << config.error().message;
    // Asserted first because the following lines dereference both optionals.
    ASSERT_TRUE(config->inject && config->inject->headers);
    EXPECT_EQ(*config->inject->headers, (vault::TextMap{{"X-t1-Key", "Bearer {{value}}"}}));
    EXPECT_EQ(config->inject->basic, (vault::BasicAuth{"{{user}}", "{{password}}"}));
    // Three entries become two: the first is trimmed, lower-cased and loses its final dot, which
    // makes it equal to the second. The result is sorted, and the asterisk comes before letters.
    EXPECT_EQ(config->allowed_hosts, (std::vector<std::string>{"*.example.org", "api.example.com"}));
    EXPECT_TRUE(config->proxy_only);
    ASSERT_TRUE(config->test);
    EXPECT_EQ(config->test->method, "POST");  // any method and secret references: the owner's own set
}

TEST_F(HttpConfigTest, RestrictedTestRequestsReadNoSecrets) {
    // Valid by itself, so each message below comes from the test request that is added to a copy
    // of it.
    const Json base_config = parsed(R"({"inject":{"query":{"k":"{{value}}"}},"allowed_hosts":["api.example.com"]})");
    struct Case {
        std::string_view test;
        bool unrestricted;
        std::string_view expected;
    };
    // The flag lifts two rules only: GET or HEAD alone, and no references to secrets. Unknown
    // methods, wrong types and missing fields are refused even when it is true. The last case
    // passes under restriction because user is a plain attribute, and it may set Host, which an
    // injection rule may not.
    const Case cases[] = {
        {R"({"method":"post","url":"https://x"})", false, "A custom test request must be GET or HEAD"},
        {R"({"method":"OPTIONS","url":"https://x"})", true, "Invalid test.method"},
        {R"({"url":5})", true, "test.url must be a string"},
        {R"({"url":"https://x/{{value}}"})", false,
         "A custom test request cannot reference secret field value (authentication is handled by the injection "
         "rule)"},
        {R"({"url":"https://x","headers":{"X":"{{password}}"}})", false,
         "A custom test request cannot reference secret field password (authentication is handled by the "
         "injection rule)"},
        {R"({"url":"https://x","query":{"{{missing}}":"1"}})", true, "Test request references nonexistent field missing"},
        {R"({"url":"https://x/{{user}}","headers":{"Host":"h"}})", false, "(accepted)"},
    };
    for (const Case& c : cases) {
        Json config = base_config;
        config["test"] = parsed(c.test);
        // The third argument is the test already stored; there is none here, so each request is
        // checked as new.
        EXPECT_EQ(http_config_error_of(validate_http_config(config, static_record(), std::nullopt, c.unrestricted)), c.expected)
            << c.test;
    }
}

TEST_F(HttpConfigTest, KindsAndTheValueField) {
    // A static credential with this configuration would be refused for lacking an inject rule; an
    // oauth2 one is accepted without it.
    CredentialRecord oauth;
    oauth.kind = Kind::oauth2;
    const auto token = validate_http_config(parsed(R"({"allowed_hosts":["api.example.com"]})"), oauth);
    EXPECT_TRUE(token.ok()) << http_config_error_of(token);
    // access_token counts as a secret field by the credential's kind, even though this record
    // holds no token.
    EXPECT_EQ(http_config_error_of(validate_http_config(
                  parsed(R"({"allowed_hosts":["api.example.com"],"test":{"url":"https://x/{{access_token}}"}})"), oauth,
                  std::nullopt, false)),
              "A custom test request cannot reference secret field access_token (authentication is handled by the "
              "injection rule)");
    // The kind alone decides: the same configuration was accepted for oauth2 above.
    CredentialRecord totp;
    totp.kind = Kind::totp;
    EXPECT_EQ(http_config_error_of(validate_http_config(parsed(R"({"allowed_hosts":["api.example.com"]})"), totp)),
              "totp credentials do not support proxied calls");
    // An empty value cannot be referenced.
    EXPECT_EQ(http_config_error_of(validate_http_config(
                  parsed(R"({"inject":{"query":{"k":"{{value}}"}},"allowed_hosts":["api.example.com"]})"),
                  static_record(""))),
              "Injection rule references nonexistent field value");
}

TEST_F(HttpConfigTest, LimitsAtTheEdge) {
    Json hosts = Json::array();
    // Twenty spellings of one host pass and collapse into one entry. The limit counts the entries
    // as given, before duplicates are removed, so the 21st is refused although it names the same
    // host.
    for (int i = 0; i < 20; ++i)
        hosts.push_back("API.example.com.");
    Json config = parsed(R"({"inject":{"query":{"k":"v"}}})");
    config["allowed_hosts"] = hosts;
    const auto twenty = validate_http_config(config, static_record());
    ASSERT_TRUE(twenty.ok()) << http_config_error_of(twenty);
    EXPECT_EQ(twenty->allowed_hosts.size(), 1u);
    config["allowed_hosts"].push_back("api.example.com");
    EXPECT_EQ(http_config_error_of(validate_http_config(config, static_record())), "allowed_hosts must contain 1-20 domain names");

    Json test = Json::object();
    // The url may have 2000 characters; one more is refused with the message used for a value that
    // is not a string. The filler is not a real address and still passes, so the form of the url
    // is not checked at this point.
    test["url"] = base::json::String(2000, 'u');
    config["allowed_hosts"] = Json::array({"api.example.com"});
    config["test"] = test;
    EXPECT_TRUE(validate_http_config(config, static_record()).ok());
    config["test"]["url"] = base::json::String(2001, 'u');
    EXPECT_EQ(http_config_error_of(validate_http_config(config, static_record())), "test.url must be a string");
}

TEST_F(HttpConfigTest, StoredTestIsKeptUnchecked) {
    // Under restriction this request would fail twice, for its POST and for its reference to a
    // secret. It passes because it equals the stored one, so an existing test survives an edit of
    // the other settings.
    vault::TestRequest stored{"POST", "https://x/{{password}}", std::nullopt, std::nullopt};
    const Json config = parsed(
        R"({"inject":{"query":{"k":"v"}},"allowed_hosts":["api.example.com"],)"
        R"("test":{"method":"POST","url":"https://x/{{password}}"}})");
    const auto kept = validate_http_config(config, static_record(), stored, false);
    ASSERT_TRUE(kept.ok()) << http_config_error_of(kept);
    EXPECT_EQ(kept->test, stored);
}

// Adds nothing to the fixture; it gives the template tests a group name of their own and keeps the
// language set-up.
class HttpTemplates : public HttpConfigTest {};

// Copies the expanded text out of the result, whose view would be dangling after the return.
std::string expanded(std::string_view text, const TemplateValues& values) {
    const auto out = expand_template(text, values);
    return out.ok() ? std::string(out->view()) : "error: " + out.error().message;
}

TEST_F(HttpTemplates, ExpandsReferencesOnceAndFailsWholeOnAnUnknownField) {
    CredentialRecord record = static_record("sk-live");
    // A field whose content looks like a reference, used to show that expansion makes a single
    // pass.
    record.secrets->insert_or_assign("literal", base::SecretString("{{user}}"));
    const TemplateValues values = template_values(record);
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Spaces inside the braces are ignored, while empty braces and single braces are ordinary
    // text. A known field before an unknown one does not help: the last case returns only the
    // error, with no part of the text expanded.
    const Case cases[] = {
        {"{{ value }}", "sk-live"},
        {"Bearer {{value}}", "Bearer sk-live"},
        {"{{user}}:{{password}}@{{tenant}}", "alice:pw@t1"},
        // An inserted text is never scanned again.
        {"<{{literal}}>", "<{{user}}>"},
        {"no references {{ }} {user}", "no references {{ }} {user}"},
        {"", ""},
        {"a {{nope}} b", "error: Missing field nope"},
        {"{{user}} {{nope}}", "error: Missing field nope"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expanded(c.text, values), c.expected) << c.text;
    // The language is read when the expansion fails, not when the values were collected.
    i18n::set_language("zh");
    EXPECT_EQ(expanded("{{nope}}", values), "error: 缺少字段 nope");
}

TEST_F(HttpTemplates, FieldsNamedValueComeBeforeTheCredentialValue) {
    // The name value is looked up among the secrets, then the attributes, then as the credential's
    // own value. The test adds the sources in reverse, so each new one must hide the last: first
    // the credential's value, then plain, then hidden.
    CredentialRecord record = static_record("sk-live");
    EXPECT_EQ(lookup_template_value(template_values(record), "value"), "sk-live");
    record.attributes["value"] = "plain";
    EXPECT_EQ(lookup_template_value(template_values(record), "value"), "plain");
    record.secrets->insert_or_assign("value", base::SecretString("hidden"));
    EXPECT_EQ(lookup_template_value(template_values(record), "value"), "hidden");
    // An empty credential value gives no result, just like an unknown name, and does not expand to
    // an empty string.
    EXPECT_EQ(lookup_template_value(template_values(static_record("")), "value"), std::nullopt);
    EXPECT_EQ(lookup_template_value(template_values(record), "nope"), std::nullopt);
}

TEST_F(HttpTemplates, ConfigurationsCompareByValue) {
    vault::HttpConfig a;
    a.allowed_hosts = {"api.example.com"};
    a.inject.emplace().headers.emplace();
    // Copied while the header map is still empty, so that the same two entries can go into each
    // map in opposite order.
    vault::HttpConfig b = a;
    // Entries inserted in another order.
    a.inject->headers->emplace("X-A", "1");
    a.inject->headers->emplace("X-B", "{{value}}");
    b.inject->headers->emplace("X-B", "{{value}}");
    b.inject->headers->emplace("X-A", "1");
    EXPECT_TRUE(same_http_config(a, b));
    b.test = vault::TestRequest{"GET", "https://api.example.com/", std::nullopt, std::nullopt};
    EXPECT_FALSE(same_http_config(a, b)) << "an absent test equals only an absent one";
    a.test = b.test;
    EXPECT_TRUE(same_http_config(a, b));
    // One differing flag is enough to make the configurations unequal, with hosts, rules and test
    // still the same.
    b.proxy_only = true;
    EXPECT_FALSE(same_http_config(a, b));
    // A missing configuration equals only another missing one.
    EXPECT_FALSE(same_http_config(a, std::nullopt));
    EXPECT_TRUE(same_http_config(std::nullopt, std::nullopt));
    // A missing rule becomes JSON null, not an empty object.
    EXPECT_TRUE(inject_rule_value(std::nullopt).is_null());
}

}  // namespace
}  // namespace ct::proxy
