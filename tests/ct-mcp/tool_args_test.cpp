// The argument records: what reads, the failure texts, and the published schemas.
#include "ct-mcp/args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "mcp_pair.hpp"

namespace ct::test {
namespace {

template <typename R>
std::string failure(std::string_view arguments) {
    const Json value = json(arguments);
    auto read = ct::mcp::read_args<R>(&value);
    return read ? std::string("(read)") : read.error().message;
}

TEST(ToolArgs, FailureTexts) {
    using namespace ct::mcp;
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
        EXPECT_EQ(failure<GetArgs>(arguments), expected) << arguments;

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
        EXPECT_EQ(failure<AuditLogArgs>(arguments), expected) << arguments;

    EXPECT_EQ(failure<SettingsArgs>(R"({"remember_hours":"24"})"), "invalid type: string \"24\", expected f64");
    EXPECT_EQ(failure<SetArgs>(R"({})"), "missing field `name`");
    EXPECT_EQ(failure<SetArgs>(R"({"name":"n","purpose":"p","secret_fields":["a",2]})"),
              "invalid type: integer `2`, expected a string");
    EXPECT_EQ(failure<SetArgs>(R"({"name":"n","purpose":"p","fields":[]})"), "invalid type: sequence, expected a map");
    EXPECT_EQ(failure<SetArgs>(R"({"name":"n","purpose":"p","value":"a\"b\\c\n"})"), "(read)");
    EXPECT_EQ(failure<CreateTypeArgs>(R"({"name":"n","purpose":"p","description":"line\n\"q\""})"), "(read)");
    EXPECT_EQ(failure<UnlockArgs>(R"({"purpose":"p","name":"x\n\"y\""," type":1})"), "(read)");
    EXPECT_EQ(failure<ListArgs>(R"({"type":"a\"b\n"})"), "(read)");
    EXPECT_EQ(failure<DeleteArgs>(R"({"type":"t","name":"n","purpose":{"a":1}})"), "invalid type: map, expected a string");
    EXPECT_EQ(failure<LockArgs>(R"({"forget":"a\"b\\c\n\u0001"})"),
              "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean");
    EXPECT_EQ(failure<WaitArgs>(R"({})"), "missing field `approval_id`");
    EXPECT_EQ(failure<WaitArgs>(R"({"approval_id":"a","max_wait_s":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(failure<WaitArgs>(R"({"approval_id":"a","max_wait_s":5.5})"),
              "invalid type: floating point `5.5`, expected u64");
}

TEST(ToolArgs, ReadRecordsHoldWhatCame) {
    using namespace ct::mcp;
    const Json set = json(R"({"name":"n","purpose":"","fields":{"a":"x","b":2},"secret_fields":[],"verify":false,
        "value":"s3cret","overwrite":null,"template":"openai","Name":"ignored"})");
    const auto args = read_args<SetArgs>(&set);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->name, "n");
    EXPECT_EQ(args->purpose, "");
    EXPECT_EQ(**args->fields, json(R"({"a":"x","b":2})"));
    EXPECT_EQ(args->secret_fields, std::vector<std::string>{});
    EXPECT_EQ(args->verify, false);
    EXPECT_EQ(ct::base::json::to_std(*args->value), "s3cret");
    EXPECT_FALSE(args->overwrite);
    EXPECT_EQ(args->template_id, "openai");
    EXPECT_FALSE(args->type);

    const auto lock = read_args<LockArgs>(nullptr);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->forget);
    const Json settings = json(R"({"remember_hours":24,"grant_mode":"remember"})");
    EXPECT_EQ(read_args<SettingsArgs>(&settings)->remember_hours, 24.0);
    const Json audit = json(R"({"limit":-3})");
    EXPECT_EQ(read_args<AuditLogArgs>(&audit)->limit, -3);
    const Json wait = json(R"({"approval_id":"a1","max_wait_s":601})");
    EXPECT_EQ(read_args<WaitArgs>(&wait)->max_wait_s, 601u);  // the bounds are the tool's
}

TEST(ToolArgs, SchemasFollowTheRecordAndTheLanguage) {
    using namespace ct::mcp;
    EXPECT_EQ(args_schema<LockArgs>(),
              json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"forget":{"description":"Also clear the remembered authorization","type":["boolean","null"]}},"type":"object"})"));
    EXPECT_EQ(&args_schema<LockArgs>(), &args_schema<LockArgs>());
    const Json& get = args_schema<GetArgs>();
    EXPECT_EQ(get["required"], json(R"(["type","name","purpose"])"));
    EXPECT_EQ(get["properties"]["purpose"]["description"],
              "Purpose of this operation (required): recorded in the audit log (the Touch ID prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"");
    EXPECT_EQ(args_schema<DeleteTypeArgs>()["required"], json(R"(["name","purpose"])"));
    const Json& audit = args_schema<AuditLogArgs>()["properties"];
    EXPECT_EQ(audit["limit"], json(R"j({"description":"Maximum entries to return (default 50, max 500)","format":"int64","type":["integer","null"]})j"));
    EXPECT_FALSE(args_schema<AuditLogArgs>().contains("required"));
    const Json& set = args_schema<SetArgs>();
    EXPECT_EQ(set["properties"].size(), 16u);
    EXPECT_EQ(set["required"], json(R"(["name","purpose"])"));
    EXPECT_EQ(set["properties"]["fields"]["additionalProperties"], true);
    EXPECT_EQ(set["properties"]["allowed_hosts"]["items"], json(R"({"type":"string"})"));
    EXPECT_EQ(args_schema<SettingsArgs>()["properties"]["remember_hours"]["format"], "double");
    EXPECT_EQ(args_schema<WaitArgs>()["properties"]["approval_id"], json(R"({"type":"string"})"));
    EXPECT_EQ(args_schema<WaitArgs>()["required"], json(R"(["approval_id"])"));

    ct::i18n::set_language("zh");
    const Json chinese = build_args_schema(args_fields<LockArgs>());
    ct::i18n::set_language("en");
    EXPECT_EQ(chinese["properties"]["forget"]["description"], "同时清除“记住”状态");
}

}  // namespace
}  // namespace ct::test
