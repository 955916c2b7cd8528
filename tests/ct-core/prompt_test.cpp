/*
 * Pins the exact text that the prompt functions build for grants, capabilities, operations and
 * settings changes. Most cases make a record with record_of or proxied, send JSON parameters
 * through described and compare the whole string, so a changed separator, order or cut shows up as
 * a failure. The prompt language outlives a single test, which is why the fixture sets it again
 * before each one.
 */
#include "ct-core/prompt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::core {
namespace {

using ct::base::json::Json;
using ct::vault::CredentialRecord;
using ct::vault::Kind;

CredentialRecord record_of(std::optional<Kind> kind) {
    CredentialRecord record;
    record.kind = kind;
    return record;
}

// emplace() creates the http section and returns a reference to it, so the hosts are set in one
// statement. The kind stays unset and proxy_only keeps its default.
CredentialRecord proxied(std::vector<std::string> hosts) {
    CredentialRecord record;
    record.http.emplace().allowed_hosts = std::move(hosts);
    return record;
}

// Folds success and failure into one string, so a refused request is compared like a label, with
// "error: " in front of its message.
std::string described(DispatchOp op, std::string_view params, const CredentialRecord& record) {
    auto label = describe_operation(op, ct::test::parsed(params), record);
    return label.ok() ? *label : "error: " + label.error().message;
}

class Prompts : public ::testing::Test {
  protected:
    // Some tests switch to "zh" and don't switch back; without this reset the English strings
    // would depend on test order.
    void SetUp() override { i18n::set_language("en"); }
};

TEST_F(Prompts, ValuesAreCleanedAndCutBeforeTheyReachAPrompt) {
    EXPECT_EQ(ct::base::sanitize_prompt_text("  a\u200B b\t\n c  "), "a b c");
    const std::string text(101, 'x');
    // The ellipsis counts towards the limit: 101 characters become 99 plus "…", while exactly 100
    // stay whole. The count is in characters, as "…" takes three bytes in UTF-8.
    EXPECT_EQ(ct::base::truncate_with_ellipsis(text, 100), std::string(99, 'x') + "…");
    EXPECT_EQ(ct::base::truncate_with_ellipsis(std::string(100, 'x'), 100), std::string(100, 'x'));
}

TEST_F(Prompts, GrantTitleNamesTheCredentialAndHowLongTheGrantHolds) {
    EXPECT_EQ(grant_prompt_text("api_key/openai", true, "Read plaintext credential (visible to AI)"),
              "use openai once\nRead plaintext credential (visible to AI)");
    EXPECT_EQ(grant_prompt_text("api_key/openai", false, std::nullopt), "use openai for this session");
    // Only a leading "api_key/" is dropped from the name. With nothing after the slash the name is
    // empty, hence the two spaces, and an empty label adds no second line, just like nullopt.
    EXPECT_EQ(grant_prompt_text("api_key/", true, ""), "use  once");
    EXPECT_EQ(grant_prompt_text("api_key", true, std::nullopt), "use api_key once");
    EXPECT_EQ(grant_prompt_text("work/api_key/x", false, "L"), "use work/api_key/x for this session\nL");
    i18n::set_language("zh");
    EXPECT_EQ(grant_prompt_text("work/a", true, std::nullopt), "使用 work/a（仅此一次）");
    EXPECT_EQ(grant_prompt_text("work/a", false, "L"), "使用 work/a（本会话）\nL");
}

TEST_F(Prompts, CapabilityFollowsTheKind) {
    auto hidden = proxied({"api.example.com"});
    hidden.http->proxy_only = true;
    EXPECT_EQ(describe_capability(hidden), "Proxied requests only; value hidden from AI");
    EXPECT_EQ(describe_capability(proxied({"api.example.com"})), "Can read the plaintext credential (visible to AI)");
    EXPECT_EQ(describe_capability(record_of(std::nullopt)), "Can read the plaintext credential (visible to AI)");
    EXPECT_EQ(describe_capability(record_of(Kind::totp)), "Generate one-time codes (visible to AI)");
    EXPECT_EQ(describe_capability(record_of(Kind::aws)), "Get AWS temporary credentials or signatures (visible to AI)");
    // These four kinds share one sentence, so a change to it affects them all.
    for (Kind kind : {Kind::oauth2, Kind::google_service_account, Kind::github_app, Kind::jwt})
        EXPECT_EQ(describe_capability(record_of(kind)), "Get access tokens (visible to AI)");
}

TEST_F(Prompts, OperationLabels) {
    const auto plain = record_of(std::nullopt);
    EXPECT_EQ(described(DispatchOp::get, "{}", plain), "Read plaintext credential (visible to AI)");
    // The label of get depends on the kind: the same operation promises no secrets for oauth2 but
    // plaintext for a record without a kind.
    EXPECT_EQ(described(DispatchOp::get, "{}", record_of(Kind::oauth2)), "View credential info (no secrets)");
    // An operation without its own wording falls back to its wire name; the underscore of delete_
    // only avoids the C++ keyword.
    EXPECT_EQ(described(DispatchOp::listTypes, "{}", plain), "listTypes");
    EXPECT_EQ(described(DispatchOp::delete_, "{}", plain), "delete");
    EXPECT_EQ(described(DispatchOp::oauthDevicePoll, "{}", plain), "Complete OAuth device sign-in");
    EXPECT_EQ(described(DispatchOp::gatewayOpen, "{}", plain), "Open local proxy gateway");
    // The number 7 is left out of the scopes, but a permission whose value is not a string stays
    // visible as "?". Permissions come out in key order, so contents precedes issues.
    EXPECT_EQ(described(DispatchOp::accessToken,
                        R"({"scopes":["repo",7,"user"],"permissions":{"issues":1,"contents":"read"}})", plain),
              "Get an access token\nscopes: repo user · permissions: contents=read, issues=?");
    // Scopes given as a bare string are ignored, since a list is expected.
    EXPECT_EQ(
        described(DispatchOp::accessToken, R"({"scopes":"repo","repositories":["a","b"],"permissions":{}})", plain),
        "Get an access token\nrepos: a, b · permissions:")
        << "white space at the end is trimmed";
    EXPECT_EQ(described(DispatchOp::accessToken, R"({"scopes":[1]})", plain), "Get an access token");
    // Fractions are cut off, not rounded, and a value beyond the 64-bit range stops at its lowest
    // number. A string is no duration and adds no line.
    EXPECT_EQ(described(DispatchOp::aws, R"({"duration_seconds":3600.9})", plain),
              "Get AWS credentials or a request signature\nvalid 3600 s");
    EXPECT_EQ(described(DispatchOp::aws, R"({"duration_seconds":-1e300})", plain),
              "Get AWS credentials or a request signature\nvalid -9223372036854775808 s");
    EXPECT_EQ(described(DispatchOp::aws, R"({"duration_seconds":"3600"})", plain),
              "Get AWS credentials or a request signature");
    // The detail line is held to 100 characters: "scopes: " takes 8, then 91 letters and the
    // ellipsis.
    EXPECT_EQ(described(DispatchOp::accessToken, R"({"scopes":[")" + std::string(120, 's') + R"("]})", plain),
              "Get an access token\nscopes: " + std::string(91, 's') + "…");
}

TEST_F(Prompts, TestRequestLabelSummarisesTheStoredRequest) {
    auto record = proxied({"api.example.com"});
    EXPECT_EQ(described(DispatchOp::httpTest, "{}", record), "Test credential");
    // The method is put in upper case, the host in lower case, and the query is left out.
    record.http->test = ct::vault::TestRequest{"get", "https://API.example.com/v1/me?x=1", std::nullopt, std::nullopt};
    EXPECT_EQ(described(DispatchOp::httpTest, "{}", record), "Test credential · GET api.example.com/v1/me");
    record.http->test->method = "get\x1b[2J\n";
    EXPECT_EQ(described(DispatchOp::httpTest, "{}", record), "Test credential · GET [2J api.example.com/v1/me")
        << "a stored method reaches the owner cleaned";
    // The placeholder leaves no host to show, so a general phrase takes the place of method and
    // URL.
    record.http->test->url = "{{base}}/me";
    EXPECT_EQ(described(DispatchOp::httpTest, "{}", record), "Test credential · saved verification request");
}

TEST_F(Prompts, ProxiedRequestsAreCheckedThenDescribed) {
    const auto record = proxied({"api.openai.com", "*.example.com"});
    // The query of the URL and the query parameter are merged and sorted by key, with the space
    // encoded as "+". The number n, the null header and the empty messages array are left out.
    EXPECT_EQ(described(DispatchOp::httpRequest,
                        R"({"method":"post","url":"https://api.openai.com/v1/chat?b=2",
                            "query":{"z":"last","a":"x y","n":5},
                            "headers":{"X-B":"2","A":"1","Bad":null},
                            "body":{"model":"m","messages":[],"stream":true}})",
                        record),
              "POST api.openai.com/v1/chat\n?b=2&a=x+y&z=last\nheaders A: 1, X-B: 2\nbody model=m · stream=true");
    // A missing method means GET and a missing path means "/". The host is accepted through the
    // "*.example.com" entry.
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"url":"https://a.example.com","body":"plain text"})", record),
              "GET a.example.com/\nbody plain text");
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"url":"https://a.example.com","body":null})", record),
              "GET a.example.com/");
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"url":"https://a.example.com","body":[1,2]})", record),
              "GET a.example.com/\nbody [1,2]");
    // A refused request yields an error instead of a label, so there is no text with which to ask
    // the owner.
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"method":"TRACE","url":"https://api.openai.com/"})", record),
              "error: Unsupported method");
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"url":"http://api.openai.com/"})", record),
              "error: Proxied calls only allow https");
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({})", record), "error: Invalid url");
    EXPECT_EQ(described(DispatchOp::httpRequest, R"({"url":"https://api.openai.com/"})", record_of(std::nullopt)),
              "error: This credential has no proxy configuration; set the allowed hosts with "
              "credential_configure_http first");
}

TEST_F(Prompts, DetailsAndSettingsChanges) {
    EXPECT_EQ(label_with_details("L", {}), "L");
    // The line break inside a detail becomes a space, so one detail can't pass for two lines of
    // the prompt.
    EXPECT_EQ(label_with_details("L", {"a\nb", "c"}), "L\na b · c");
    EXPECT_EQ(describe_settings_change("Approve every use of a credential"),
              "change credential approvals\nApprove every use of a credential");
    i18n::set_language("zh");
    EXPECT_EQ(describe_settings_change("x"), "修改授权设置\nx");
}

}  // namespace
}  // namespace ct::core
