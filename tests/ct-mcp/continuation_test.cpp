// The frontend continuation: its table and record forms, validation and building, the
// record a tool call sends with its request, and the result each tool's continuation shapes.
#include "ct-mcp/continuation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/tools/mail.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"
#include "support/https_stub.hpp"
#include "support/imap_stub.hpp"
#include "support/staged_root.hpp"
#include "support/test_ca.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using ct::test::compact;
using ct::test::parsed;
using ct::test::run_on;
using nlohmann::json;

FrontendContinuation record(std::string tool, std::string op, std::string_view options) {
    return FrontendContinuation{std::move(tool), std::move(op), JsonBox(parsed(options))};
}

std::string text_of(const layer::ToolResult& result) {
    return ct::base::json::to_std((*result.value)["content"][0]["text"].get<ct::base::json::String>());
}
bool is_error(const layer::ToolResult& result) { return (*result.value)["isError"].get<bool>(); }

// What a continuation answered: "none", or the text with "ERROR " in front of an error result.
std::string shown(const std::optional<layer::ToolResult>& result) {
    if (!result)
        return "none";
    return (is_error(*result) ? "ERROR " : "") + text_of(*result);
}

TEST(FrontendContinuation, TheTableNamesOneOperationPerToolAndItsOptions) {
    EXPECT_EQ(continuation_tool_from_name("credential_imap_test"), ContinuationTool::imap_test);
    EXPECT_EQ(continuation_tool_from_name("credential_get"), ContinuationTool::get);
    EXPECT_EQ(continuation_tool_from_name("credential_list"), std::nullopt);
    const auto names = [](std::string_view tool, std::string_view op) -> std::string {
        const auto options = continuation_allowed_options(tool, op);
        if (!options)
            return "none";
        std::string out = "[";
        for (std::string_view key : *options)
            out += std::string(key) + ";";
        return out + "]";
    };
    EXPECT_EQ(names("credential_get", "get"), "[]");
    EXPECT_EQ(names("credential_export_file", "get"), "[field;]");
    EXPECT_EQ(names("credential_access_token", "accessToken"), "[format;username;]");
    EXPECT_EQ(names("credential_access_token", "get"), "none");
    EXPECT_EQ(names("credential_imap_test", "accessToken"), "[host;port;username;]");
    EXPECT_EQ(names("credential_graph_mail_test", "accessToken"), "[folder;top;]");
    EXPECT_EQ(names("credential_gateway", "gatewayOpen"), "[]");
    EXPECT_EQ(names("credential_list", "list"), "none");
}

TEST(FrontendContinuation, ReadsTheObjectAndArrayFormsAndWritesKeysInByteOrder) {
    const auto read = [](std::string_view text) -> std::string {
        auto value = read_frontend_continuation(parsed(text));
        return value ? compact(frontend_continuation_json(*value)) : "error: " + value.error().message;
    };
    EXPECT_EQ(read(R"(["credential_get","get"])"), R"({"op":"get","options":{},"tool":"credential_get"})");
    EXPECT_EQ(read(R"(["credential_export_file","get",{"field":"token"}])"),
              R"({"op":"get","options":{"field":"token"},"tool":"credential_export_file"})");
    EXPECT_EQ(read(R"({"tool":"credential_get","op":"get"})"), R"({"op":"get","options":{},"tool":"credential_get"})");
    EXPECT_EQ(read(R"({"tool":"credential_get","op":"get","options":{},"note":"x"})"),
              "error: unknown field `note` in struct FrontendContinuation, expected one of `tool`, `op`, `options`");
    EXPECT_EQ(read(R"(["credential_get"])"), "error: invalid length 1, expected struct FrontendContinuation with 3 elements");
    EXPECT_EQ(read(R"(["credential_get","get",{},1])"),
              "error: invalid length 4, expected struct FrontendContinuation with 3 elements");
    EXPECT_TRUE(read(R"({"tool":"credential_get","op":"get","options":[]})").starts_with("error: "));
    EXPECT_TRUE(read(R"({"op":"get"})").starts_with("error: missing field `tool`"));
}

TEST(FrontendContinuation, OptionsAreValidatedByTheirRules) {
    const std::string text300(300, 'h');
    const std::string text301(301, 'h');
    struct Case {
        std::string tool, op, options;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"credential_get", "get", "{}", true},
        {"credential_get", "get", R"({"field":"x"})", false},
        {"credential_list", "list", "{}", false},
        {"credential_graph_mail_test", "accessToken", R"({"top":20,"folder":"Inbox"})", true},
        {"credential_graph_mail_test", "accessToken", R"({"top":0})", false},
        {"credential_graph_mail_test", "accessToken", R"({"top":21})", false},
        {"credential_graph_mail_test", "accessToken", R"({"top":5.0})", false},
        {"credential_imap_test", "accessToken", R"({"port":993})", true},
        {"credential_imap_test", "accessToken", R"({"port":0})", false},
        {"credential_imap_test", "accessToken", R"({"port":65536})", false},
        {"credential_imap_test", "accessToken", R"({"port":"993"})", false},
        {"credential_imap_test", "accessToken", R"({"host":")" + text300 + "\"}", true},
        {"credential_imap_test", "accessToken", R"({"host":")" + text301 + "\"}", false},
        {"credential_imap_test", "accessToken", R"({"username":"a\tb"})", false},
        {"credential_imap_test", "accessToken", R"({"username":"a\u0085b"})", false},
        {"credential_imap_test", "accessToken", R"({"username":"a\u007fb"})", false},
        {"credential_imap_test", "accessToken", R"({"username":"ä@x"})", true},
        {"credential_imap_test", "accessToken", R"({"username":null})", false},
        {"credential_access_token", "accessToken", R"({"format":"xoauth2","username":"u@x"})", true},
        {"credential_access_token", "accessToken", R"({"field":"token"})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_frontend_continuation(record(c.tool, c.op, c.options)), c.valid) << c.tool << " " << c.options;
}

TEST(FrontendContinuation, TheBuilderKeepsOnlyAllowedNonNullOptions) {
    const auto build = [](std::string_view tool, std::string_view op, std::string_view candidates) -> std::string {
        auto built = build_frontend_continuation(tool, op, parsed(candidates));
        return built ? compact(frontend_continuation_json(*built)) : "none";
    };
    const std::string call = R"({"type":"oauth2","name":"mail","purpose":"read","format":"xoauth2","username":"u@x","field":"token"})";
    EXPECT_EQ(build("credential_access_token", "accessToken", call),
              R"({"op":"accessToken","options":{"format":"xoauth2","username":"u@x"},"tool":"credential_access_token"})");
    EXPECT_EQ(build("credential_access_token", "get", call), "none");
    EXPECT_EQ(build("credential_graph_mail_test", "accessToken", R"({"folder":null,"top":null})"),
              R"({"op":"accessToken","options":{},"tool":"credential_graph_mail_test"})");
    EXPECT_EQ(build("credential_graph_mail_test", "accessToken", R"({"top":21})"), "none");
    EXPECT_EQ(build("credential_get", "get", "null"), R"({"op":"get","options":{},"tool":"credential_get"})");
}

TEST(FrontendContinuation, ACallsRecordComesFromItsArgumentsAndTheRequestsFrontendHost) {
    const auto of_call = [](std::string tool, std::optional<std::string_view> arguments, std::string_view op,
                            std::string_view params) -> std::string {
        ToolCallContext call;
        call.tool = std::move(tool);
        if (arguments)
            call.arguments = JsonBox(parsed(*arguments));
        auto frontend = call_frontend_continuation(&call, op, parsed(params));
        return frontend ? compact(**frontend) : "none";
    };
    EXPECT_EQ(of_call("credential_get", R"({"type":"api","name":"n","purpose":"p"})", "get", "{}"),
              R"({"op":"get","options":{},"tool":"credential_get"})");
    EXPECT_EQ(of_call("credential_imap_test", R"({"name":"m","purpose":"p","port":993,"host":"evil"})", "accessToken",
                      R"({"frontend_host":"imap.example.com"})"),
              R"({"op":"accessToken","options":{"host":"imap.example.com","port":993},"tool":"credential_imap_test"})");
    EXPECT_EQ(of_call("credential_export_file", std::nullopt, "get", "{}"),
              R"({"op":"get","options":{},"tool":"credential_export_file"})");
    EXPECT_EQ(of_call("credential_list", R"({})", "list", "{}"), "none");
    EXPECT_EQ(call_frontend_continuation(nullptr, "get", parsed("{}")), std::nullopt);
}

// What a mailbox check was asked, and the reports it answers.
struct RecordedChecks {
    std::vector<std::string> asked;
    ct::base::Result<ImapTestResult> imap_answer = ImapTestResult{};
    ct::base::Result<GraphResult> graph_answer = GraphResult{};

    MailChecks checks() {
        MailChecks mail;
        mail.imap = [this](std::chrono::steady_clock::duration limit, std::string host, std::string username,
                           ct::base::SecretString token,
                           std::optional<std::uint16_t> port) -> asio::awaitable<ct::base::Result<ImapTestResult>> {
            asked.push_back("imap " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                            "s " + host + ":" + (port ? std::to_string(*port) : "-") + " " + username + " " +
                            std::string(token.view()));
            co_return imap_answer;
        };
        mail.graph = [this](ct::base::SecretString token, std::optional<std::string> folder,
                            std::optional<std::uint32_t> top) -> asio::awaitable<ct::base::Result<GraphResult>> {
            asked.push_back("graph " + std::string(token.view()) + " " + folder.value_or("-") + " " +
                            (top ? std::to_string(*top) : "-"));
            co_return graph_answer;
        };
        return mail;
    }
};

struct ContinuationBench {
    ContinuationBench() {
        ct::i18n::set_language("en");
        auto created = create_session(std::chrono::milliseconds(0), RuntimeBudgets{});
        EXPECT_TRUE(created.ok());
        session = std::move(*created);
    }
    std::string run(std::string_view continuation, std::string_view result, const MailChecks& mail = default_mail_checks()) {
        const Json frontend = parsed(continuation);
        const Json approved = parsed(result);
        return shown(run_on(io, run_frontend_continuation(frontend, approved, session, mail)));
    }

    asio::io_context io;
    std::shared_ptr<Session> session;
};

TEST(FrontendContinuation, EachToolShapesTheApprovedResultOrGivesNone) {
    ContinuationBench bench;
    struct Case {
        std::string continuation, result, shown;
    };
    const std::vector<Case> cases = {
        {R"(["credential_get","get"])", R"({"value":"sk","type":"api"})",
         "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk\"\n}"},
        {R"(["credential_get","get"])", "null", "Credential:\n{\n  \"fields\": null,\n  \"value\": null\n}"},
        {R"({"tool":"credential_get","op":"get","note":"x"})", R"({"value":"sk"})", "none"},
        {R"(["credential_get","get",{"field":"x"}])", R"({"value":"sk"})", "none"},
        {R"(["credential_get","httpRequest"])", R"({"value":"sk"})", "none"},
        {R"(["credential_http_request","httpRequest"])", R"({"status":200,"body":"hi"})",
         "Response:\n{\n  \"body\": \"hi\",\n  \"status\": 200\n}"},
        {R"(["credential_test","httpTest"])", R"({"status":200,"ok":true})",
         "Credential is valid (HTTP 200).\n{\n  \"ok\": true,\n  \"status\": 200\n}"},
        {R"(["credential_test","httpTest"])", R"({"status":401,"ok":false,"body":"no"})",
         "ERROR Credential verification failed (HTTP 401).\n{\"body\":\"no\",\"ok\":false,\"status\":401}"},
        {R"(["credential_test","httpTest"])", R"({"status":401.0,"ok":false})", "none"},
        {R"(["credential_test","httpTest"])", R"({"status":401})", "none"},
        {R"(["credential_totp_code","totp"])", R"({"code":"123456"})", "Code:\n{\n  \"code\": \"123456\"\n}"},
        {R"(["credential_totp_code","totp"])", R"({"code":123456})", "none"},
        {R"(["credential_aws_credentials","aws"])", R"({"access_key_id":"A","secret_access_key":"S","session_token":"T"})",
         "AWS temporary credentials:\n{\n  \"access_key_id\": \"A\",\n  \"secret_access_key\": \"S\",\n  \"session_token\": \"T\"\n}"},
        {R"(["credential_aws_credentials","aws"])", R"({"access_key_id":"A","secret_access_key":"S"})", "none"},
        {R"(["credential_access_token","accessToken"])", R"({"access_token":"t"})",
         "access token:\n{\n  \"access_token\": \"t\"\n}"},
        {R"(["credential_access_token","accessToken",{"format":"raw"}])", R"({"access_token":"t"})",
         "access token:\n{\n  \"access_token\": \"t\"\n}"},
        {R"(["credential_access_token","accessToken"])", R"({"token":"t"})", "none"},
        {R"(["credential_access_token","accessToken",{"format":"xoauth2"}])", R"({"access_token":"t"})",
         "ERROR Cannot determine the email address: pass username, or include openid email in the authorization scopes."},
        {R"(["credential_export_file","get",{"field":"absent"}])", R"({"type":"api","name":"x","value":"v","fields":{"token":"t"}})",
         "ERROR No credential field is available for export."},
        {R"(["credential_export_file","get"])", R"({"type":"api","name":"x","value":""})",
         "ERROR No credential field is available for export."},
        {R"(["credential_export_file","get"])", R"({"name":"x","value":"v"})", "none"},
        {R"(["credential_gateway","gatewayOpen"])", R"({"type":"llm","name":"o","token":"gt","base":"http://127.0.0.1:1/","base_urls":{}})",
         "ERROR Credential session is locked"},
        {R"(["credential_gateway","gatewayOpen"])", R"({"type":"llm","name":"o","token":"gt","base":"http://127.0.0.1:1/","base_urls":[]})",
         "none"},
        {R"(["credential_imap_test","accessToken",{"host":"imap.example.com"}])", R"({"access_token":"t"})", "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench.run(c.continuation, c.result), c.shown) << c.continuation << " " << c.result;
}

TEST(FrontendContinuation, AnXoauth2TokenCarriesTheSaslInitialResponse) {
    ContinuationBench bench;
    const std::string raw = std::string("user=u@x\x01") + "auth=Bearer t\x01\x01";
    const std::string expected = ct::base::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    const std::string answer =
        bench.run(R"(["credential_access_token","accessToken",{"format":"xoauth2","username":"u@x"}])",
                  R"({"access_token":"t","account":"other@x"})");
    const std::string label = "access token (with XOAUTH2):\n";
    ASSERT_TRUE(answer.starts_with(label)) << answer;
    EXPECT_EQ(json::parse(answer.substr(label.size())),
              json({{"access_token", "t"}, {"account", "other@x"}, {"username", "u@x"}, {"xoauth2", expected}}));
    // Without the option the result's account is the user name.
    const std::string from_account = bench.run(R"(["credential_access_token","accessToken",{"format":"xoauth2"}])",
                                               R"({"access_token":"t","account":"u@x"})");
    ASSERT_TRUE(from_account.starts_with(label)) << from_account;
    EXPECT_EQ(json::parse(from_account.substr(label.size()))["xoauth2"], expected);
    ct::i18n::set_language("zh");
    EXPECT_TRUE(bench.run(R"(["credential_access_token","accessToken",{"format":"xoauth2","username":"u@x"}])",
                          R"({"access_token":"t"})")
                    .starts_with("access token（含 XOAUTH2）：\n"));
    ct::i18n::set_language("en");
}

TEST(FrontendContinuation, MailboxChecksRunWithTheOptionsAndTheirReportsAreShaped) {
    ContinuationBench bench;
    RecordedChecks recorded;
    const MailChecks mail = recorded.checks();
    const std::string imap = R"(["credential_imap_test","accessToken",{"host":"imap.example.com","port":993}])";
    const std::string token = R"({"access_token":"tok","account":"me@x"})";

    recorded.imap_answer = ImapTestResult{true, "imap.example.com", "me@x", 4, std::nullopt};
    EXPECT_EQ(bench.run(imap, token, mail),
              "IMAP login succeeded.\n{\n  \"authenticated\": true,\n  \"host\": \"imap.example.com\",\n  \"username\": "
              "\"me@x\",\n  \"inbox_messages\": 4\n}");
    recorded.imap_answer = ImapTestResult{false, "imap.example.com", "me@x", std::nullopt, "NO"};
    EXPECT_EQ(bench.run(imap, token, mail),
              "ERROR IMAP login failed.\n{\n  \"authenticated\": false,\n  \"host\": \"imap.example.com\",\n  "
              "\"username\": \"me@x\",\n  \"server_error\": \"NO\"\n}");
    recorded.imap_answer = ct::base::Error::other("Connection to imap.example.com timed out");
    EXPECT_EQ(bench.run(imap, token, mail), "ERROR Connection to imap.example.com timed out");
    // A host outside letters, digits, "-" and "." gives none, and no check runs.
    EXPECT_EQ(bench.run(R"(["credential_imap_test","accessToken",{"host":"imap.example.com:993"}])", token, mail), "none");
    EXPECT_EQ(bench.run(R"(["credential_imap_test","accessToken",{"host":""}])", token, mail), "none");
    EXPECT_EQ(recorded.asked, std::vector<std::string>(3, "imap 20s imap.example.com:993 me@x tok"));

    recorded.asked.clear();
    const std::string graph = R"(["credential_graph_mail_test","accessToken",{"folder":"Archive=2_x-y","top":5}])";
    GraphResult read;
    read.ok = true;
    read.folder = "Archive";
    read.recent.emplace();
    recorded.graph_answer = read;
    EXPECT_EQ(bench.run(graph, token, mail),
              "Graph read succeeded.\n{\n  \"ok\": true,\n  \"folder\": \"Archive\",\n  \"recent\": []\n}");
    GraphResult refused;
    refused.http_status = 401;
    refused.error = "HTTP 401";
    recorded.graph_answer = refused;
    EXPECT_EQ(bench.run(R"(["credential_graph_mail_test","accessToken"])", token, mail),
              "ERROR Graph read failed.\n{\n  \"ok\": false,\n  \"http_status\": 401,\n  \"error\": \"HTTP 401\"\n}");
    recorded.graph_answer = ct::base::Error::other("Response from graph.microsoft.com is too large");
    EXPECT_EQ(bench.run(graph, token, mail), "ERROR Response from graph.microsoft.com is too large");
    EXPECT_EQ(bench.run(R"(["credential_graph_mail_test","accessToken",{"folder":"a/b"}])", token, mail), "none");
    EXPECT_EQ(bench.run(R"(["credential_graph_mail_test","accessToken"])", R"({"token":"tok"})", mail), "none");
    EXPECT_EQ(recorded.asked,
              (std::vector<std::string>{"graph tok Archive=2_x-y 5", "graph tok - -", "graph tok Archive=2_x-y 5"}));
}

#ifdef CT_TEST_HOOKS
const ct::test::TestCa& mail_ca() {
    static const ct::test::TestCa ca;
    return ca;
}

TEST(FrontendContinuation, ApprovedMailChecksRunAgainstTheServers) {
    ContinuationBench bench;
    ct::test::ImapStub imap(mail_ca(), {"imap.test"},
                            {ct::test::ImapScript{{ct::test::ImapStep::send("* OK\r\n"), ct::test::ImapStep::line(),
                                                   ct::test::ImapStep::send("A1 OK\r\n"), ct::test::ImapStep::line(),
                                                   ct::test::ImapStep::send("* 9 EXISTS\r\nA2 OK\r\n"),
                                                   ct::test::ImapStep::line()},
                                                  0}});
    ct::test::HttpsStub graph(mail_ca(), {"graph.microsoft.com"});
    ct::test::StubAnswer folder;
    folder.body = R"({"displayName":"Junk","totalItemCount":1,"unreadItemCount":0})";
    graph.route("/v1.0/me/mailFolders/junkemail", folder);
    ct::test::StubAnswer messages;
    messages.body = R"({"value":[{"subject":"s","from":{"emailAddress":{"address":"a@x"}},"receivedDateTime":"r"}]})";
    graph.route("/v1.0/me/mailFolders/junkemail/messages", messages);
    MailSettings settings;
    settings.imap.trust_anchors_pem = mail_ca().certificate_pem();
    settings.imap.connect_to = {imap.connect_to("imap.test", 1143)};
    settings.graph.trust_anchors_pem = mail_ca().certificate_pem();
    settings.graph.connect_to = {graph.connect_to("graph.microsoft.com")};
    set_mail_settings(settings);

    EXPECT_EQ(bench.run(R"(["credential_imap_test","accessToken",{"host":"imap.test","port":1143,"username":"u@x"}])",
                        R"({"access_token":"tok","account":"other@x"})"),
              "IMAP login succeeded.\n{\n  \"authenticated\": true,\n  \"host\": \"imap.test\",\n  \"username\": "
              "\"u@x\",\n  \"inbox_messages\": 9\n}");
    EXPECT_TRUE(imap.wait_until_idle());
    EXPECT_EQ(imap.lines().size(), 3u);
    EXPECT_EQ(bench.run(R"(["credential_graph_mail_test","accessToken",{"folder":"junkemail","top":1}])",
                        R"({"access_token":"tok"})"),
              "Graph read succeeded.\n{\n  \"ok\": true,\n  \"folder\": \"Junk\",\n  \"total\": 1,\n  \"unread\": 0,\n"
              "  \"recent\": [\n    {\n      \"received\": \"r\",\n      \"from\": \"a@x\",\n      \"subject\": \"s\"\n"
              "    }\n  ]\n}");
    ASSERT_EQ(graph.requests().size(), 2u);
    EXPECT_NE(graph.requests()[1].target.find("$top=1&"), std::string::npos);
    set_mail_settings(std::nullopt);
}
#endif

// HOME pointed at a fresh folder for the test's length; run files taken back after.
class HomeFolder {
  public:
    HomeFolder() {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~HomeFolder() {
        remove_private_run_files();
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

  private:
    ct::test::TempDir dir_{"ct-home"};
    std::optional<std::string> old_;
};

TEST(FrontendContinuation, AnExportAndAGatewayWriteTheirPrivateFilesAndNeverShowTheSecret) {
    HomeFolder home;
    ContinuationBench bench;
    const std::string exported = R"({"type":"api","name":"x","value":"v4lue","fields":{"token":"t0ken"}})";
    remove_private_run_files();
    EXPECT_EQ(bench.run(R"(["credential_export_file","get"])", exported), "ERROR Credential session is locked");
    allow_private_run_files();
    for (const auto& [options, content] : std::vector<std::pair<std::string, std::string>>{
             {R"({"field":"token"})", "t0ken"}, {"{}", "v4lue"}}) {
        const std::string answer = bench.run(R"(["credential_export_file","get",)" + options + "]", exported);
        const std::string label = "Written to a private file (content not returned to me):\n";
        ASSERT_TRUE(answer.starts_with(label)) << answer;
        EXPECT_EQ(answer.find(content), std::string::npos);
        const json shown = json::parse(answer.substr(label.size()));
        EXPECT_EQ(shown["note"], "Do not read or print the file's contents; pass its path directly to the command that needs a file.");
        const std::filesystem::path path = shown["path"].get<std::string>();
        EXPECT_NE(path.filename().string().find(bench.session->id + "-api-x-" + (content == "t0ken" ? "token" : "value")),
                  std::string::npos)
            << path;
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }

    const std::string gateway = bench.run(
        R"(["credential_gateway","gatewayOpen"])",
        R"({"type":"api","name":"openai","token":"ct_gw_t0ken","base":"http://127.0.0.1:40123","template":"openai",)"
        R"("base_urls":{"api.openai.com":"http://127.0.0.1:40123/api.openai.com"}})");
    const std::string label = "Gateway opened:\n";
    ASSERT_TRUE(gateway.starts_with(label)) << gateway;
    EXPECT_EQ(gateway.find("ct_gw_t0ken"), std::string::npos);
    const json opened = json::parse(gateway.substr(label.size()));
    EXPECT_EQ(opened["base_urls"], json({{"api.openai.com", "http://127.0.0.1:40123/api.openai.com"}}));
    EXPECT_EQ(opened["variables"],
              json::parse(R"(["CORSANTH_GATEWAY_URL","CORSANTH_GATEWAY_TOKEN","OPENAI_BASE_URL","OPENAI_API_KEY"])"));
    EXPECT_EQ(opened.size(), 3u);
    std::ifstream script(opened["env_file"].get<std::string>());
    const std::string written(std::istreambuf_iterator<char>(script), {});
    EXPECT_NE(written.find("export CORSANTH_GATEWAY_TOKEN='ct_gw_t0ken'\n"), std::string::npos) << written;
}

// A tool call's gated request carries its continuation beside the approval keys; other
// requests carry none.
TEST(FrontendContinuation, GatedRequestsOfAToolCallCarryItsRecord) {
    ct::i18n::set_language("en");
    ct::test::ScriptedAnswers answers;
    answers.by_op["get"] = {json{{"result", {{"type", "api"}, {"name", "x"}, {"value", "v"}}}},
                            json{{"result", {{"type", "api"}, {"name", "x"}, {"value", "v"}, {"fields", {{"token", "t"}}}}}}};
    answers.by_op["list"] = {json{{"result", json::array()}}};
    ct::test::FakeHelper helper({ct::test::ready_then_answer(answers)});
    asio::io_context io;
    auto session = ct::test::approval_session(helper.endpoint());
    auto handler = build_tool_router(session);
    ASSERT_TRUE(handler.ok());
    const auto call = [&](const std::string& name, std::string_view arguments) {
        std::optional<JsonBox> args(JsonBox(parsed(arguments)));
        ToolCallContext context;
        context.tool = name;
        context.arguments = args;
        (void)run_on(io, call_tool(*handler, name, args, &context));
    };
    call("credential_get", R"({"type":"api","name":"x","purpose":"deploy the site"})");
    call("credential_export_file", R"({"type":"api","name":"x","field":"token","purpose":"deploy the site"})");
    call("credential_list", R"({"type":"api","purpose":"deploy the site"})");
    lock_session(*session);
    helper.stop();
    std::vector<std::string> sent;
    for (const std::string& line : helper.lines(0)) {
        const json request = json::parse(line);
        if (!request.contains("op") || request["op"] == "remote.status" || request["op"] == "auth")
            continue;
        const json& params = request["params"];
        std::string keys;
        for (const auto& [key, value] : params.items())
            keys += key + ",";
        sent.push_back(request["op"].get<std::string>() + " " + keys + " " +
                       (params.contains("frontend") ? params["frontend"].dump() : "-"));
    }
    const std::string gated_keys = "agent,frontend,name,purpose,runtime_budget_s,type,wait_in_call_ms,";
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "get " + gated_keys + R"( {"op":"get","options":{},"tool":"credential_get"})",
                        "get " + gated_keys + R"( {"op":"get","options":{"field":"token"},"tool":"credential_export_file"})",
                        "list purpose,type, -",
                    }));
}

}  // namespace
}  // namespace ct::mcp
