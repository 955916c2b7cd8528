// The argument records: what reads, the failure texts, and the published schemas.
#include "ct-mcp/args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "mcp_pair.hpp"

namespace ct::test {
namespace {

// Gives the failure message, or "(read)" when the record was read, so that one table can hold
// accepted and refused arguments side by side.
template <typename R>
std::string args_failure(std::string_view arguments) {
    const Json value = json(arguments);
    auto read = ct::mcp::read_args<R>(&value);
    return read ? std::string("(read)") : read.error().message;
}

TEST(ToolArgs, FailureTexts) {
    using namespace ct::mcp;
    // A null for a required member counts as a wrong type, not as a missing key. Keys match by
    // exact case, so "Purpose" is passed over as unknown and "purpose" is still missing. Empty
    // strings are accepted, as the last row shows.
    const std::vector<std::pair<std::string, std::string>> get_cases = {
        {R"({})", "missing field `type`"},
        {R"({"type":"t","name":"n"})", "missing field `purpose`"},
        {R"({"type":"t","name":"n","Purpose":"p"})", "missing field `purpose`"},
        {R"({"type":"t","name":"n","purpose":null})", "invalid type: null, expected a string"},
        // A wrong type beats a missing key; of two wrong members the smaller key is reported.
        {R"({"purpose":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"type":5,"name":1.5,"purpose":"p"})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"type":[],"purpose":{}})", "invalid type: map, expected a string"},
        {R"({"type":[],"name":"n","purpose":"p"})", "invalid type: sequence, expected a string"},
        {R"({"type":"t","name":-5,"purpose":"p"})", "invalid type: integer `-5`, expected a string"},
        {R"({"type":"","name":"","purpose":"","other":[1]})", "(read)"},
    };
    for (const auto& [arguments, expected] : get_cases)
        EXPECT_EQ(args_failure<GetArgs>(arguments), expected) << arguments;

    // An integer member takes no floating point number, not even a whole one, and the message
    // shows the parsed value: 5e1 is reported as 50.0. 2^63 is an integer, but too large, hence
    // "invalid value" and not "invalid type". 100000 and -3 are read, because reading checks the
    // type and not the tool's limits. A null for an optional member is fine.
    const std::vector<std::pair<std::string, std::string>> audit_cases = {
        {R"({"limit":50.0})", "invalid type: floating point `50.0`, expected i64"},
        {R"({"limit":5e1})", "invalid type: floating point `50.0`, expected i64"},
        {R"({"limit":"50"})", "invalid type: string \"50\", expected i64"},
        {R"({"limit":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"limit":100000})", "(read)"},
        {R"({"limit":-3,"this_session_only":null})", "(read)"},
        {R"({"this_session_only":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [arguments, expected] : audit_cases)
        EXPECT_EQ(args_failure<AuditLogArgs>(arguments), expected) << arguments;

    EXPECT_EQ(args_failure<SettingsArgs>(R"({"remember_hours":"24"})"), "invalid type: string \"24\", expected f64");
    EXPECT_EQ(args_failure<SetArgs>(R"({})"), "missing field `name`");
    // List elements are checked one by one, and the message describes the element without naming
    // the key.
    EXPECT_EQ(args_failure<SetArgs>(R"({"name":"n","purpose":"p","secret_fields":["a",2]})"),
              "invalid type: integer `2`, expected a string");
    EXPECT_EQ(args_failure<SetArgs>(R"({"name":"n","purpose":"p","fields":[]})"), "invalid type: sequence, expected a map");
    // Quotes, backslashes and line feeds in a string are no obstacle to reading, here and in the
    // next three checks.
    EXPECT_EQ(args_failure<SetArgs>(R"({"name":"n","purpose":"p","value":"a\"b\\c\n"})"), "(read)");
    EXPECT_EQ(args_failure<CreateTypeArgs>(R"({"name":"n","purpose":"p","description":"line\n\"q\""})"), "(read)");
    // The key " type" begins with a blank and is therefore unknown, so its number does no harm.
    EXPECT_EQ(args_failure<UnlockArgs>(R"({"purpose":"p","name":"x\n\"y\""," type":1})"), "(read)");
    EXPECT_EQ(args_failure<ListArgs>(R"({"type":"a\"b\n"})"), "(read)");
    EXPECT_EQ(args_failure<DeleteArgs>(R"({"type":"t","name":"n","purpose":{"a":1}})"), "invalid type: map, expected a string");
    EXPECT_EQ(args_failure<LockArgs>(R"({"forget":"a\"b\\c\n\u0001"})"),
              "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean");
    EXPECT_EQ(args_failure<WaitArgs>(R"({})"), "missing field `approval_id`");
    // A negative integer has the right type but lies outside u64, so it is an "invalid value",
    // while 5.5 in the check below is an "invalid type".
    EXPECT_EQ(args_failure<WaitArgs>(R"({"approval_id":"a","max_wait_s":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(args_failure<WaitArgs>(R"({"approval_id":"a","max_wait_s":5.5})"),
              "invalid type: floating point `5.5`, expected u64");
}

TEST(ToolArgs, ReadRecordsHoldWhatCame) {
    using namespace ct::mcp;
    // The object mixes the cases that must stay distinct: an empty string, an empty list and false
    // are values and are kept, while a null ("overwrite") and a missing key ("type") both end up
    // absent. "Name" must not replace "name".
    const Json set = json(R"({"name":"n","purpose":"","fields":{"a":"x","b":2},"secret_fields":[],"verify":false,
        "value":"s3cret","overwrite":null,"template":"openai","Name":"ignored"})");
    const auto args = read_args<SetArgs>(&set);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->name, "n");
    EXPECT_EQ(args->purpose, "");
    // The map is kept as JSON, so its values may differ in type: the string "x" and the number 2
    // both come through unchanged.
    EXPECT_EQ(**args->fields, json(R"({"a":"x","b":2})"));
    // This holds only if the list is present and empty; an absent one would compare unequal.
    EXPECT_EQ(args->secret_fields, std::vector<std::string>{});
    EXPECT_EQ(args->verify, false);
    EXPECT_EQ(ct::base::json::to_std(*args->value), "s3cret");
    EXPECT_FALSE(args->overwrite);
    // The key is "template" in the JSON, but that is a reserved word in C++, so the member has
    // another name.
    EXPECT_EQ(args->template_id, "openai");
    EXPECT_FALSE(args->type);

    // A null pointer reads like an empty object, which is enough for a record without required
    // members.
    const auto lock = read_args<LockArgs>(nullptr);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->forget);
    const Json settings = json(R"({"remember_hours":24,"grant_mode":"remember"})");
    // A whole number is accepted for a floating point member and becomes 24.0; the reverse, 50.0
    // for an integer, is refused.
    EXPECT_EQ(read_args<SettingsArgs>(&settings)->remember_hours, 24.0);
    const Json audit = json(R"({"limit":-3})");
    // The negative limit is stored as it came.
    EXPECT_EQ(read_args<AuditLogArgs>(&audit)->limit, -3);
    const Json wait = json(R"({"approval_id":"a1","max_wait_s":601})");
    EXPECT_EQ(read_args<WaitArgs>(&wait)->max_wait_s, 601u);  // the bounds are the tool's
}

TEST(ToolArgs, SchemasFollowTheRecordAndTheLanguage) {
    using namespace ct::mcp;
    // An optional member allows null next to its own type, which agrees with how a null is read.
    // With no required member the "required" key is left out altogether.
    EXPECT_EQ(args_schema<LockArgs>(),
              json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"forget":{"description":"Also clear the remembered authorization","type":["boolean","null"]}},"type":"object"})"));
    // Both calls return the same object, so the schema is built once and kept, and the references
    // taken below stay valid.
    EXPECT_EQ(&args_schema<LockArgs>(), &args_schema<LockArgs>());
    const Json& get = args_schema<GetArgs>();
    // The list follows the record's own order and is not sorted. It is also the order in which
    // missing fields are reported: for an empty object that is "type".
    EXPECT_EQ(get["required"], json(R"(["type","name","purpose"])"));
    EXPECT_EQ(get["properties"]["purpose"]["description"],
              "Purpose of this operation (required): recorded in the audit log (the Corsanth Hello prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"");
    EXPECT_EQ(args_schema<DeleteTypeArgs>()["required"], json(R"(["name","purpose"])"));
    const Json& audit = args_schema<AuditLogArgs>()["properties"];
    // The limits appear in the description alone, not as schema keywords, which fits the reader's
    // acceptance of 100000.
    EXPECT_EQ(audit["limit"], json(R"j({"description":"Maximum entries to return (default 50, max 500)","format":"int64","type":["integer","null"]})j"));
    EXPECT_FALSE(args_schema<AuditLogArgs>().contains("required"));
    const Json& set = args_schema<SetArgs>();
    // The count catches a member that is added to or dropped from the record without a change
    // here.
    EXPECT_EQ(set["properties"].size(), 16u);
    EXPECT_EQ(set["required"], json(R"(["name","purpose"])"));
    // Any value is allowed in "fields", in line with the mixed map read above, while the hosts
    // must be strings.
    EXPECT_EQ(set["properties"]["fields"]["additionalProperties"], true);
    EXPECT_EQ(set["properties"]["allowed_hosts"]["items"], json(R"({"type":"string"})"));
    EXPECT_EQ(args_schema<SettingsArgs>()["properties"]["remember_hours"]["format"], "double");
    // A member without a description gets no "description" key, not an empty one.
    EXPECT_EQ(args_schema<WaitArgs>()["properties"]["approval_id"], json(R"({"type":"string"})"));
    EXPECT_EQ(args_schema<WaitArgs>()["required"], json(R"(["approval_id"])"));

    ct::i18n::set_language("zh");
    // Built anew with build_args_schema, because args_schema would hand back the schema it already
    // holds. English is set again before the comparison, as the language is shared with the tests
    // that follow.
    const Json chinese = build_args_schema(args_fields<LockArgs>());
    ct::i18n::set_language("en");
    EXPECT_EQ(chinese["properties"]["forget"]["description"], "同时清除“记住”状态");
}


TEST(ToolArgs, ProtocolRecordsReadTheirForms) {
    using namespace ct::mcp;
    // In these records "purpose" is the first field, so it is the one reported when several are
    // missing. "claims" has to be an object, whereas "audience" takes any JSON value, such as the
    // list in the row that reads. A lifetime of -5 is read as well, since the range is not checked
    // at this stage.
    const std::vector<std::pair<std::string, std::string>> jwt_cases = {
        {R"({})", "missing field `purpose`"},
        {R"({"name":"n","algorithm":"ES256"})", "missing field `purpose`"},
        {R"({"purpose":"p","name":"n"})", "missing field `algorithm`"},
        {R"({"purpose":"p","name":"n","algorithm":"ES256","lifetime_seconds":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"purpose":"p","name":"n","algorithm":"ES256","lifetime_seconds":1200.0})",
         "invalid type: floating point `1200.0`, expected i64"},
        {R"({"purpose":"p","name":"n","algorithm":"ES256","claims":[]})", "invalid type: sequence, expected a map"},
        {R"({"purpose":"p","name":"n","algorithm":"ES256","lifetime_seconds":-5,"claims":{},"audience":["a"]})",
         "(read)"},
        {R"({"purpose":"","name":"n","algorithm":"ES256","Purpose":5,"Name":null})", "(read)"},
    };
    for (const auto& [arguments, expected] : jwt_cases)
        EXPECT_EQ(args_failure<SetupJwtArgs>(arguments), expected) << arguments;
    // A wrong value of a smaller key comes before a missing purpose.
    EXPECT_EQ(args_failure<SetupTotpArgs>(R"({"name":"n","account":5,"digits":"6"})"),
              "invalid type: integer `5`, expected a string");
    // "purpose" is missing here too, but the wrong type of "digits" is reported first.
    EXPECT_EQ(args_failure<SetupTotpArgs>(R"({"name":"n","digits":"6"})"), "invalid type: string \"6\", expected i64");
    EXPECT_EQ(args_failure<SetupTotpArgs>(R"({"purpose":"p","name":"n","digits":null})"), "(read)");
    // The installation id is a string although it looks like a number, and 42 is not converted.
    EXPECT_EQ(args_failure<SetupGithubAppArgs>(R"({"purpose":"p","name":"n","app_id":"1","private_key_file":"k","installation_id":42})"),
              "invalid type: integer `42`, expected a string");
    EXPECT_EQ(args_failure<SetupGithubAppArgs>(R"({"purpose":"p","name":"n","private_key_file":"k"})"),
              "missing field `app_id`");
    // A single string is not taken for a list of one.
    EXPECT_EQ(args_failure<SetupGsaArgs>(R"({"purpose":"p","name":"n","key_file":"k","scopes":"x"})"),
              "invalid type: string \"x\", expected a sequence");
    EXPECT_EQ(args_failure<SetupAwsArgs>(R"({"purpose":"p","name":"n","access_key_id":"A","overwrite":"true"})"),
              "invalid type: string \"true\", expected a boolean");
    // The values of this map must be strings, unlike those of "fields" in SetArgs, and the same
    // goes for "extra_auth_params" below.
    EXPECT_EQ(args_failure<AccessTokenArgs>(R"({"purpose":"p","name":"n","permissions":{"a":1}})"),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(args_failure<AccessTokenArgs>(R"({"purpose":"p","name":"n","permissions":["a"]})"),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(args_failure<AccessTokenArgs>(R"({"purpose":"p"})"), "missing field `name`");
    EXPECT_EQ(args_failure<AwsCredentialsArgs>(R"({"purpose":"p","name":"n","duration_seconds":3600.5})"),
              "invalid type: floating point `3600.5`, expected i64");
    EXPECT_EQ(args_failure<TotpCodeArgs>(R"({"purpose":"p","name":"n","Type":1,"extra":{}})"), "(read)");
    EXPECT_EQ(args_failure<OauthLoginArgs>(R"({"purpose":"p","name":"n","extra_auth_params":{"prompt":false}})"),
              "invalid type: boolean `false`, expected a string");

    // "audience" accepts any JSON value, yet a null still means that it was not given.
    const Json jwt = json(R"({"purpose":"p","name":"n","algorithm":"ES256","audience":null,"lifetime_seconds":-5})");
    auto read_jwt = read_args<SetupJwtArgs>(&jwt);
    ASSERT_TRUE(read_jwt);
    EXPECT_FALSE(read_jwt->audience);
    EXPECT_EQ(read_jwt->lifetime_seconds, -5);
    const Json audience = json(R"({"purpose":"p","name":"n","algorithm":"ES256","audience":["a","b"]})");
    // The list is kept whole as JSON and not reduced to one string.
    EXPECT_EQ(**read_args<SetupJwtArgs>(&audience)->audience, json(R"(["a","b"])"));
    const Json token = json(R"({"purpose":"p","name":"n","scopes":[],"permissions":{"contents":"read","a":"b"},
        "force_refresh":null,"type":null})");
    auto read_token = read_args<AccessTokenArgs>(&token);
    ASSERT_TRUE(read_token);
    EXPECT_EQ(read_token->scopes, std::vector<std::string>{});
    // std::map sorts its keys, so "a" comes before "contents" although it was sent after it.
    EXPECT_EQ(read_token->permissions, (std::map<std::string, std::string>{{"a", "b"}, {"contents", "read"}}));
    EXPECT_FALSE(read_token->force_refresh);
    EXPECT_FALSE(read_token->type);
    const Json login = json(R"({"purpose":"p","name":"n","public_client":false})");
    auto read_login = read_args<OauthLoginArgs>(&login);
    ASSERT_TRUE(read_login);
    // Compared with false on purpose: an absent value would fail here, while EXPECT_FALSE, as used
    // for the scopes below, asks whether there is a value at all.
    EXPECT_EQ(read_login->public_client, false);
    EXPECT_FALSE(read_login->scopes);
    const Json aws = json(R"({"purpose":"p","name":"n","access_key_id":"AKIA","secret_access_key":"s"})");
    EXPECT_EQ(ct::base::json::to_std(*read_args<SetupAwsArgs>(&aws)->secret_access_key), "s");
    // These three keys are recognised by their exact spelling; "Name" with a capital is not.
    for (std::string_view key : {"purpose", "name", "type"})
        EXPECT_TRUE(visit_target_key(key)) << key;
    EXPECT_FALSE(visit_target_key("Name"));
}

TEST(ToolArgs, ProtocolSchemas) {
    using namespace ct::mcp;
    // Set before the first schema is asked for, because a schema that args_schema has built is
    // kept together with its texts.
    ct::i18n::set_language("en");
    // "purpose" alone has a description. "required" lists it before "name", in the order of the
    // record, and leaves out "type", which may be null.
    EXPECT_EQ(args_schema<TotpCodeArgs>(),
              json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"name":{"type":"string"},"purpose":{"description":"Purpose of this operation (required): recorded in the audit log (the Corsanth Hello prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"","type":"string"},"type":{"type":["string","null"]}},"required":["purpose","name"],"type":"object"})"));
    const Json& jwt = args_schema<SetupJwtArgs>();
    EXPECT_EQ(jwt["required"], json(R"(["purpose","name","algorithm"])"));
    // An empty schema allows any value, which matches the reader: it stores whatever JSON arrives
    // for "audience".
    EXPECT_EQ(jwt["properties"]["audience"], json(R"({})"));
    EXPECT_EQ(jwt["properties"]["lifetime_seconds"],
              json(R"j({"description":"Lifetime in seconds, default 1200 (20 minutes)","format":"int64","type":["integer","null"]})j"));
    EXPECT_EQ(jwt["properties"].size(), 14u);
    const Json& token = args_schema<AccessTokenArgs>()["properties"]["permissions"];
    // This is the published side of the check that refuses {"a":1} for the permissions.
    EXPECT_EQ(token["additionalProperties"], json(R"({"type":"string"})"));
    EXPECT_EQ(token["type"], json(R"(["object","null"])"));
    // Just the end of the text is compared, so the wording before the example can change without
    // breaking this test.
    EXPECT_TRUE(ct::base::json::to_std(token["description"].get<ct::base::json::String>()).ends_with(R"(e.g. {"contents": "read"})"));
    EXPECT_EQ(args_schema<SetupGsaArgs>()["required"], json(R"(["purpose","name","key_file"])"));
    // Besides the two shared fields the record's own required ones follow in the order of the
    // record, which is why leaving out "app_id" is reported under that name.
    EXPECT_EQ(args_schema<SetupGithubAppArgs>()["required"], json(R"(["purpose","name","app_id","private_key_file"])"));
    EXPECT_EQ(args_schema<SetupGithubAppArgs>()["properties"]["api_base_url"]["description"],
              "API base URL for GitHub Enterprise Server, default https://api.github.com");
    EXPECT_EQ(args_schema<SetupAwsArgs>()["required"], json(R"(["purpose","name","access_key_id"])"));
    EXPECT_EQ(args_schema<SetupTotpArgs>()["required"], json(R"(["purpose","name"])"));
    // The whole member is compared, so this also shows that it has no description.
    EXPECT_EQ(args_schema<AwsCredentialsArgs>()["properties"]["force_refresh"], json(R"({"type":["boolean","null"]})"));
    const Json& login = args_schema<OauthLoginArgs>();
    // As with SetArgs, the count fails when a member is added or removed without a change here.
    EXPECT_EQ(login["properties"].size(), 17u);
    EXPECT_EQ(login["required"], json(R"(["purpose","name"])"));
    EXPECT_EQ(login["properties"]["scopes"]["description"], R"(Scopes, e.g. ["https://www.googleapis.com/auth/gmail.readonly"])");
    EXPECT_EQ(login["properties"]["flow"], json(R"({"type":["string","null"]})"));
    EXPECT_EQ(login["properties"]["extra_auth_params"]["additionalProperties"], json(R"({"type":"string"})"));

    ct::i18n::set_language("zh");
    // Both schemas are built anew while Chinese is set, since the kept ones hold English texts.
    const Json chinese = build_args_schema(args_fields<AccessTokenArgs>());
    const Json any = build_args_schema(args_fields<SetupJwtArgs>());
    ct::i18n::set_language("en");
    EXPECT_EQ(chinese["properties"]["permissions"]["description"], R"(仅 github_app：收窄权限，如 {"contents": "read"})");
    // Without a description there is nothing to translate, so this member is the same in both
    // languages.
    EXPECT_EQ(any["properties"]["audience"], json(R"({})"));
    // Descriptions belong to the members; the top level of a schema has neither a title nor a
    // description. Taking addresses works because args_schema returns references to objects it
    // keeps.
    for (const Json* schema : {&args_schema<SetupJwtArgs>(), &args_schema<SetupGsaArgs>(), &args_schema<SetupGithubAppArgs>(),
                               &args_schema<SetupTotpArgs>(), &args_schema<SetupAwsArgs>(), &args_schema<AccessTokenArgs>(),
                               &args_schema<AwsCredentialsArgs>(), &args_schema<OauthLoginArgs>()}) {
        EXPECT_FALSE(schema->contains("title"));
        EXPECT_FALSE(schema->contains("description"));
    }
}

}  // namespace
}  // namespace ct::test
