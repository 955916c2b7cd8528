// The mail tools through the router: their listing and arguments, then credential_imap_test
// and credential_graph_mail_test over the scripted helper, with the scripted IMAP server and
// the HTTPS stub answering under the real service names.
#include "ct-mcp/tools/mail.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"
#include "support/https_stub.hpp"
#include "support/imap_stub.hpp"
#include "support/test_ca.hpp"
#include "tool_bench.hpp"

#ifdef CT_TEST_HOOKS

namespace ct::mcp {
namespace {

using namespace std::chrono_literals;
using ct::test::answers;
using ct::test::Answered;
using ct::test::failure;
using ct::test::HttpsStub;
using ct::test::ImapScript;
using ct::test::ImapStep;
using ct::test::ImapStub;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::StubAnswer;
using ct::test::ToolBench;
using nlohmann::json;

// A token no answer may ever show.
const std::string kTokenMailTools = "ya29.Mailbox-Token-5d7b1e";

// The helper's answer while an approval is outstanding. The tools pass it on as a normal answer,
// so the tests expect is_error to be false for it.
const json kPending = {{"status", "approval_pending"}, {"approval_id", "A"}, {"expires_at", 4102444800LL}, {"relay", "offline"}};

json info_of(const std::string& provider) {
    return result({{"type", "oauth2"}, {"name", "m"}, {"kind", "oauth2"}, {"config", {{"provider", provider}}}});
}
// A missing account is sent as an explicit null, but a missing scope leaves the member out
// altogether. The cases use both forms, so keep the difference.
json token_answer(std::optional<std::string> account, std::optional<std::string> scope) {
    json token = {{"access_token", kTokenMailTools}, {"token_type", "Bearer"}, {"expires_at", 1797555600}};
    token["account"] = account ? json(*account) : json(nullptr);
    if (scope)
        token["scope"] = *scope;
    return result(token);
}

// The requests of `op`, without the members the session adds for approvals.
std::vector<json> params_of(ToolBench& bench, const std::string& op) { return bench.sent(op); }
// A recorded request is the operation's name, a space and its parameters, and the cut is at the
// first space. Without a space find() gives npos, and the whole text is taken.
std::vector<std::string> ops_of(ToolBench& bench) {
    std::vector<std::string> out;
    for (const std::string& request : bench.requests())
        out.push_back(request.substr(0, request.find(' ')));
    return out;
}

// The mail checks pointed at the stubs for as long as the test runs.
class SeamedMail {
  public:
    // Either stub may be null, which leaves that service without a redirection. A test therefore
    // passes just the stub its tool is meant to reach.
    SeamedMail(const ImapStub* imap, const HttpsStub* graph, std::chrono::milliseconds graph_limit = 10s) {
        MailSettings settings;
        // The stubs show certificates of the test CA for the real host names, so the checks must
        // trust that CA for their TLS connections to succeed.
        settings.imap.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        settings.graph.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        // Registers four host spellings on two ports, eight redirections in all. The mixed-case
        // spelling is listed for the test that passes the preset host in another case, and 1993
        // for the one with its own port. A test with a new host or port needs an entry here.
        if (imap != nullptr)
            for (const char* host : {"outlook.office365.com", "OUTLOOK.Office365.com", "imap.gmail.com", "imap.test"})
                for (const std::uint16_t port : {std::uint16_t{993}, std::uint16_t{1993}})
                    settings.imap.connect_to.push_back(imap->connect_to(host, port));
        if (graph != nullptr)
            settings.graph.connect_to = {graph->connect_to("graph.microsoft.com")};
        settings.graph.time_limit = graph_limit;
        // The settings are shared by the whole process, so two of these objects must not overlap:
        // the end of one would clear the settings of the other. The object has to outlive the tool
        // calls it serves.
        set_mail_settings(settings);
    }
    ~SeamedMail() { set_mail_settings(std::nullopt); }
};

// The client's lines are A1 for the login, A2 for opening the inbox and a last one to log out,
// which gets no answer; the login counts as a success all the same. The 2 in "* 2 EXISTS" comes
// back as inbox_messages.
std::vector<ImapStep> accepted_login() {
    return {ImapStep::send("* OK ready\r\n"), ImapStep::line(), ImapStep::send("A1 OK\r\n"), ImapStep::line(),
            ImapStep::send("* 2 EXISTS\r\nA2 OK\r\n"), ImapStep::line()};
}
// `answer` is what follows the tag, status word included. It appears unchanged as server_error in
// the tool's answer, apart from a token being blanked out.
std::vector<ImapStep> refused_login(const std::string& answer) {
    return {ImapStep::send("* OK ready\r\n"), ImapStep::line(), ImapStep::send("A1 " + answer + "\r\n")};
}

// The hints of a failed login by number, as the tool lists them.
std::vector<int> hint_numbers(const std::string& text) {
    // Prefixes are enough to tell the hints apart. Numbers 2 and 6 begin alike and part only after
    // "msn", at a comma against a closing bracket, so neither may be shortened to before that
    // point.
    const std::vector<std::pair<int, std::string>> starts = {
        {1, "The token is valid and authentication succeeded, but the server could not connect to the mailbox for "
            "this username"},
        {2, "Personal accounts (outlook.com/hotmail/live/msn, etc.): this is a known Microsoft server-side bug"},
        {3, "Work/school accounts: username must be the mailbox's primary address, and an admin must enable IMAP for "
            "the mailbox"},
        {4, "Gmail IMAP requires the scope https://mail.google.com/"},
        {5, "The token scope lacks IMAP.AccessAsUser.All: re-authorize with scopes including "
            "https://outlook.office.com/IMAP.AccessAsUser.All"},
        {6, "Personal accounts (outlook.com/hotmail/live/msn): tenant must be consumers or common"},
        {7, "Make sure username matches the account that granted authorization"},
        {8, "Personal accounts must enable IMAP in Outlook.com Settings → Mail → Forwarding and IMAP; for work/school "
            "accounts an admin must enable IMAP for the mailbox"},
    };
    std::vector<int> found;
    const std::string marker = "\n\nPossible causes:\n- ";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return found;
    std::string rest = text.substr(at + marker.size());
    // The marker already took the first "- ", so further hints are split at "\n- ", three bytes
    // long. For "a\n- b" the first pass finds the end at 1 and takes "a"; the next starts at 4,
    // finds no further end, takes "b" and stops.
    for (std::size_t start = 0; start <= rest.size();) {
        const auto end = rest.find("\n- ", start);
        const std::string hint = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        int number = 0;
        for (const auto& [n, prefix] : starts)
            if (hint.starts_with(prefix))
                number = n;
        // A hint that matches none of the prefixes is kept as 0, so an unexpected text makes the
        // comparison fail instead of vanishing.
        found.push_back(number);
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    return found;
}

// The catalogue's declarations in one language: the two mail tools by name.
std::map<std::string, Json> listed_mail_tools(const char* language) {
    // The language is a process-wide setting and decides the texts of the listing. It is put back
    // to English before returning, as the other tests compare English texts.
    ct::i18n::set_language(language);
    auto session = create_session(0ms, RuntimeBudgets{});
    auto handler = build_tool_router(*session);
    EXPECT_TRUE(handler.ok());
    const Json listed = list_tools(**handler);
    ct::i18n::set_language("en");
    std::map<std::string, Json> tools;
    for (const Json& tool : listed) {
        const std::string name = ct::base::json::to_std(tool["name"].get<ct::base::json::String>());
        if (name == "credential_imap_test" || name == "credential_graph_mail_test")
            tools[name] = tool;
    }
    return tools;
}

std::string compact_of(const Json& value) { return ct::test::compact(value); }

TEST(MailTools, BothToolsAreListedReadOnlyAndOpenWorldWithTheirSchemas) {
    const auto english = listed_mail_tools("en");
    const auto chinese = listed_mail_tools("zh");
    ASSERT_EQ(english.size(), 2u);
    ASSERT_EQ(chinese.size(), 2u);
    for (const auto& [name, tool] : english) {
        EXPECT_EQ(compact_of(tool["annotations"]), R"({"openWorldHint":true,"readOnlyHint":true})") << name;
        // The four members are name, description, inputSchema and annotations. The count catches a
        // fifth one that the single comparisons would not notice.
        EXPECT_EQ(tool.size(), 4u) << name;
        EXPECT_EQ(compact_of(chinese.at(name)["annotations"]), R"({"openWorldHint":true,"readOnlyHint":true})");
    }
    const Json& imap = english.at("credential_imap_test");
    EXPECT_EQ(imap["description"],
              "Log in to IMAP via XOAUTH2 using an oauth2 credential, open the inbox read-only (EXAMINE; no message "
              "state is changed), then log out. Use it to verify that mailbox authorization works. Defaults: "
              "outlook.office365.com for Outlook/Microsoft, imap.gmail.com for Google. Never returns the token.");
    EXPECT_EQ(chinese.at("credential_imap_test")["description"],
              "用 oauth2 凭证通过 XOAUTH2 登录 IMAP，只读打开收件箱（EXAMINE，不改变任何邮件状态）后退出，用于验证邮箱授权是否可用。"
              "Outlook/Microsoft 默认 outlook.office365.com，Google 默认 imap.gmail.com。不会返回 token。");
    EXPECT_EQ(english.at("credential_graph_mail_test")["description"],
              "Read a mail folder read-only using an oauth2 credential (Microsoft Graph, scope includes Mail.Read): "
              "total and unread counts plus the time/sender/subject of the most recent messages. Use it to verify "
              "that Outlook / Microsoft 365 mailbox authorization works. Changes no message state and never returns "
              "the token.");
    EXPECT_EQ(chinese.at("credential_graph_mail_test")["description"],
              "用 oauth2 凭证（Microsoft Graph，scope 含 Mail.Read）只读查看邮件夹：邮件总数、未读数和最近几封的时间/发件人/标题，"
              "用于验证 Outlook / Microsoft 365 邮箱授权是否可用。不改变任何邮件状态，不返回 token。");
    const std::string purpose =
        R"("purpose":{"description":"Purpose of this operation (required): recorded in the audit log (the Corsanth Hello prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"","type":"string"})";
    const std::string type = R"("type":{"description":"Credential type; looked up by name if omitted","type":["string","null"]})";
    // The approval retry argument is the catalogue's own addition to every gated tool.
    const auto own_schema = [](const Json& tool) {
        // Works on a copy, so the listed tool stays whole. On this non-const copy a missing
        // approval_id is created as null, so its absence shows up as a failed comparison, after
        // which the erase leaves the tool's own arguments.
        Json schema = tool["inputSchema"];
        EXPECT_EQ(schema["properties"]["approval_id"]["type"], "string");
        schema["properties"].erase("approval_id");
        return compact_of(schema);
    };
    // The compact text sorts the members of an object by name but keeps arrays in order, so
    // "required" must list purpose before name. The custom raw string delimiter is needed where
    // the text itself holds a bracket followed by a quote, as in "(TLS)\"".
    EXPECT_EQ(own_schema(imap),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
              R"("host":{"description":"IMAP server; chosen from the provider if omitted","type":["string","null"]},)"
              R"("name":{"description":"Name of the oauth2 credential","type":"string"},)"
              R"x("port":{"description":"Defaults to 993 (TLS)","format":"uint16","maximum":65535,"minimum":0,"type":["integer","null"]},)x" +
                  purpose + "," + type + "," +
                  R"("username":{"description":"Email address; defaults to the account identified during authorization","type":["string","null"]}},)"
                  R"("required":["purpose","name"],"title":"ImapTestArgs","type":"object"})");
    EXPECT_EQ(own_schema(english.at("credential_graph_mail_test")),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
              R"("folder":{"description":"Mail folder, default inbox; also junkemail, sentitems, etc., or a folder ID","type":["string","null"]},)"
              R"x("name":{"description":"Name of the oauth2 credential (provider=outlook_graph or microsoft, scope includes Mail.Read)","type":"string"},)x" +
                  purpose +
                  R"(,"top":{"description":"Number of recent messages to list, default 5, max 20","format":"uint32","maximum":4294967295,"minimum":0,"type":["integer","null"]},)" +
                  type + R"(},"required":["purpose","name"],"title":"GraphMailArgs","type":"object"})");
}

TEST(MailArgs, UnreadableArgumentsReachNothing) {
    // The helper is given no answers because none of these calls may get that far; the connection
    // count at the end checks it.
    ToolBench bench({ready_then_answer(answers({}))});
    const std::string base = R"("purpose":"check","name":"m")";
    // Each case breaks one argument: out of range, negative, wrong type or missing. 4294967296 is
    // 2^32, one more than an unsigned 32-bit value holds, and 70000 is above the 65535 of a port.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"credential_imap_test", "{" + base + R"(,"port":70000})"},
        {"credential_imap_test", "{" + base + R"(,"port":-1})"},
        {"credential_imap_test", "{" + base + R"(,"port":"993"})"},
        {"credential_graph_mail_test", "{" + base + R"(,"top":-1})"},
        {"credential_graph_mail_test", "{" + base + R"(,"top":2.5})"},
        {"credential_graph_mail_test", "{" + base + R"(,"top":"5"})"},
        {"credential_graph_mail_test", "{" + base + R"(,"top":4294967296})"},
        {"credential_graph_mail_test", R"({"name":"m"})"},
        {"credential_imap_test", R"({"purpose":"check"})"},
        {"credential_graph_mail_test", "{" + base + R"(,"folder":7})"},
    };
    // Matched to the cases by index, so both lists must keep the same length and order. A number
    // of the right kind but out of range reads "invalid value", while a string or a fraction reads
    // "invalid type".
    const std::vector<std::string> expected = {
        "failed to deserialize parameters: invalid value: integer `70000`, expected u16",
        "failed to deserialize parameters: invalid value: integer `-1`, expected u16",
        "failed to deserialize parameters: invalid type: string \"993\", expected u16",
        "failed to deserialize parameters: invalid value: integer `-1`, expected u32",
        "failed to deserialize parameters: invalid type: floating point `2.5`, expected u32",
        "failed to deserialize parameters: invalid type: string \"5\", expected u32",
        "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32",
        "failed to deserialize parameters: missing field `purpose`",
        "failed to deserialize parameters: missing field `name`",
        "failed to deserialize parameters: invalid type: integer `7`, expected a string",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Answered answered = bench.call(cases[i].first, cases[i].second);
        EXPECT_TRUE(answered.is_error) << cases[i].second;
        EXPECT_EQ(answered.text, expected[i]) << cases[i].second;
    }
    // No arguments at all read as an empty object.
    const std::string name = "credential_graph_mail_test";
    // This goes to call_tool directly, since the bench's call takes an argument text and could not
    // express having none. With both required fields missing, the answer names `purpose`, the
    // first of them.
    const std::optional<JsonBox> none;
    ToolCallContext context{name, none, std::nullopt};
    const auto outcome = ct::test::run_on(bench.io, call_tool(bench.handler, name, none, &context));
    const auto* refused = std::get_if<layer::ToolResult>(&outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(compact_of(*refused->value),
              R"({"content":[{"text":"failed to deserialize parameters: missing field `purpose`","type":"text"}],"isError":true})");
    EXPECT_EQ(bench.helper.connections(), 0u);
}

TEST(MailArgs, ValuesInRangeNullAndUnknownKeysRead) {
    // The unknown key `limit` is skipped, and a null user name reads as one that was not given.
    const Json given = ct::test::parsed(R"({"purpose":"p","name":"m","port":993,"limit":3,"username":null})");
    const auto imap = read_args<ImapTestArgs>(&given);
    ASSERT_TRUE(imap.ok()) << imap.error().message;
    EXPECT_EQ(imap->port, std::optional<std::uint16_t>(993));
    EXPECT_FALSE(imap->username);
    const Json edges = ct::test::parsed(R"({"purpose":"p","name":"m","port":65535,"host":"h","type":"t"})");
    EXPECT_EQ(read_args<ImapTestArgs>(&edges)->port, std::optional<std::uint16_t>(65535));
    // Reading takes the full 32-bit range, so the cap of 20 from the argument's description is not
    // applied at this stage. The folder keeps its upper case as well.
    const Json top = ct::test::parsed(R"({"purpose":"p","name":"m","top":4294967295,"folder":"Inbox"})");
    const auto graph = read_args<GraphMailArgs>(&top);
    ASSERT_TRUE(graph.ok());
    EXPECT_EQ(graph->top, std::optional<std::uint32_t>(4294967295u));
    EXPECT_EQ(graph->folder, std::optional<std::string>("Inbox"));
    // The unknown key is skipped whatever its type: a string under `limit` does no harm.
    const Json absent = ct::test::parsed(R"({"purpose":"p","name":"m","top":null,"limit":"x"})");
    const auto defaults = read_args<GraphMailArgs>(&absent);
    ASSERT_TRUE(defaults.ok());
    EXPECT_FALSE(defaults->top);
    EXPECT_FALSE(defaults->type);
}

// One call of the IMAP tool with everything around it scripted. The operations in `ops` show how
// far the call got, so a case that fails early also proves that the later requests were not sent.
struct ImapCase {
    std::string name;
    std::string arguments;
    std::vector<json> info;    // the answers of `info`
    std::vector<json> tokens;  // the answers of `accessToken`
    std::vector<ImapStep> steps;  // empty: the server is never reached
    std::string text;             // the whole answer, or its start when it ends in "…"
    bool is_error = true;
    std::vector<std::string> ops;
    std::vector<int> hints;
    std::size_t dialogs = 0;  // host confirmations shown (and allowed)
};

void check_imap_case(const ImapCase& c) {
    // The stub holds a single script, so a case has one connection to spend. Its certificate
    // covers the hosts that the cases name.
    ImapStub stub(ct::test::shared_test_ca(), {"outlook.office365.com", "imap.gmail.com", "imap.test"}, {ImapScript{c.steps, 0}});
    SeamedMail seam(&stub, nullptr);
    // The list answer serves the call that leaves out the type, where the credential is looked up
    // by name. Calls that give a type skip it, which `ops` confirms.
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array({{{"type", "oauth2"}, {"name", "m"}, {"kind", "oauth2"}}}))}},
         {"info", c.info},
         {"accessToken", c.tokens}}))});
    const Answered answered = bench.call("credential_imap_test", c.arguments);
    // Three ways to compare: the word "pending" stands for the approval answer, which is checked
    // by its status alone; a text ending in "…" is a prefix, cut by 3 because that character is
    // three bytes in UTF-8; anything else must match in full.
    if (c.text == "pending")
        EXPECT_EQ(json::parse(answered.text)["status"], "approval_pending") << c.name;
    else if (c.text.ends_with("…"))
        EXPECT_TRUE(answered.text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << answered.text;
    else
        EXPECT_EQ(answered.text, c.text) << c.name;
    EXPECT_EQ(answered.is_error, c.is_error) << c.name;
    EXPECT_EQ(ops_of(bench), c.ops) << c.name;
    EXPECT_EQ(hint_numbers(answered.text), c.hints) << c.name << ": " << answered.text;
    EXPECT_EQ(answered.text.find(kTokenMailTools), std::string::npos) << c.name;
    // The stub may still be busy with its side when the tool has answered, so the test waits
    // before counting. A case without steps must show no connection at all.
    EXPECT_TRUE(stub.wait_until_idle());
    EXPECT_EQ(stub.connections(), c.steps.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(bench.dialogs.size(), c.dialogs) << c.name;
}

TEST(ImapTool, ProviderHostTokenAndLoginOutcomes) {
    // Holds the IMAP scope among others, so the successful cases carry a scope list of realistic
    // shape and the tool has to find its entry within it.
    const std::string outlook_scope = "openid email https://outlook.office.com/IMAP.AccessAsUser.All offline_access";
    // Left without its closing brace on purpose: a case adds "}" or further members and then the
    // brace.
    const std::string typed = R"({"purpose":"check mail","name":"m","type":"oauth2")";
    const std::string success_json =
        "{\n  \"authenticated\": true,\n  \"host\": \"outlook.office365.com\",\n  \"username\": \"u@x\",\n"
        "  \"inbox_messages\": 2\n}";
    // The first cases stop at successive points. A config without provider, a provider without a
    // default server and a host with a port end after `info`, before a token is requested. A
    // missing user name shows after `accessToken`, because the account comes with the token, and
    // still without a connection. A user name in the arguments wins over that account. The last
    // case has the server repeat the token, which must come out as [REDACTED].
    const std::vector<ImapCase> cases = {
        {"success with the account and the preset host", R"({"purpose":"check mail","name":"m"})",
         {info_of("outlook")}, {token_answer("u@x", outlook_scope)}, accepted_login(),
         "IMAP login succeeded (u@x @ outlook.office365.com).\n" + success_json, false,
         {"list", "info", "accessToken"}, {}},
        {"config without provider", typed + "}",
         {result({{"type", "oauth2"}, {"name", "m"}, {"config", {{"flow", "browser"}}}})}, {}, {},
         "Error: malformed response: missing field `provider`…", true, {"info"}, {}},
        {"no preset", typed + "}", {info_of("outlook_graph")}, {}, {},
         R"(Error: Provider "outlook_graph" has no default IMAP server; please specify host.)", true, {"info"}, {}},
        {"a port in the host", typed + R"(,"host":"imap.test:993"})", {info_of("github")}, {}, {},
         "Error: Invalid host format", true, {"info"}, {}},
        {"no user name", typed + "}", {info_of("google")}, {token_answer(std::nullopt, std::nullopt)}, {},
         "Error: Cannot determine the email address: pass username, or include openid email in the authorization "
         "scopes.",
         true, {"info", "accessToken"}, {}},
        {"approval pending", typed + "}", {info_of("google")}, {result(kPending)}, {},
         "pending", false, {"info", "accessToken"}, {}},
        {"helper refusal", typed + "}", {failure("Credential oauth2/m not found")}, {}, {},
         "Error: Credential oauth2/m not found", true, {"info"}, {}},
        {"the given user name wins", typed + R"(,"username":"other@x"})", {info_of("outlook")},
         {token_answer("u@x", outlook_scope)}, accepted_login(),
         "IMAP login succeeded (other@x @ outlook.office365.com).\n{\n  \"authenticated\": true,\n  \"host\": "
         "\"outlook.office365.com\",\n  \"username\": \"other@x\",\n  \"inbox_messages\": 2\n}",
         false, {"info", "accessToken"}, {}},
        {"not connected, any provider", typed + "}", {info_of("google")},
         {token_answer("u@x", "https://mail.google.com/")},
         refused_login("NO AUTHENTICATE failed: User is Authenticated but NOT connected."),
         "IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.gmail.com\",\n  \"username\": "
         "\"u@x\",\n  \"server_error\": \"NO AUTHENTICATE failed: User is Authenticated but NOT connected.\"\n}"
         "\n\nPossible causes:\n- …",
         true, {"info", "accessToken"}, {1, 2, 3}},
        {"gmail with its scope", typed + "}", {info_of("google")},
         {token_answer("u@x", "openid https://mail.google.com/")}, refused_login("NO [AUTHENTICATIONFAILED] Invalid"),
         "IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.gmail.com\",\n  \"username\": "
         "\"u@x\",\n  \"server_error\": \"NO [AUTHENTICATIONFAILED] Invalid\"\n}",
         true, {"info", "accessToken"}, {}},
        {"gmail without its scope", typed + "}", {info_of("google")},
         {token_answer("u@x", "openid https://MAIL.google.com/")}, refused_login("NO nope"),
         "IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.gmail.com\",\n  \"username\": "
         "\"u@x\",\n  \"server_error\": \"NO nope\"\n}\n\nPossible causes:\n- Gmail IMAP requires the scope "
         "https://mail.google.com/",
         true, {"info", "accessToken"}, {4}},
        {"outlook with the scope in another case", typed + "}", {info_of("outlook")},
         {token_answer("u@x", "https://outlook.office.com/imap.accessASuser.ALL")}, refused_login("NO nope"),
         "IMAP login failed.\n…", true, {"info", "accessToken"}, {6, 7, 8}},
        {"microsoft without the scope", typed + "}", {info_of("microsoft")}, {token_answer("u@x", std::nullopt)},
         refused_login("BAD nope"), "IMAP login failed.\n…", true, {"info", "accessToken"}, {5, 6, 7, 8}},
        {"another provider with a host", typed + R"(,"host":"imap.test"})", {info_of("github")},
         {token_answer("u@x", std::nullopt)}, refused_login("NO nope"),
         "IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.test\",\n  \"username\": "
         "\"u@x\",\n  \"server_error\": \"NO nope\"\n}",
         true, {"info", "accessToken"}, {}, 1},
        {"a server that echoes the token", typed + "}", {info_of("google")},
         {token_answer("u@x", "https://mail.google.com/")}, refused_login("NO token " + kTokenMailTools + " is bad"),
         "IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.gmail.com\",\n  \"username\": "
         "\"u@x\",\n  \"server_error\": \"NO token [REDACTED] is bad\"\n}",
         true, {"info", "accessToken"}, {}},
    };
    for (const ImapCase& c : cases)
        check_imap_case(c);
}

TEST(ImapTool, TheTokenRequestNamesTheHostAndTheConnectionFailsAsAnError) {
    // The server greets, reads the login line and closes without answering. That is a failed
    // connection and not a refused login, so the answer is a plain error without the JSON report
    // or hints.
    ImapStub stub(ct::test::shared_test_ca(), {"outlook.office365.com"}, {ImapScript{{ImapStep::send("* OK\r\n"), ImapStep::line(),
                                                                     ImapStep::close()}, 0}});
    SeamedMail seam(&stub, nullptr);
    ToolBench bench({ready_then_answer(answers(
        {{"info", {info_of("outlook")}}, {"accessToken", {token_answer("u@x", std::nullopt)}}}))});
    const Answered closed = bench.call("credential_imap_test", R"({"purpose":"check mail","name":"m","type":"oauth2","port":993})");
    EXPECT_TRUE(closed.is_error);
    EXPECT_EQ(closed.text, "Error: Connection to outlook.office365.com closed unexpectedly");
    EXPECT_EQ(params_of(bench, "info"), std::vector<json>{json::parse(R"({"name":"m","purpose":"check mail","type":"oauth2"})")});
    // The token request names the server the token is meant for, taken from the provider's preset
    // although the call gave no host. The `info` request before it does not carry that member.
    EXPECT_EQ(params_of(bench, "accessToken"),
              std::vector<json>{json::parse(
                  R"({"frontend_host":"outlook.office365.com","name":"m","purpose":"check mail","type":"oauth2"})")});
    // The login is the first line the client sends, with the XOAUTH2 response on the same line and
    // not held back for a server prompt.
    EXPECT_EQ(stub.lines().front(), "A1 AUTHENTICATE XOAUTH2 " + xoauth2_initial_response("u@x", kTokenMailTools));
}

// A tool call whose host the owner is asked about; the dialog also records how many helper
// requests had been sent when it was shown.
struct ConfirmRun {
    Answered answered;
    std::vector<std::string> dialogs;
    std::vector<std::string> ops;
    std::size_t connections = 0;
};

// `answer` plays the user: it returns the choice, or throws to stand for a dialog that can't be
// shown. The token comes without a scope, which makes no difference to a login that is accepted.
ConfirmRun run_confirm(const std::string& arguments, const std::string& provider,
                       std::function<bool()> answer, const std::vector<ImapStep>& steps = accepted_login()) {
    ImapStub stub(ct::test::shared_test_ca(), {"outlook.office365.com", "imap.gmail.com", "imap.test"}, {ImapScript{steps, 0}});
    SeamedMail seam(&stub, nullptr);
    std::vector<std::string> dialogs;
    ToolBench bench({ready_then_answer(answers(
        {{"info", {info_of(provider)}}, {"accessToken", {token_answer("u@x", std::nullopt)}}}))});
    // Replaces the bench's own dialog, so the texts are collected in the local list and
    // bench.dialogs stays out of it. The lambda refers to locals of this function, all of which
    // outlive the call.
    bench.handler->confirm = [&](std::string_view message, std::string_view label) {
        // The number of requests sent so far is part of the record: "after 1" means that just
        // `info` had gone out, so the question came before the token was fetched.
        dialogs.push_back(std::string(message) + "|" + std::string(label) + "|after " +
                          std::to_string(bench.requests().size()));
        return answer();
    };
    ConfirmRun run;
    run.answered = bench.call("credential_imap_test", arguments);
    // Waiting first makes the connection count final before it is copied. The results are copied
    // out because the stub and the bench end with this function.
    EXPECT_TRUE(stub.wait_until_idle());
    run.dialogs = dialogs;
    run.ops = ops_of(bench);
    run.connections = stub.connections();
    return run;
}

TEST(ImapHostConfirm, OnlyAHostOtherThanThePresetIsConfirmed) {
    // Name and type are given in mixed case, while the dialog expected below says oauth2/m: the
    // user is shown the credential's normal form, not the spelling of the caller.
    const std::string typed = R"({"purpose":"check mail","name":"M","type":"OAuth2")";
    const auto yes = [] { return true; };
    // No host, or the preset in another case: no dialog.
    const std::vector<std::string> unconfirmed = {typed + "}", typed + R"x(,"host":"OUTLOOK.Office365.com"})x"};
    for (const std::string& arguments : unconfirmed) {
        const ConfirmRun run = run_confirm(arguments, "outlook", yes);
        EXPECT_FALSE(run.answered.is_error) << run.answered.text;
        EXPECT_TRUE(run.dialogs.empty()) << arguments;
        EXPECT_EQ(run.connections, 1u);
    }
    const ConfirmRun allowed = run_confirm(typed + R"(,"host":"imap.test"})", "outlook", yes);
    EXPECT_EQ(allowed.answered.text.substr(0, allowed.answered.text.find('\n')),
              "IMAP login succeeded (u@x @ imap.test).");
    // The text names the credential, the server and the port that will be used, 993 by default,
    // followed by the label of the button and the moment of asking.
    EXPECT_EQ(allowed.dialogs,
              std::vector<std::string>{"An AI agent wants to send the mailbox token of credential oauth2/m to the IMAP "
                                       "server imap.test:993 to check the login.\n\nAllow only if you trust this "
                                       "server.|Allow|after 1"});
    EXPECT_EQ(allowed.ops, (std::vector<std::string>{"info", "accessToken"}));
    // github has no preset to compare with, so the given host needs a confirmation too. The port
    // in the dialog is the one from the arguments.
    const ConfirmRun other_port = run_confirm(typed + R"(,"host":"imap.test","port":1993})", "github", yes);
    ASSERT_EQ(other_port.dialogs.size(), 1u);
    EXPECT_NE(other_port.dialogs[0].find("IMAP server imap.test:1993 to check"), std::string::npos);
    EXPECT_FALSE(other_port.answered.is_error);
}

TEST(ImapHostConfirm, ARefusalOrNoDialogSendsNoToken) {
    const std::string arguments = R"({"purpose":"check mail","name":"m","type":"oauth2","host":"imap.test"})";
    const ConfirmRun declined = run_confirm(arguments, "google", [] { return false; });
    // A dialog that throws counts as a refusal: without a display nobody has agreed, so the answer
    // is the same as for a user who said no.
    const ConfirmRun no_display = run_confirm(arguments, "google", []() -> bool { throw std::runtime_error("no display"); });
    for (const ConfirmRun& run : {declined, no_display}) {
        EXPECT_TRUE(run.answered.is_error);
        EXPECT_EQ(run.answered.text, "Error: The user declined sending the mailbox token to imap.test.");
        EXPECT_EQ(run.dialogs.size(), 1u);
        // No `accessToken` follows `info`, so after a refusal the token is not even fetched from
        // the helper, let alone sent to a server.
        EXPECT_EQ(run.ops, std::vector<std::string>{"info"});
        EXPECT_EQ(run.connections, 0u);
    }
    ct::i18n::set_language("zh");
    // Declared outside the block so that the dialogs outlast the bench, which is gone when they
    // are compared.
    std::vector<std::string> shown;
    {
        ImapStub stub(ct::test::shared_test_ca(), {"imap.test"}, {});
        SeamedMail seam(&stub, nullptr);
        ToolBench bench({ready_then_answer(answers({{"info", {info_of("google")}}}))});
        // Set again after the bench is built, so the call itself runs in this language whatever
        // the setup did.
        ct::i18n::set_language("zh");
        bench.confirm = false;
        const Answered answered = bench.call("credential_imap_test", arguments);
        EXPECT_EQ(answered.text, "错误：用户拒绝把邮箱令牌发送到 imap.test。");
        shown = bench.dialogs;
    }
    // The bench records a dialog as message and label, without the request count that run_confirm
    // adds.
    EXPECT_EQ(shown, std::vector<std::string>{"AI agent 请求把凭证 oauth2/m 的邮箱令牌发送到 IMAP 服务器 imap.test:993 "
                                              "以检查登录。\n\n只有在你信任该服务器时才允许。|允许"});
    // Later tests compare English texts, and the language would otherwise stay changed for the
    // rest of the process.
    ct::i18n::set_language("en");
}

// The Graph stub's two routes for the inbox.
struct GraphStub {
    HttpsStub stub{ct::test::shared_test_ca(), {"graph.microsoft.com"}};
    // `status` applies to the folder request alone; the messages route keeps the stub's default
    // status. A second call replaces both routes, which one test uses to change the answers
    // between two reads. The default "{}" has no message list and reads as no recent messages.
    void answer(unsigned status, std::string folder_body, std::string messages_body = "{}") {
        StubAnswer first;
        first.status = status;
        first.body = std::move(folder_body);
        stub.route("/v1.0/me/mailFolders/inbox", first);
        StubAnswer second;
        second.body = std::move(messages_body);
        stub.route("/v1.0/me/mailFolders/inbox/messages", second);
    }
};

// Seam and bench are new for each call, while the Graph stub belongs to the caller and collects
// requests over several calls.
Answered graph_call(GraphStub& graph, const std::string& arguments, std::vector<json> tokens,
                    std::chrono::milliseconds limit = 10s, std::vector<std::string>* ops = nullptr) {
    SeamedMail seam(nullptr, &graph.stub, limit);
    // The credential has the type "mail" and the kind oauth2, so it must be found by its kind. The
    // type from this listing then has to appear in the token request.
    ToolBench bench({ready_then_answer(answers(
        {{"list", {result(json::array({{{"type", "mail"}, {"name", "m"}, {"kind", "oauth2"}}}))}},
         {"accessToken", std::move(tokens)}}))});
    Answered answered = bench.call("credential_graph_mail_test", arguments);
    EXPECT_EQ(answered.text.find(kTokenMailTools), std::string::npos);
    // Compares the requests that were sent. A call refused before that point has none, and the
    // loop then checks nothing, so such tests look at `ops` themselves.
    for (const json& params : params_of(bench, "accessToken"))
        EXPECT_EQ(params, json::parse(R"({"name":"m","purpose":"read mail","type":"mail"})"));
    if (ops != nullptr)
        *ops = ops_of(bench);
    return answered;
}

TEST(GraphTool, AFolderOutsideTheRuleCostsNoRequest) {
    GraphStub graph;
    // If a bad folder name did get through, this answer would give a Graph failure instead of the
    // expected format message.
    graph.answer(404, R"({"error":{"code":"ErrorInvalidIdMalformed","message":"Id is malformed."}})");
    // The names are empty, one character too long, and then hold a space, a slash, a dot or a
    // letter outside ASCII. The folder becomes part of the request path, where a slash would
    // address something else.
    for (const std::string& folder : {std::string(), std::string(301, 'a'), std::string("a b"), std::string("a/b"),
                                     std::string("a.b"), std::string("\xc3\xa9")}) {
        std::vector<std::string> ops;
        const Answered answered = graph_call(
            graph, json({{"purpose", "read mail"}, {"name", "m"}, {"folder", folder}}).dump(), {}, 10s, &ops);
        EXPECT_TRUE(answered.is_error);
        EXPECT_EQ(answered.text, "Invalid folder format") << folder;
        EXPECT_TRUE(ops.empty());
    }
    // 300 characters is the longest name that passes, against the 301 refused above. Its error has
    // a code but no message, so the report shows "NotFound" alone, without the colon that joins
    // the two.
    const std::string longest(300, 'a');
    graph.stub.route("/v1.0/me/mailFolders/" + longest, StubAnswer{404, {}, R"({"error":{"code":"NotFound"}})"});
    const Answered passed = graph_call(
        graph, json({{"purpose", "read mail"}, {"name", "m"}, {"folder", longest}}).dump(),
        {token_answer(std::nullopt, "Mail.Read")});
    EXPECT_EQ(passed.text, "Graph read failed.\n{\n  \"ok\": false,\n  \"http_status\": 404,\n  \"error\": \"NotFound\"\n}");
    // One request over the whole test: the refused names sent none, and after the failed folder
    // read the messages are not asked for.
    EXPECT_EQ(graph.stub.requests().size(), 1u);
}

TEST(GraphTool, SuccessFailureHintsAndTheHelpersAnswers) {
    const std::string args = R"({"purpose":"read mail","name":"m"})";
    {
        GraphStub graph;
        // The message has no sender, which is reported as an empty `from` instead of being left
        // out.
        graph.answer(200, R"({"displayName":"Inbox","totalItemCount":12,"unreadItemCount":3})",
                     R"({"value":[{"subject":"hi","receivedDateTime":"2026-12-18T09:00:00Z"}]})");
        const Answered read = graph_call(graph, args, {token_answer(std::nullopt, "Mail.Read")});
        EXPECT_FALSE(read.is_error);
        EXPECT_EQ(read.text,
                  "Graph read succeeded (Inbox: 12 messages, 3 unread).\n{\n  \"ok\": true,\n  \"folder\": \"Inbox\",\n"
                  "  \"total\": 12,\n  \"unread\": 3,\n  \"recent\": [\n    {\n      \"received\": "
                  "\"2026-12-18T09:00:00Z\",\n      \"from\": \"\",\n      \"subject\": \"hi\"\n    }\n  ]\n}");
        // 12.0 is a floating point number in JSON and is not taken as a count. The heading then
        // says 0 and the report leaves out `total`, and the missing unread count is treated the
        // same way.
        graph.answer(200, R"({"displayName":"Inbox","totalItemCount":12.0})");
        EXPECT_EQ(graph_call(graph, args, {token_answer(std::nullopt, "Mail.Read")}).text,
                  "Graph read succeeded (Inbox: 0 messages, 0 unread).\n{\n  \"ok\": true,\n  \"folder\": \"Inbox\",\n"
                  "  \"recent\": []\n}");
    }
    const std::string scope_hint =
        "The token scope lacks Mail.Read: this credential may have been authorized for another service (e.g. IMAP); "
        "create a new credential with provider=outlook_graph";
    const std::string rejected_hint =
        "Token rejected: try credential_access_token(force_refresh=true) and retry, or re-authorize";
    const std::string permission_hint =
        "Insufficient permissions: make sure \"Read your mail\" was consented during authorization; if needed, add "
        "Microsoft Graph → Mail.Read to the Azure app's API permissions";
    // Without a scope the token answer has no such member at all, which the tool must treat as a
    // scope it can't find.
    struct Case {
        unsigned status;
        std::optional<std::string> scope;
        std::vector<std::string> hints;
    };
    // The scope test ignores case and accepts a longer name: "mail.read" and ".../Mail.ReadWrite"
    // both satisfy it. A 401 adds the rejected hint and a 403 the permission hint, after the scope
    // hint where that applies. So 403 with an IMAP scope gives two hints, 404 without a scope
    // gives one, and 500 with "mail.read" none.
    const std::vector<Case> cases = {
        {401, "openid Mail.Read", {rejected_hint}},
        {403, "IMAP.AccessAsUser.All", {scope_hint, permission_hint}},
        {403, "https://graph.microsoft.com/Mail.ReadWrite", {permission_hint}},
        {404, std::nullopt, {scope_hint}},
        {500, "mail.read", {}},
    };
    for (const Case& c : cases) {
        GraphStub graph;
        graph.answer(c.status, R"({"error":{"code":"E","message":"M"}})");
        const Answered failed = graph_call(graph, args, {token_answer(std::nullopt, c.scope)});
        EXPECT_TRUE(failed.is_error);
        std::string expected = "Graph read failed.\n{\n  \"ok\": false,\n  \"http_status\": " + std::to_string(c.status) +
                               ",\n  \"error\": \"E: M\"\n}";
        // Without hints the heading is left out as well, so the text ends with the JSON.
        if (!c.hints.empty())
            expected += "\n\nPossible causes:\n- " + ct::base::join_texts(c.hints, "\n- ");
        EXPECT_EQ(failed.text, expected) << c.status;
    }
    GraphStub graph;
    graph.answer(200, "{}");
    const Answered malformed = graph_call(graph, args, {result({{"token_type", "Bearer"}, {"scope", "Mail.Read"}})});
    EXPECT_TRUE(malformed.is_error);
    EXPECT_EQ(malformed.text, "Error: malformed response: missing field `access_token` in struct Tok");
    const Answered pending = graph_call(graph, args, {result(kPending)});
    EXPECT_FALSE(pending.is_error);
    EXPECT_EQ(json::parse(pending.text)["status"], "approval_pending");
    // The answer may also come as the array of its members.
    const Answered as_array = graph_call(graph, args, {result(json::array({kTokenMailTools, "Mail.Read"}))});
    EXPECT_FALSE(as_array.is_error) << as_array.text;
    bool bearer = false;
    const auto requests = graph.stub.requests();
    // The last recorded request belongs to the call just made, so its header shows that the first
    // array member was used as the bearer token.
    for (const auto& [name, value] : requests.back().headers)
        bearer = bearer || (name == "Authorization" && value == "Bearer " + kTokenMailTools);
    EXPECT_TRUE(bearer);
}

TEST(GraphTool, AStalledGraphEndsAtTheLimit) {
    GraphStub graph;
    StubAnswer stalled;
    // The stub takes the request but holds back even the status line, so nothing short of the time
    // limit can end the call.
    stalled.stall_before_head = true;
    graph.stub.route("/v1.0/me/mailFolders/inbox", stalled);
    const Answered answered =
        graph_call(graph, R"({"purpose":"read mail","name":"m"})", {token_answer(std::nullopt, "Mail.Read")}, 300ms);
    EXPECT_TRUE(answered.is_error);
    // Only the start is compared, as the rest is the reason given by the connection layer. The
    // prefix "Error: " also sets this apart from "Graph read failed.", which stands for an answer
    // with an HTTP status.
    EXPECT_TRUE(answered.text.starts_with("Error: Request to graph.microsoft.com failed: ")) << answered.text;
}

}  // namespace
}  // namespace ct::mcp

#endif
