// The protocol tools through the router against the scripted helper: the token, code and AWS
// tools, their answer records and result layout, and how their arguments are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/protocols/replies.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

using ct::test::answers;
using ct::test::Answered;
using ct::test::compact;
using ct::test::failure;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;

// The params of each request of `op`, without the members the session adds for approvals.
std::vector<json> protocol_tools_params_of(ToolBench& bench, const std::string& op) { return bench.sent(op); }

TEST(ProtocolTools, TotpAndAwsAnswersKeepTheirNamedMembersFirst) {
    // Each operation has its own list of replies, handed out in call order: the three totp calls
    // below get a good reply, a numeric code and a missing code in turn.
    ToolBench bench({ready_then_answer(answers(
        {{"totp",
          {result({{"account", "a"}, {"code", "012345"}, {"issuer", "i"}, {"remaining_seconds", 17}}),
           result({{"code", 12345}, {"remaining_seconds", 17}}), result({{"remaining_seconds", 17}})}},
         {"aws",
          {result({{"role_arn", "arn"}, {"region", "eu-central-2"}, {"expiration", "2026-12-18T10:00:00Z"},
                   {"session_token", "st"}, {"secret_access_key", "sk"}, {"access_key_id", "ASIA1"},
                   {"nested", {{"b", 1}, {"a", json::array()}}}})}}}))});
    const Answered code = bench.call("credential_totp_code", R"({"purpose":"log in","name":"gh","type":"otp"})");
    EXPECT_FALSE(code.is_error);
    // The code and next_code come first, and next_code is shown as null although the reply lacks
    // it. The remaining members follow in name order.
    EXPECT_EQ(code.text,
              "Code:\n{\n  \"code\": \"012345\",\n  \"next_code\": null,\n  \"account\": \"a\",\n  \"issuer\": \"i\",\n"
              "  \"remaining_seconds\": 17\n}");
    // A numeric code is refused and not turned into text: as a number, 012345 would already have
    // lost its leading zero.
    const Answered numeric = bench.call("credential_totp_code", R"({"purpose":"log in","name":"gh","type":"otp"})");
    EXPECT_TRUE(numeric.is_error);
    EXPECT_TRUE(numeric.text.starts_with("Error: malformed response: ")) << numeric.text;
    EXPECT_EQ(bench.call("credential_totp_code", R"({"purpose":"log in","name":"gh","type":"otp"})").text,
              "Error: malformed response: missing field `code` in struct R");
    const Answered aws =
        bench.call("credential_aws_credentials", R"({"purpose":"deploy","name":"prod","type":"aws","duration_seconds":-5})");
    EXPECT_FALSE(aws.is_error) << aws.text;
    // The four named members lead in a fixed order and the rest follow sorted by name. Sorting
    // reaches into nested objects too, where "a" comes before "b", and an empty array stays on one
    // line.
    EXPECT_EQ(aws.text,
              "AWS temporary credentials:\n{\n  \"access_key_id\": \"ASIA1\",\n  \"secret_access_key\": \"sk\",\n"
              "  \"session_token\": \"st\",\n  \"expiration\": \"2026-12-18T10:00:00Z\",\n  \"nested\": {\n"
              "    \"a\": [],\n    \"b\": 1\n  },\n  \"region\": \"eu-central-2\",\n  \"role_arn\": \"arn\"\n}");
    // The comparison is between parsed values, so member order in the request does not matter.
    EXPECT_EQ(protocol_tools_params_of(bench, "totp").front(), json::parse(R"({"name":"gh","purpose":"log in","type":"otp"})"));
    // The duration goes to the helper as given, even when negative, and force is filled in as
    // false when the agent leaves it out.
    EXPECT_EQ(protocol_tools_params_of(bench, "aws").front(),
              json::parse(R"({"duration_seconds":-5,"force":false,"name":"prod","purpose":"deploy","type":"aws"})"));
    // With the type given there is nothing to look up, so no list request may be sent.
    for (const std::string& request : bench.requests())
        EXPECT_FALSE(request.starts_with("list ")) << request;
}

TEST(ProtocolTools, AccessTokenPlainAndXoauth2Forms) {
    const json github = {{"access_token", "ghs_x"}, {"token_type", "bearer"}, {"expires_at", 1766052000},
                         {"repository_selection", "all"}, {"api_base_url", "https://api.github.com"}};
    // The username in this reply is a decoy: the XOAUTH2 form has to show the name it was built
    // for, not this one. The null account leaves no mailbox to fall back on.
    const json google = {{"access_token", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"}, {"account", nullptr},
                         {"token_type", "Bearer"}, {"username", "replaced"}};
    // One reply for each of the five token calls below, the GitHub one first.
    ToolBench bench({ready_then_answer(answers({{"accessToken", {result(github), result(google), result(google),
                                                                  result(google), result(google)}}}))});
    const Answered plain = bench.call("credential_access_token", R"({"purpose":"ci","name":"bot","type":"gh"})");
    EXPECT_FALSE(plain.is_error);
    // The token and account lead, with a missing account shown as null, and the other members
    // follow by name.
    EXPECT_EQ(plain.text,
              "access token:\n{\n  \"access_token\": \"ghs_x\",\n  \"account\": null,\n  \"api_base_url\": "
              "\"https://api.github.com\",\n  \"expires_at\": 1766052000,\n  \"repository_selection\": \"all\",\n"
              "  \"token_type\": \"bearer\"\n}");
    const Answered mail = bench.call(
        "credential_access_token",
        R"({"purpose":"mail","name":"g","type":"oauth2","format":"xoauth2","username":"someuser@example.com","scopes":[]})");
    const std::string heading = "access token (with XOAUTH2):\n";
    // Checked with ASSERT because the substr below throws when the text is shorter than the
    // heading.
    ASSERT_TRUE(mail.text.starts_with(heading)) << mail.text;
    const json shown = json::parse(mail.text.substr(heading.size()));
    // Base64 of "user=", the address, byte 0x01, "auth=Bearer ", the token and two more 0x01
    // bytes. It is the same value that the protocol value tests expect from
    // xoauth2_initial_response.
    EXPECT_EQ(shown["xoauth2"],
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    EXPECT_EQ(shown["username"], "someuser@example.com");
    EXPECT_TRUE(shown["account"].is_null());
    // With no username argument and a null account there is no mailbox to put in the response. The
    // error appears after the token was fetched, because the account is learned from that reply.
    const Answered nobody =
        bench.call("credential_access_token", R"({"purpose":"mail","name":"g","type":"oauth2","format":"xoauth2"})");
    EXPECT_TRUE(nobody.is_error);
    EXPECT_EQ(nobody.text,
              "Cannot determine the email address: pass username, or include openid email in the authorization scopes.");
    // The format is matched with its case: "XOAUTH2" is not an error but gives the plain form, and
    // so needs no mailbox.
    const Answered upper = bench.call(
        "credential_access_token", R"({"purpose":"mail","name":"g","type":"oauth2","format":"XOAUTH2","force_refresh":true})");
    EXPECT_TRUE(upper.text.starts_with("access token:\n")) << upper.text;
    // An empty username counts as given. It does not fall back to the account and does not raise
    // the missing address error of the call without one.
    const Answered empty_user = bench.call(
        "credential_access_token", R"({"purpose":"mail","name":"g","type":"oauth2","format":"xoauth2","username":""})");
    const json with_empty = json::parse(empty_user.text.substr(heading.size()));
    EXPECT_EQ(with_empty["username"], "");
    EXPECT_EQ(with_empty["xoauth2"].get<std::string>().substr(0, 8), "dXNlcj0B");  // "user=" then 0x01

    const auto sent = protocol_tools_params_of(bench, "accessToken");
    ASSERT_EQ(sent.size(), 5u);  // the request without a mailbox was made too
    // Options the agent omits are sent as explicit nulls, and force as false.
    EXPECT_EQ(sent[0], json::parse(R"({"force":false,"name":"bot","permissions":null,"purpose":"ci","repositories":null,"scopes":null,"type":"gh"})"));
    // An empty scope list stays an empty list and is not folded into the null of an omitted one.
    // Index 1 is the first mail call.
    EXPECT_EQ(sent[1]["scopes"], json::array());
    // Index 3 is the call with force_refresh, which travels to the helper under the name force.
    EXPECT_EQ(sent[3]["force"], true);
}

TEST(ProtocolTools, AccessTokenFindsTheTypeAmongItsKinds) {
    // Both calls leave out the type, so each starts with a list request. In the first list the
    // static credential cannot give an access token, which leaves type a as the single match. In
    // the second, oauth2 and github_app both qualify, so the name is ambiguous.
    ToolBench bench({ready_then_answer(answers(
        {{"list",
          {result(json::array({{{"type", "a"}, {"name", "x"}, {"kind", "oauth2"}}, {{"type", "b"}, {"name", "x"}, {"kind", "static"}}})),
           result(json::array({{{"type", "a"}, {"name", "x"}, {"kind", "oauth2"}}, {{"type", "b"}, {"name", "x"}, {"kind", "github_app"}}}))}},
         {"accessToken", {result({{"access_token", "t"}, {"account", "me@example.com"}})}}}))});
    const Answered found =
        bench.call("credential_access_token", R"({"purpose":"sync","name":"x","permissions":{"contents":"read"},"repositories":["r"]})");
    EXPECT_FALSE(found.is_error) << found.text;
    EXPECT_EQ(found.text, "access token:\n{\n  \"access_token\": \"t\",\n  \"account\": \"me@example.com\"\n}");
    const Answered several = bench.call("credential_access_token", R"({"purpose":"sync","name":"x"})");
    EXPECT_TRUE(several.is_error);
    // The types that qualify are named in the message, so the agent can repeat the call with one
    // of them.
    EXPECT_EQ(several.text, R"(Error: Multiple credentials are named "x" (a, b); please specify type)");
    const auto sent = protocol_tools_params_of(bench, "accessToken");
    // The ambiguous call ends after its lookup, without asking the helper for a token.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "a");
    EXPECT_EQ(sent[0]["permissions"], json::parse(R"({"contents":"read"})"));
    EXPECT_EQ(sent[0]["repositories"], json::parse(R"(["r"])"));
}

// The helper stores names trimmed and lower-cased: a name typed otherwise is sent in that form,
// whether the lookup by name found the type or the agent gave it (the type goes as given).
TEST(ProtocolTools, NamesAreSentInTheFormTheLookupFinds) {
    // A single list reply is enough, as only the first call omits the type. That call also shows
    // that "Bot" matches the stored "bot" during the lookup.
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array({{{"type", "gh"}, {"name", "bot"}, {"kind", "github_app"}}}))}},
         {"accessToken", {result({{"access_token", "t"}}), result({{"access_token", "t"}})}},
         {"totp", {result({{"code", "1"}})}}}))});
    EXPECT_FALSE(bench.call("credential_access_token", R"({"purpose":"ci","name":"Bot"})").is_error);
    EXPECT_FALSE(bench.call("credential_access_token", R"({"purpose":"ci","name":" BOT ","type":"GH"})").is_error);
    EXPECT_FALSE(bench.call("credential_totp_code", R"({"purpose":"ci","name":"Bot","type":"otp"})").is_error);
    const auto tokens = protocol_tools_params_of(bench, "accessToken");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0]["name"], "bot");
    EXPECT_EQ(tokens[0]["type"], "gh");
    EXPECT_EQ(tokens[1]["name"], "bot");
    // The given type keeps its capitals while the name beside it is trimmed and lower-cased.
    EXPECT_EQ(tokens[1]["type"], "GH");
    EXPECT_EQ(protocol_tools_params_of(bench, "totp").at(0)["name"], "bot");
}

TEST(ProtocolTools, UnreadableArgumentsReachNothing) {
    ToolBench bench({ready_then_answer(answers({}))});
    // Each entry breaks one reading rule: a missing required member, a number where text belongs,
    // a number inside the permissions map and a numeric installation id. The second entry also
    // lacks purpose, yet the wrong type of account is what gets reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"credential_setup_jwt", R"({})"},
        {"credential_setup_totp", R"({"name":"n","account":5,"digits":"6"})"},
        {"credential_access_token", R"({"purpose":"p","name":"n","permissions":{"a":1}})"},
        {"credential_setup_github_app", R"({"purpose":"p","name":"n","app_id":"1","private_key_file":"k","installation_id":42})"},
    };
    // Paired with the cases by index, so both lists must keep the same order and length.
    const std::vector<std::string> expected = {
        "failed to deserialize parameters: missing field `purpose`",
        "failed to deserialize parameters: invalid type: integer `5`, expected a string",
        "failed to deserialize parameters: invalid type: integer `1`, expected a string",
        "failed to deserialize parameters: invalid type: integer `42`, expected a string",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Answered answered = bench.call(cases[i].first, cases[i].second);
        EXPECT_TRUE(answered.is_error);
        EXPECT_EQ(answered.text, expected[i]);
    }
    // Arguments are read in full before anything else happens, so a bad call neither connects to
    // the helper nor opens a dialog.
    EXPECT_EQ(bench.helper.connections(), 0u);
    EXPECT_TRUE(bench.dialogs.empty());
}

TEST(ProtocolTools, RenderToolErrorTable) {
    // The language is a process-wide setting and the expected texts below are English.
    ct::i18n::set_language("en");
    const std::string marker(kApprovalResultMarker);
    const json pending = json::parse(R"({"approval_id":"A","expires_at":5,"status":"approval_pending"})");
    struct Case {
        std::string text;
        std::string expected;  // empty: the rendered approval status
        bool is_error;
    };
    // The marker alone does not make an approval result. It must be followed by readable JSON with
    // a known status. Broken JSON, the status "weird" and a bare marker all fall back to an
    // ordinary error that shows the whole text, marker included.
    const std::vector<Case> cases = {
        {marker + pending.dump(), "", false},
        {marker + "{", "Error: " + marker + "{", true},
        {marker + R"({"status":"weird"})", "Error: " + marker + R"({"status":"weird"})", true},
        {marker, "Error: " + marker, true},
        {"x", "Error: x", true},
    };
    for (const Case& c : cases) {
        const auto rendered = finish_tool_result(c.text);
        const Json& value = *rendered.value;
        EXPECT_EQ(value["isError"], c.is_error) << c.text;
        // For the pending case the content is compared with what render_approval_status produces,
        // so the table does not repeat that layout.
        if (c.expected.empty())
            EXPECT_EQ(value, render_approval_status(ct::test::parsed(pending.dump()))) << c.text;
        else
            EXPECT_EQ(value["content"][0]["text"], c.expected) << c.text;
    }
    ct::i18n::set_language("zh");
    // The whole prefix is translated, including its colon, while the message itself stays as it
    // was.
    EXPECT_EQ(compact(*finish_tool_result("x").value), R"({"content":[{"text":"错误：x","type":"text"}],"isError":true})");
    // Set back to English because other tests in this process expect texts such as "Error: ".
    ct::i18n::set_language("en");
}

TEST(ReplyRecords, ProtocolAnswersReadObjectsAndTheirArrays) {
    using ct::test::parsed;
    // Reading splits off the named members and keeps the unknown ones. Writing then puts code and
    // next_code first and the others by name, so "a" precedes "z" although it arrived last.
    const auto code = read_totp_code_reply(parsed(R"({"code":"0123","next_code":null,"z":{"k":[1]},"a":1})"));
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(totp_code_answer(*code))),
              R"({"code":"0123","next_code":null,"a":1,"z":{"k":[1]}})");
    // The named members lead in their own order even when the reply sends next_code before code.
    const auto next = read_totp_code_reply(parsed(R"({"next_code":"9","code":"8","b":2})"));
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(totp_code_answer(*next))),
              R"({"code":"8","next_code":"9","b":2})");
    // This record keeps unknown members, which an array has no names for, so the array form is
    // refused here although several records below accept it.
    EXPECT_EQ(read_totp_code_reply(parsed(R"(["0123",null])")).error().message, "invalid type: expected struct R");
    EXPECT_EQ(read_aws_credentials_reply(parsed(R"({"access_key_id":"a","secret_access_key":"s"})")).error().message,
              "missing field `session_token` in struct C");
    const auto token = read_access_token_reply(parsed(R"({"access_token":"t","account":null,"x":1})"));
    ASSERT_TRUE(token.ok());
    // An explicit null reads as no account. Members taken into the record are not repeated in
    // extra, which holds just x.
    EXPECT_FALSE(token->account);
    EXPECT_EQ(compact(*token->extra), R"({"x":1})");

    struct Case {
        std::string reply;
        bool reads;
    };
    // The seconds must be written as an integer: -1 reads, while 12.0 does not, although its value
    // is whole. Objects may carry unknown members, but an array must hold exactly the two values,
    // so one or three are refused.
    const std::vector<Case> check_cases = {
        {R"({"code":"1","remaining_seconds":-1,"other":true})", true},
        {R"(["1",12])", true},
        {R"({"code":"1","remaining_seconds":12.0})", false},
        {R"(["1"])", false},
        {R"(["1",12,3])", false},
        {R"({"code":1,"remaining_seconds":12})", false},
    };
    for (const Case& c : check_cases)
        EXPECT_EQ(read_totp_check_reply(parsed(c.reply)).ok(), c.reads) << c.reply;
    EXPECT_EQ(read_aws_expiration_reply(parsed(R"(["2026-12-18T10:00:00Z"])"))->expiration, "2026-12-18T10:00:00Z");
    EXPECT_FALSE(read_aws_expiration_reply(parsed(R"({})")).ok());
    // As an object the account may be null, but in array form its place must be present, so an
    // empty array is refused.
    EXPECT_FALSE(read_token_check_reply(parsed(R"({"account":null})"))->account);
    EXPECT_EQ(read_token_check_reply(parsed(R"(["sa@p"])"))->account, "sa@p");
    EXPECT_FALSE(read_token_check_reply(parsed(R"([])")).ok());
    // The array form takes three members and an optional fourth for config, where null is allowed,
    // but five are too many. In object form kind is required and config must be an object: [1] is
    // refused, while an unknown member is ignored.
    const std::vector<Case> info_cases = {
        {R"(["t","n","oauth2"])", true},
        {R"(["t","n","oauth2",null])", true},
        {R"(["t","n","oauth2",{},5])", false},
        {R"({"type":"t","name":"n","kind":"k","config":{"a":1},"extra":2})", true},
        {R"({"type":"t","name":"n","kind":"k","config":[1]})", false},
        {R"({"type":"t","name":"n"})", false},
    };
    for (const Case& c : info_cases)
        EXPECT_EQ(read_credential_info(parsed(c.reply)).ok(), c.reads) << c.reply;
    EXPECT_EQ(compact(**read_credential_info(parsed(R"({"type":"t","name":"n","kind":"k","config":{"a":1}})"))->config),
              R"({"a":1})");
}

}  // namespace
}  // namespace ct::mcp
