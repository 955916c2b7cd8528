// The text that ties an approval to a credential's configuration: equal inputs give equal
// texts, and a change of the operation, a parameter or any configured part changes it.
#include "ct-core/credential_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ct::core {
namespace {

using ct::base::json::Json;

// Builds a fresh record on each call, so a test may edit its copy freely, and two calls compare
// equal by content alone. `kind` is left unset on purpose for the tests below, which expect it to
// read as static.
vault::CredentialRecord proxied_record() {
    vault::CredentialRecord record;
    record.value = ct::base::SecretString(std::string_view("s3cret"));
    vault::HttpConfig http;
    http.allowed_hosts = {"api.example.com"};
    record.http = http;
    record.attributes = {{"team", "infra"}};
    return record;
}

// A refused text fails the test but returns an empty string instead of reading a missing value, so
// the remaining expectations still run.
std::string binding(const vault::CredentialRecord& record, std::string_view op, const char* params) {
    auto text = credential_binding_text(record, op, Json::parse(params));
    EXPECT_TRUE(text.ok());
    return text ? *text : std::string();
}

TEST(CredentialBinding, EqualInputsGiveEqualTextsAndTheTextIsCanonical) {
    const auto record = proxied_record();
    const std::string a = binding(record, "get", R"({"type":"github","name":"main","purpose":"p"})");
    EXPECT_EQ(a, binding(proxied_record(), "get", R"({"purpose":"p","name":"main","type":"github"})"));
    // Null members say nothing, at any depth.
    EXPECT_EQ(a, binding(record, "get", R"({"type":"github","name":"main","purpose":"p","field":null})"));
    // The null sits one level down here, so dropping nulls from the top level alone would not
    // pass.
    EXPECT_EQ(binding(record, "get", R"({"q":{"a":1}})"), binding(record, "get", R"({"q":{"a":1,"b":null}})"));
    // Pins the whole text: members are sorted at each depth, and the secret `s3cret` does not
    // appear. Dropping nulls applies to the parameters only, as the credential's unset protocol is
    // still written as `null`.
    EXPECT_EQ(a, R"({"credential":{"attributes":{"team":"infra"},"http":{"allowed_hosts":["api.example.com"],)"
                 R"("proxy_only":false},"kind":"static","protocol":null},"operation":"get",)"
                 R"("params":{"name":"main","purpose":"p","type":"github"}})");
}

TEST(CredentialBinding, AnyChangeOfTheOperationParametersOrConfigurationChangesIt) {
    const char* params = R"({"type":"github","name":"main","purpose":"p"})";
    const std::string base = binding(proxied_record(), "get", params);
    // Each edit changes one part of the configuration. Those that go through `r.http->` need the
    // `http` part that `proxied_record` sets, because dereferencing an empty optional is
    // undefined.
    const std::vector<std::function<void(vault::CredentialRecord&)>> edits = {
        [](vault::CredentialRecord& r) { r.kind = vault::Kind::totp; },
        [](vault::CredentialRecord& r) { r.http->allowed_hosts.push_back("uploads.example.com"); },
        [](vault::CredentialRecord& r) { r.http->proxy_only = true; },
        [](vault::CredentialRecord& r) { r.http.reset(); },
        [](vault::CredentialRecord& r) { r.attributes["team"] = "web"; },
        [](vault::CredentialRecord& r) { r.attributes.clear(); },
        [](vault::CredentialRecord& r) { r.config = ct::base::json::JsonBox(Json::parse(R"({"token_url":"x"})")); },
    };
    // A new record for each edit keeps the changes from adding up; otherwise one effective edit
    // would hide a later one that changes nothing. The index printed on failure identifies the
    // edit.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto record = proxied_record();
        edits[i](record);
        EXPECT_NE(binding(record, "get", params), base) << i;
    }
    // The same parameters under another operation must not share an approval.
    EXPECT_NE(binding(proxied_record(), "totp", params), base);
    EXPECT_NE(binding(proxied_record(), "get", R"({"type":"github","name":"main","purpose":"q"})"), base);
    // The secret value is no part of it: rotating it keeps approvals valid.
    auto rotated = proxied_record();
    // Only the value differs from the record behind `base`, so equality shows that the value is
    // left out.
    rotated.value = ct::base::SecretString(std::string_view("other"));
    EXPECT_EQ(binding(rotated, "get", params), base);
    // A record without a kind is static.
    auto explicit_static = proxied_record();
    // Setting the default explicitly must give the same text as leaving it out, or approvals would
    // depend on how a record was written.
    explicit_static.kind = vault::Kind::static_;
    EXPECT_EQ(binding(explicit_static, "get", params), base);
}

TEST(CredentialBinding, ParametersWithoutACanonicalTextAreRefused) {
    Json params = Json::object();
    // The bytes are set directly because `Json::parse` rejects invalid UTF-8 and would throw
    // before the binding code ran.
    params["n"] = ct::base::json::text("\xff\xfe");  // not UTF-8
    auto text = credential_binding_text(proxied_record(), "get", params);
    EXPECT_FALSE(text.ok());
    EXPECT_EQ(text.error().code, "invalid_json");
    // This is 2^53, one past the largest integer the canonical form carries, 9007199254740991.
    auto large = credential_binding_text(proxied_record(), "get", Json::parse(R"({"n":9007199254740992})"));
    EXPECT_FALSE(large.ok());
}

}  // namespace
}  // namespace ct::core
