/*
 * Checks how the vault document is read from JSON and written back. The tests hand text to
 * decode_vault_data, then compare the re-encoded document byte for byte or look for a part of the
 * error message. Inputs about a single credential are built by records_with_credential, which
 * wraps the given members in an otherwise valid document, and decode_ok reads inputs that are
 * expected to succeed. Since the comparisons are exact, a change in member order, defaults or
 * error wording shows up here.
 */
#include "ct-vault/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ct::vault {
namespace {

// A fragment, not an object: no braces and no trailing comma, so it must close an object, and
// whatever stands before it must end in a comma. The stamps differ by one millisecond, so writing
// one in place of the other would change the text.
constexpr std::string_view kStampsRecords = R"("createdAt":"2025-01-31T08:05:09.123Z","updatedAt":"2025-01-31T08:05:09.124Z")";

// The copy into std::string is needed because the view points into the temporary encoder result,
// which is gone once the statement ends.
std::string encode_text(const VaultData& data) { return std::string(encode_vault_data(data).view()); }

// A document holding one credential `t`/`c` with the given members before the time stamps.
std::string records_with_credential(std::string_view members) {
    // Four objects are open where the members go in (document, credentials, `t`, `c`), matched by
    // the four closing braces. The members must therefore be empty or end in a comma.
    return std::string(R"({"version":1,"types":{},"credentials":{"t":{"c":{)") + std::string(members) +
           std::string(kStampsRecords) + "}}}}";
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed read
// the caller goes on with an empty document, so a later `at("t")` throws and fails the test as
// well.
VaultData decode_ok(std::string_view text) {
    auto data = decode_vault_data(text);
    EXPECT_TRUE(data.ok()) << text << "\n" << (data.ok() ? "" : data.error().message);
    return data.ok() ? std::move(*data) : VaultData{};
}

TEST(VaultRecords, NewDocumentAndBareCredentialWriteTheirExactForm) {
    EXPECT_EQ(encode_text(VaultData{}), R"({"version":1,"types":{},"credentials":{}})");

    // The input has neither `types` nor any member besides the stamps, so all the rest of the
    // record comes from defaults.
    VaultData data = decode_ok(R"({"version":1,"credentials":{"t":{"c":{)" + std::string(kStampsRecords) + "}}}}");
    const CredentialRecord& c = data.credentials.at("t").at("c");
    EXPECT_FALSE(c.kind.has_value());
    EXPECT_TRUE(c.value.empty());
    EXPECT_TRUE(c.attributes.empty());
    EXPECT_FALSE(c.config || c.secrets || c.state || c.generation || c.http || c.template_id);
    // Empty `value`, `description` and `attributes` are written out, while the optional members
    // checked above leave no trace.
    EXPECT_EQ(encode_text(data), R"({"version":1,"types":{},"credentials":{"t":{"c":{"value":"","description":"",)"
                                 R"("attributes":{},)" + std::string(kStampsRecords) + "}}}}");
}

TEST(VaultRecords, FullDocumentRoundTripsInDeclarationOrder) {
    // Members stand in the order the encoder writes them, and the keys inside the free JSON values
    // are already sorted, so the output can equal the input. The number 18446744073709551615 is
    // 2^64 - 1: it would not survive being held as a signed 64-bit integer or a double.
    const std::string full =
        R"({"version":1,"types":{"api":{"description":"APIs",)" + std::string(kStampsRecords) +
        R"(}},"credentials":{"api":{"gh":{"kind":"oauth2","value":"v","config":{"a":[1,2.5,null]},)"
        R"("secrets":{"client_secret":"s"},"state":{"token":{"x":"y"}},"generation":"0123456789abcdef01234567",)"
        R"("http":{"inject":{"headers":{"Authorization":"Bearer {{value}}"},"query":{"k":"{{value}}"},)"
        R"("basic":{"username":"u","password":"{{value}}"}},"allowed_hosts":["api.example.com","*.example.org"],)"
        R"("proxy_only":true,"test":{"method":"GET","url":"https://api.example.com/me","headers":{"A":"b"},)"
        R"("query":{"q":"1"}}},"template":"github","description":"d","attributes":{"env":"prod"},)" +
        std::string(kStampsRecords) + R"(}}},"private_metadata":{"remote":{"n":-3,"u":18446744073709551615}}})";
    VaultData data = decode_ok(full);
    EXPECT_EQ(encode_text(data), full);
    EXPECT_EQ(encode_text(decode_ok(encode_text(data))), full);
    const auto& c = data.credentials.at("api").at("gh");
    EXPECT_EQ(c.kind, Kind::oauth2);
    EXPECT_EQ(c.secrets->at("client_secret").view(), "s");
    // Goes through text and a second JSON type, so the host count does not depend on the record's
    // own accessors.
    EXPECT_EQ(nlohmann::json::parse(base::json::to_std(base::json::write_compact(serialize_credential_record(c))))
                  .at("http")
                  .at("allowed_hosts")
                  .size(),
              2u);
}

TEST(VaultRecords, PresenceRulesOnRead) {
    // Optional members given as null read as absent and are gone after the next write.
    VaultData data = decode_ok(records_with_credential(
        R"("kind":null,"config":null,"secrets":null,"state":null,"generation":null,"http":null,"template":null,)"));
    EXPECT_EQ(encode_text(data), records_with_credential(R"("value":"","description":"","attributes":{},)"));

    // An empty map is present and written back; `test` null inside `http` is absent.
    data = decode_ok(records_with_credential(R"("secrets":{},"http":{"inject":{},"allowed_hosts":[],"proxy_only":false,"test":null},)"));
    // `secrets` was given as an empty map and stays, unlike the null in the case before: for
    // optional members absent and empty are different states.
    EXPECT_EQ(encode_text(data),
              records_with_credential(R"("value":"","secrets":{},"http":{"inject":{},"allowed_hosts":[],"proxy_only":false},)"
                              R"("description":"","attributes":{},)"));

    // Unknown members are dropped; private_metadata that is empty is left out.
    data = decode_ok(R"({"version":1,"extra":{"deep":[1]},"private_metadata":{},"credentials":{"t":{}}})");
    // The type `t` without credentials is kept, although the empty private_metadata beside it is
    // not.
    EXPECT_EQ(encode_text(data), R"({"version":1,"types":{},"credentials":{"t":{}}})");

    // Maps keep the later of two repeated keys.
    data = decode_ok(records_with_credential(R"("attributes":{"a":"1","a":"2"},)"));
    // This leniency is for map keys; a repeated field of a record, such as `value`, is an error in
    // MalformedDocumentsFail.
    EXPECT_EQ(data.credentials.at("t").at("c").attributes.at("a"), "2");

    // The array form of a record; fields with defaults may be left off the end.
    data = decode_ok(R"([1,{"t":["d","c","u"]}])");
    // Elements are matched by position. The document array gives two of its four fields, version
    // and types, and the rest take defaults; the type record has no defaults and needs all three.
    EXPECT_EQ(data.types.at("t").description, "d");
}

TEST(VaultRecords, JsonValuesComeBackWithSortedMembers) {
    VaultData data = decode_ok(records_with_credential(R"("config":{"b":1,"a":2},"state":{"z":{"b":1,"a":2}},)"));
    // This value is put in directly and never passes through decode_vault_data, so its sorted
    // output does not depend on the document reader.
    data.private_metadata.emplace("ns", base::json::JsonBox(base::json::Json::parse(R"({"b":1,"a":2})")));
    EXPECT_EQ(encode_text(data),
              R"({"version":1,"types":{},"credentials":{"t":{"c":{"value":"","config":{"a":2,"b":1},)"
              R"("state":{"z":{"a":2,"b":1}},"description":"","attributes":{},)" +
                  std::string(kStampsRecords) + R"(}}},"private_metadata":{"ns":{"a":2,"b":1}}})");
}

TEST(VaultRecords, MalformedDocumentsFail) {
    // Builds depth + 2 levels, since the arrays sit inside the document object and the
    // private_metadata object. Depth 125 gives 127 levels and is read; depth 126 gives 128 and is
    // refused.
    auto nested = [](int depth) {
        return R"({"version":1,"private_metadata":{"ns":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    struct Case {
        std::string text;
        std::string_view message;  // a part of the expected error
    };
    // The version cases sit just outside an unsigned byte, as 256 is one above its maximum of 255.
    // In the array cases the length in the message is the number of elements given: the credential
    // with 11 of 12 lacks its last field, updatedAt, which has no default.
    const Case cases[] = {
        {R"({"version":256})", "invalid type for field `version` in struct VaultData: expected u8"},
        {R"({"version":-1})", "expected u8"},
        {R"({"version":1.0})", "expected u8"},
        {R"({"version":null})", "field `version`"},
        {R"({"types":{}})", "missing field `version` in struct VaultData"},
        {records_with_credential(R"("kind":"Static",)"),
         "unknown variant `Static`, expected one of `static`, `oauth2`, `google_service_account`, `github_app`, "
         "`jwt`, `totp`, `aws`"},
        {records_with_credential(R"("kind":1,)"), "field `kind`"},
        {records_with_credential(R"("value":"a","value":"b",)"), "duplicate field `value` in struct CredentialRecord"},
        {records_with_credential(R"("attributes":null,)"), "field `attributes`"},
        {records_with_credential(R"("value":null,)"), "field `value`"},
        {records_with_credential(R"("attributes":{"a":1},)"), "field `attributes`"},
        {R"({"version":1,"types":null})", "field `types`"},
        {R"({"version":1,"types":{"t":{"createdAt":"a","updatedAt":"b"}}})",
         "missing field `description` in struct TypeRecord"},
        {records_with_credential(R"("http":{"allowed_hosts":[]},)"), "missing field `proxy_only` in struct HttpConfig"},
        {records_with_credential(R"("http":{"allowed_hosts":[],"proxy_only":false,"test":{"method":"GET"}},)"),
         "missing field `url` in struct TestRequest"},
        {records_with_credential(R"("http":{"inject":{"basic":{"username":"u"}},"allowed_hosts":[],"proxy_only":false},)"),
         "missing field `password` in struct BasicAuth"},
        {records_with_credential(R"("http":{"inject":[],"allowed_hosts":[1],"proxy_only":false},)"), "field `allowed_hosts`"},
        {R"([])", "invalid length 0, expected struct VaultData with 4 elements"},
        {R"({"version":1,"types":{"t":["d","c"]}})", "invalid length 2, expected struct TypeRecord with 3 elements"},
        {R"({"version":1,"credentials":{"t":{"c":[null,"",null,null,null,null,null,null,"",{},"a"]}}})",
         "invalid length 11, expected struct CredentialRecord with 12 elements"},
        {records_with_credential(R"("http":[null,[]],)"), "invalid length 2, expected struct HttpConfig with 4 elements"},
        {records_with_credential(R"("http":{"inject":{"basic":["u"]},"allowed_hosts":[],"proxy_only":false},)"),
         "invalid length 1, expected struct BasicAuth with 2 elements"},
        {records_with_credential(R"("http":{"allowed_hosts":[],"proxy_only":false,"test":["GET"]},)"),
         "invalid length 1, expected struct TestRequest with 4 elements"},
        {records_with_credential(R"("http":"x",)"), "invalid type: expected struct HttpConfig"},
        {R"({"version":1} x)", "trailing characters"},
        {R"({"version":1,"private_metadata":{"n":1e400}})", "number out of range"},
        {"{\"version\":1,\"x\":\"\xff\"}", "invalid UTF-8"},
        {R"({"version":1,"x":"\ud800"})", ""},
        {nested(126), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto data = decode_vault_data(c.text);
        // Stops at the first document that is wrongly accepted, because the next line reads an
        // error that would not exist.
        ASSERT_FALSE(data.ok()) << c.text;
        EXPECT_NE(data.error().message.find(c.message), std::string::npos) << c.text << "\n" << data.error().message;
    }
    EXPECT_TRUE(decode_vault_data(nested(125)).ok()) << "127 levels, the document's own object included";

    auto version2 = decode_vault_data(R"({"version":2})");
    ASSERT_TRUE(version2.ok()) << "the record reads; loading is what refuses it";
    EXPECT_EQ(version2->version, 2);
}

TEST(VaultRecords, ReadErrorsNeverQuoteACredential) {
    // The inputs fail at different points: a wrong type after the secret, a secret where a map
    // belongs, a syntax error right behind the secret, and an unknown kind. The last matters
    // because an unknown kind such as `Static` is quoted in its error, while this one, holding an
    // escaped newline, must not be.
    for (std::string text : {records_with_credential(R"("value":"s3cr3t","secrets":{"k":7},)"),
                             records_with_credential(R"("secrets":{"k":"s3cr3t"},"state":"s3cr3t","createdAt":1,)"),
                             records_with_credential(R"("value":"s3cr3t" "x",)"),
                             records_with_credential(R"("kind":"s3cr3t\n",)")}) {
        auto data = decode_vault_data(text);
        ASSERT_FALSE(data.ok()) << text;
        EXPECT_EQ(data.error().message.find("s3cr3t"), std::string::npos) << data.error().message;
    }
}

TEST(VaultRecords, KindsConvertBothWays) {
    // Has to follow the order of kAllKinds and cover its full length, since one index runs through
    // both.
    const std::string_view names[] = {"static", "oauth2", "google_service_account", "github_app", "jwt", "totp", "aws"};
    for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
        EXPECT_EQ(kind_name(kAllKinds[i]), names[i]);
        EXPECT_EQ(parse_kind(names[i]), kAllKinds[i]);
    }
    EXPECT_FALSE(parse_kind("Static").has_value());
    EXPECT_FALSE(parse_kind("").has_value());
}

}  // namespace
}  // namespace ct::vault
