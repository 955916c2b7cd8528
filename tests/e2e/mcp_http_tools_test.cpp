// The HTTP tools as a whole: the staged helper with the scripted agent, an HTTPS stub standing
// in for api.echo.test, the real ct-mcp launcher of the owner spoken to over its standard input
// and output, and `sh` and `curl` of the owner using the gateway it opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_stub.hpp"
#include "support/staged_helper.hpp"
#include "support/test_ca.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The stored value of the credential. Later checks search the tool answers and the gateway output
// for it verbatim, so it has to be text that cannot turn up there by chance.
constexpr char kSecret[] = "echo-secret-Zq8Lm3Pv7Rt2";
constexpr char kStoreAuth[] = R"({"op":"auth","purpose":"store it","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

// The MCP client: lines written to the launcher's standard input, answers read by id.
class LineClient {
  public:
    LineClient(const std::vector<std::string>& argv, const Environment& env) {
        int in[2];
        // Close-on-exec keeps the write end out of the launched program. If the program inherited
        // it, it would hold its own standard input open and would not see the end of input when
        // close_input() runs.
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        const int read_end = in[0];
        // dup2 gives the child a copy on standard input without the close-on-exec flag, so that
        // copy alone survives the exec.
        child_ = std::make_unique<ChildProcess>(argv, env, [read_end] { return ::dup2(read_end, STDIN_FILENO) == 0; });
        ::close(in[0]);
        in_ = in[1];
    }
    // The destructor body runs before the members are destroyed, so the program sees its input end
    // before child_ is torn down.
    ~LineClient() { close_input(); }

    // One message is one line. dump() without indentation escapes line feeds inside strings, so
    // the only raw line feed is the one appended here.
    void send(const json& message) {
        const std::string line = message.dump() + "\n";
        // A pipe may take only part of a long line, so the rest is written from `done` onwards.
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // The answer to request `id`, skipping notifications; null when none came in time.
    json request(int id, const std::string& method, const json& params) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        // The 60 seconds apply to each line read, not to the whole wait: a notification that
        // arrives after 50 seconds starts a new 60.
        for (;;) {
            const std::string line = child_->read_line(60s);
            if (line.empty())
                return nullptr;
            // Parsing without exceptions turns a line that is not JSON into a discarded value.
            // That value is not an object, so the line is skipped like a notification.
            json answer = json::parse(line, nullptr, false);
            // A message without an id counts as -1 here, so requests must use other ids; the test
            // uses positive ones.
            if (answer.is_object() && answer.value("id", -1) == id)
                return answer;
        }
    }
    // The text of a tool result, "ERROR " in front when it is an error result.
    std::string call(int id, const std::string& tool, const json& arguments) {
        const json answer = request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
        // A protocol error carries no "result", and a null answer contains nothing. Both become
        // text, for example "no result: null", so the caller's starts_with check fails and prints
        // the cause.
        if (!answer.contains("result"))
            return "no result: " + answer.dump();
        const json& result = answer["result"];
        return (result.value("isError", false) ? "ERROR " : "") + result["content"][0]["text"].get<std::string>();
    }
    void close_input() {
        // Setting in_ to -1 makes a second call do nothing. The test closes the input itself and
        // the destructor calls this again; a repeated close could hit a descriptor number that has
        // been reused since.
        if (in_ >= 0)
            ::close(std::exchange(in_, -1));
    }
    ChildProcess& child() { return *child_; }

  private:
    std::unique_ptr<ChildProcess> child_;
    int in_ = -1;
};

// Gives a test a running helper, a fresh vault and a scripted agent. The order in SetUp matters:
// the account and the stub come first because the environment and the commands depend on them, and
// the environment must be complete before start().
class McpHttpTools : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
        const passwd* pw = ::getpwnam("ct-test-owner");
        if (pw == nullptr)
            GTEST_SKIP() << "the account ct-test-owner does not exist (scripts/test-accounts.sh makes it)";
        // The entry belongs to the C library and a later lookup may overwrite it, so its fields
        // are copied at once.
        owner_ = pw->pw_uid;
        owner_gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
        stub_ = std::make_unique<HttpsStub>(ca_, std::vector<std::string>{"api.echo.test"});
        // The stub sends back the headers it received, so an injected credential comes back in the
        // response body. That is what puts the redaction to the test.
        stub_->route("/echo", [](const StubRequest& request) {
            json echoed = {{"method", request.method}, {"target", request.target}};
            for (const auto& [name, value] : request.headers) {
                std::string lower = name;
                // Header names are case-insensitive, so lower case lets the test look up
                // "authorization" however the sender wrote it. The cast to unsigned char is needed
                // because tolower is undefined for negative values.
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                echoed["headers"][lower] = value;
            }
            return StubAnswer{200, {{"Content-Type", "application/json"}}, echoed.dump()};
        });
        write_text(ca_file_.path() / "ca.pem", ca_.certificate_pem(), 0644);
        env_["CORSANTH_TEST_HTTP_CONNECT_TO"] = "api.echo.test:443:127.0.0.1:" + std::to_string(stub_->port());
        env_["CORSANTH_TEST_HTTP_CA"] = (ca_file_.path() / "ca.pem").string();
        env_["CORSANTH_LANG"] = "en";
        // The real ct-mcp is signed, as the helper starts only a signed worker.
        if (!start({"--marker", "--sign", "--fake-agent"})) {
            // start() returns false in two cases. A failure already recorded means the helper
            // broke, while none means this machine cannot run the test.
            if (HasFailure())
                GTEST_FAIL() << "the staged helper did not start";
            GTEST_SKIP() << "cannot unset the login uid here";
        }
        script("test-vault\nconfirm yes\nauthenticate approve\n");
        ASSERT_TRUE(init_vault());
        ASSERT_TRUE(launch_agent());
    }

    // A command of the owner, with the owner's home and nothing else of the test's environment.
    std::vector<std::string> as_the_owner(const std::vector<std::string>& command, bool in_session = false) const {
        std::vector<std::string> argv;
        if (in_session)
            argv = {build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--"};
        // The login uid is set before setpriv drops to the owner. `env -i` then empties the
        // environment, so variables passed to run_program or ChildProcess do not reach the
        // command.
        for (const std::string& word : {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(owner_),
                                        "--regid=" + std::to_string(owner_gid_), std::string("--clear-groups"),
                                        std::string("/usr/bin/env"), std::string("-i"), "--chdir=" + home_.string(),
                                        "HOME=" + home_.string(), std::string("PATH=/usr/bin:/bin")})
            argv.push_back(word);
        // Leading NAME=value words in `command` are still read by env as assignments, which is how
        // the launcher gets CORSANTH_ROOT below.
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    // Declared before stub_, so the CA outlives the stub that was built from it.
    TestCa ca_;
    TempDir ca_file_{"ct-ca", 0755};
    std::unique_ptr<HttpsStub> stub_;
    fs::path home_;
};

TEST_F(McpHttpTools, ConfigureRequestTestAndTheGatewayOfTheOwner) {
    // The credential, stored through the helper's `set` by a session of the owner.
    const ProgramResult stored = run_program(
        {build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_), "--socket",
         install_.helper_socket().string(), "--send", kStoreAuth, "--send",
         json{{"id", 1}, {"op", "set"}, {"params", {{"type", "demo"}, {"name", "echo"}, {"value", kSecret}, {"purpose", "store it"}}}}.dump()},
        env_);
    ASSERT_NE(stored.out.find("\"ok\":true"), std::string::npos) << stored.out << stored.err;

    // Started inside an audit session, because the broker refuses a launch from a process without
    // one.
    LineClient mcp(as_the_owner({"CORSANTH_ROOT=" + install_.path().string(), "CORSANTH_LANG=en",
                                 install_.program("ct-mcp").string()},
                                true),
                   env_);
    const json initialized = mcp.request(
        1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    ASSERT_TRUE(initialized.contains("result")) << initialized.dump() << mcp.child().standard_error();
    // A notification has no id and gets no answer, so it goes through send(); request() would wait
    // in vain.
    mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    // What the AI client and the owner read names what runs here: no Windows, macOS or Touch ID
    // (wire values such as `windows_hello` are lower case and stay).
    const auto names_another_platform = [](const std::string& text) {
        for (const char* word : {"Windows", "macOS", "Touch ID"})
            if (text.find(word) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_FALSE(names_another_platform(initialized["result"]["instructions"].get<std::string>()));
    // Ids only have to match an answer to its request, so 10 and 11 may come before 2.
    const json tools = mcp.request(10, "tools/list", json::object());
    ASSERT_TRUE(tools.contains("result")) << tools.dump();
    EXPECT_FALSE(names_another_platform(tools.dump())) << tools.dump();
    EXPECT_NE(tools.dump().find("the Corsanth Hello prompt shows the credential and scope"), std::string::npos);
    const std::string status = mcp.call(11, "credential_status", json::object());
    EXPECT_FALSE(status.starts_with("ERROR")) << status;
    EXPECT_FALSE(names_another_platform(status)) << status;
    const Environment staged{{"CORSANTH_ROOT", install_.path().string()}, {"CORSANTH_LANG", "en"}};
    for (const std::vector<std::string>& help :
         {std::vector<std::string>{install_.program("ct-mcp").string(), "--help"},
          std::vector<std::string>{install_.program("ct-cli").string(), "--help"},
          std::vector<std::string>{build_bin_dir() + "/ct-agent", "--help"}}) {
        const ProgramResult shown = run_program(help, staged);
        // Help text may go to either stream. Without this check, a program that printed nothing
        // would pass the next one.
        EXPECT_FALSE(shown.out.empty() && shown.err.empty()) << help[0];
        EXPECT_FALSE(names_another_platform(shown.out + shown.err)) << help[0] << ":\n" << shown.out << shown.err;
    }

    const std::string purpose = "use the echo api";
    const std::string unlocked = mcp.call(2, "credential_unlock", {{"purpose", purpose}});
    ASSERT_TRUE(unlocked.starts_with("Vault unlocked.")) << unlocked;
    // The credential_test call below passes no URL; the one given here under "test" is what the
    // configuration offers it.
    const std::string configured = mcp.call(
        3, "credential_configure_http",
        {{"purpose", purpose}, {"name", "echo"}, {"type", "demo"}, {"allowed_hosts", {"api.echo.test"}},
         {"inject", {{"headers", {{"Authorization", "Bearer {{value}}"}}}}}, {"test", {{"url", "https://api.echo.test/echo"}}}});
    ASSERT_TRUE(configured.starts_with("Proxy configuration updated:\n")) << configured;

    const std::string response =
        mcp.call(4, "credential_http_request", {{"purpose", purpose}, {"name", "echo"}, {"url", "https://api.echo.test/echo"}});
    ASSERT_TRUE(response.starts_with("Response:\n")) << response;
    // Skips "Response:\n", nine characters and a line feed. The rest is JSON whose "body" is a
    // string holding the stub's own JSON, hence the second parse.
    const json answer = json::parse(response.substr(10));
    EXPECT_EQ(answer["status"], 200);
    const json echoed = json::parse(answer["body"].get<std::string>());
    // The marker shows two things: the stub did receive an authorization header, and its value was
    // replaced on the way back.
    EXPECT_EQ(echoed["headers"]["authorization"], "[REDACTED]") << echoed.dump();
    EXPECT_EQ(response.find(kSecret), std::string::npos);

    const std::string tested = mcp.call(5, "credential_test", {{"purpose", purpose}, {"name", "echo"}});
    EXPECT_TRUE(tested.starts_with("Credential is valid (HTTP 200).\n")) << tested;

    const std::string opened = mcp.call(6, "credential_gateway", {{"purpose", purpose}, {"name", "echo"}});
    ASSERT_TRUE(opened.starts_with("Gateway opened:\n")) << opened;
    // Skips "Gateway opened:\n", 15 characters and a line feed.
    const fs::path env_file = json::parse(opened.substr(16))["env_file"].get<std::string>();
    EXPECT_EQ(env_file.parent_path(), home_ / ".corsanth" / "run");
    ASSERT_TRUE(fs::exists(env_file));
    // The shell reads the file to get the gateway's URL and token, then names the target host as
    // the first part of the path. This has to happen while the launcher's input is still open, as
    // the file goes away with the worker.
    const ProgramResult through_gateway = run_program(
        as_the_owner({"/bin/sh", "-c",
                      ". '" + env_file.string() +
                          R"('; curl -s -H "Authorization: Bearer $CORSANTH_GATEWAY_TOKEN" "$CORSANTH_GATEWAY_URL/api.echo.test/echo")"}),
        env_);
    const json via_gateway = json::parse(through_gateway.out, nullptr, false);
    ASSERT_TRUE(via_gateway.is_object()) << through_gateway.out << through_gateway.err;
    EXPECT_EQ(via_gateway["headers"]["authorization"], "[REDACTED]") << through_gateway.out;
    EXPECT_EQ(through_gateway.out.find("ct_"), std::string::npos) << through_gateway.out;
    EXPECT_EQ(through_gateway.out.find(kSecret), std::string::npos);

    // The launcher's input ends: the worker goes and takes its files with it.
    mcp.close_input();
    EXPECT_TRUE(mcp.child().wait_for(30s));
    // Polled because the launcher's exit does not prove that the worker, a separate process, has
    // already removed the file.
    EXPECT_TRUE(eventually([&] { return !fs::exists(env_file); }, 20s));
}

}  // namespace
}  // namespace ct::test
