// The run command: its grammar, the helper session and control channel against a scripted
// helper, the CA file, the bindings, and real child programs reaching a gateway stand-in
// through the session proxy.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-base/paths.hpp"
#include "ct-cli/run_command.hpp"
#include "ct-i18n/language.hpp"
#include "support/https_stub.hpp"
#include "support/scripted_helper.hpp"
#include "support/staged_root.hpp"
#include "support/test_proxy_ca.hpp"
#include "support/staged_helper.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::json::Json;
using nlohmann::json;
using test::ScriptedRunHelper;

// The exit status as text, or the error.
std::string error_of(const base::Result<int>& result) {
    // Turns both outcomes into one comparable string: a child that exits with 7 gives "7", a run
    // that never started gives its message. The value is read only when there is one.
    return result.ok() ? std::to_string(*result) : result.error().message;
}

// ---------------------------------------------------------------------------------------------
// Arguments

std::vector<std::string> pairs(int n, const std::string& command = "true") {
    // Builds n different bindings, demo/key0 up to demo/key(n-1), then the separator and the
    // command. With an empty command nothing follows the separator, which is how the case without
    // a command is made.
    std::vector<std::string> words;
    for (int i = 0; i < n; ++i) {
        words.push_back("--inject");
        words.push_back("demo/key" + std::to_string(i));
    }
    words.push_back("--");
    if (!command.empty())
        words.push_back(command);
    return words;
}

TEST(RunArgs, GrammarAnswersInItsOrder) {
    constexpr std::string_view kRequired = "A command and 1\u201316 explicit credential bindings are required";
    // Sixteen bindings plus a second demo/key3 in front make seventeen, which breaks two rules at
    // once. The expected answer is the duplicate message, so repeats have to be noticed before the
    // number of bindings is judged.
    std::vector<std::string> seventeen_with_repeat = pairs(16);
    seventeen_with_repeat.insert(seventeen_with_repeat.begin(), {"--inject", "demo/key3"});
    // Without a "--" the usage text is the answer, however good the other words are. A binding
    // needs exactly one slash with text on both sides, and valid UTF-8: 0xff never occurs in it,
    // and 0xc3 must be followed by a continuation byte, which a slash is not. An --inject right
    // before the separator has no value, since "--" is not taken as one.
    const struct {
        std::vector<std::string> words;
        std::string_view error;
    } cases[] = {
        {{"--inject", "a/b", "true"}, "Usage: corsanth run --inject <type/name> [--inject <type/name>] -- <command> [args]"},
        {{"--inject=a/b", "--", "true"}, "Unknown run option"},
        {{"x", "--", "true"}, "Unknown run option"},
        {{"--inject", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "a/b/c", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "/b", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "a/", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "a/b\xff", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "\xc3/b", "--", "true"}, "--inject requires type/name"},
        {{"--inject", "a/b", "--inject", "a/b", "--", "true"}, "Duplicate credential binding"},
        {seventeen_with_repeat, "Duplicate credential binding"},
        {{"--", "true"}, kRequired},
        {pairs(17), kRequired},
        {pairs(1, ""), kRequired},
    };
    for (const auto& c : cases) {
        auto parsed = read_run_words(c.words);
        ASSERT_FALSE(parsed.ok()) << c.error;
        EXPECT_EQ(parsed.error().message, c.error);
    }
    // Sixteen is the largest number accepted, and seventeen different ones are refused above. The
    // bindings keep the order in which they were given, so index 3 is key3.
    auto sixteen = read_run_words(pairs(16));
    ASSERT_TRUE(sixteen.ok());
    EXPECT_EQ(sixteen->bindings.size(), 16u);
    EXPECT_EQ(sixteen->bindings[3], (std::pair<std::string, std::string>{"demo", "key3"}));

    // Only the first "--" separates. The second one belongs to the child's command, whose words
    // are passed on untouched, down to the blanks in " x ". Blanks and capitals in a type or name
    // are kept too.
    auto kept = read_run_words({"--inject", "Open AI/My Key", "--", "sh", "--", "-c", " x "});
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->bindings.front(), (std::pair<std::string, std::string>{"Open AI", "My Key"}));
    EXPECT_EQ(kept->command, (std::vector<std::string>{"sh", "--", "-c", " x "}));
}

// The refusal of an elevated run names the command to use instead, with the staged root
// when there is one, as one word a shell takes whatever the root's name.
TEST(RunArgs, TheElevatedRefusalNamesTheUnelevatedCommand) {
    // The value is copied into a string before the environment changes, since setenv and unsetenv
    // may invalidate the pointer getenv returned. The copy is put back at the end, so later tests
    // see the root they would have seen without this one.
    const char* saved = std::getenv("CORSANTH_ROOT");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // A null root removes the variable. The reload must come between changing the variable and
    // building the text, so that the text is made from the new root.
    const auto with_root = [](const char* root) {
        if (root)
            ::setenv("CORSANTH_ROOT", root, 1);
        else
            ::unsetenv("CORSANTH_ROOT");
        base::paths::reload_root_for_tests();
        return elevated_run_text();
    };
    const std::string first = "Run corsanth run from an unelevated terminal\nStart it as your own user, without sudo: ";
    const std::string usage = " run --inject <type/name> -- <command> [args]";
    // Without a staged root the command is the plain installed path, with no variable in front of
    // it.
    EXPECT_EQ(with_root(nullptr), first + "/opt/corsanth/bin/ct-cli" + usage);
    EXPECT_EQ(with_root("/tmp/ct-stage-1"),
              first + "CORSANTH_ROOT=/tmp/ct-stage-1 /tmp/ct-stage-1/opt/corsanth/bin/ct-cli" + usage);
    // This root has a quote and a blank, so both words are put in single quotes. A shell has no
    // escape inside those: the quoting is closed, an escaped quote follows and the quoting opens
    // again. The root two lines up needs no quoting and gets none.
    EXPECT_EQ(with_root("/tmp/owner's root"),
              first + "CORSANTH_ROOT='/tmp/owner'\\''s root' '/tmp/owner'\\''s root/opt/corsanth/bin/ct-cli'" + usage);
    (void)with_root(previous ? previous->c_str() : nullptr);
}

TEST(RunArgs, ATestBuildIsNotTheInstalledProgram) {
    // The words are valid by the grammar, so the refusal can only come from where the program
    // runs. That is why the other tests here go through read_run_words and run_on_runtime, which
    // do not ask this.
    ct::cli::testing::ScriptedConsole console;
    auto result = parse_run_args({"--inject", "demo/api", "--", "true"}, console);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Run this command through the installed corsanth CLI");
}

// ---------------------------------------------------------------------------------------------
// A gateway stand-in and the scripted helper's answers

constexpr char kHost[] = "api.example.test";

// A good gateway reply, with a loopback address, a token and the hosts the binding serves. Tests
// take it as a starting point and change or remove one key to reach one particular check.
json binding_result(std::uint16_t port, json hosts = json::array({kHost})) {
    return {{"base", "http://127.0.0.1:" + std::to_string(port) + "/"},
            {"token", "ct_gateway_token_for_test"},
            {"allowed_hosts", std::move(hosts)}};
}

// All that a run touches, made anew for each kit: a temporary folder, a scripted helper, a
// certificate authority, a gateway and a console. The helper hands out the certificate of the same
// authority that signs the leaf certificates, so a child that trusts ca.pem accepts the proxy's
// TLS connection.
struct RunKit {
    test::TempDir temp{"ct-run-temp"};
    ScriptedRunHelper helper;
    proxy::ProxyCa ca = test::make_test_proxy_ca();
    test::HttpsStub gateway;  // plain HTTP, as the helper's gateway is
    ct::cli::testing::ScriptedConsole console;

    RunKit() {
        i18n::set_language("en");
        helper.ca_pem = ca.certificate_pem;
        helper.signer = [this](const std::string& host, const std::string& csr) {
            return test::sign_test_leaf(ca, host, csr);
        };
        // The default script grants any binding at this kit's gateway and refuses other operations
        // that get here. The port is read when a request comes, not when the kit is built. Tests
        // replace this function to script other replies.
        helper.answer = [this](const json& request) -> std::string {
            if (request.at("op") == "gatewayOpen")
                return ScriptedRunHelper::ok_reply(request, binding_result(gateway.port()));
            return ScriptedRunHelper::error_reply(request);
        };
        // The proxy puts the host in front of the path, so a request for /v1/echo on the test host
        // arrives here as /api.example.test/v1/echo. The answer repeats the target and the
        // Authorization header, which lets one string comparison prove both the rewritten path and
        // the gateway token that was added.
        gateway.route("/api.example.test/v1/echo", [](const test::StubRequest& request) {
            std::string authorization;
            for (const auto& [name, value] : request.headers)
                if (name == "authorization" || name == "Authorization")
                    authorization = value;
            return test::StubAnswer{200, {}, "gateway echo " + request.target + " with " + authorization};
        });
    }
    ~RunKit() { i18n::forget_language_for_tests(); }

    // The temporary folder is the kit's own, so leftovers of a run can be seen. With no bundle
    // candidates ca.pem holds just the test authority, whatever the machine has installed.
    RunOptions options() const {
        RunOptions options;
        options.connect = helper.connector();
        options.temporary_folder = temp.path();
        options.bundle_candidates = {};
        return options;
    }

    base::Result<int> run(std::vector<std::string> command, const std::vector<std::string>& bindings = {"demo/api"},
                          std::optional<RunOptions> with = std::nullopt) {
        // Goes around the word parser: each binding is cut at its first slash, "demo/api" into
        // demo and api. A text without a slash would end up whole on both sides, because npos + 1
        // wraps round to 0.
        RunArgs args;
        for (const std::string& b : bindings)
            args.bindings.emplace_back(b.substr(0, b.find('/')), b.substr(b.find('/') + 1));
        args.command = std::move(command);
        return run_on_runtime(args, console, with ? *with : options());
    }

    // True once the run has removed its certificate folder. A file that a test puts into the same
    // folder must be deleted before this is asked.
    bool temp_is_empty() const { return fs::is_empty(temp.path()); }
};

// Captures what the child writes to standard output.
class CapturedOutput {
  public:
    // Descriptor 1 itself is replaced, not the stream buffer of std::cout, because a child process
    // inherits descriptors. The file is opened close-on-exec, but the copy dup2 makes on
    // descriptor 1 is not, so the child can write to it.
    CapturedOutput() : file_(dir_.path() / "out") {
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedOutput() { restore(); }
    // Puts the real standard output back before reading, so this ends the capture: what is written
    // afterwards is not part of the text.
    std::string text() {
        restore();
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    void restore() {
        // The -1 makes a second call do nothing, which is needed because text() restores first and
        // the destructor calls this again.
        if (saved_ >= 0) {
            // Flushed while descriptor 1 still points to the file. Later, text buffered during the
            // capture would come out on the real output.
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    test::TempDir dir_{"ct-run-out"};
    fs::path file_;
    int saved_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(RunHandshake, FirstLineAndLanguage) {
    RunKit kit;
    kit.helper.ca_pem.clear();  // proxyCertificate is refused: the run ends after the handshake
    EXPECT_EQ(error_of(kit.run({"true"})), "Helper rejected the proxy request\ndenied: refused by the test helper");
    const auto lines = kit.helper.lines();
    ASSERT_FALSE(lines.empty());
    // The raw string has a delimiter of its own because the pattern contains a parenthesis
    // followed by a quote, which would end a plain one. The first line must match as a whole, keys
    // in this order; only the folder and the 32 hex digits of the session may vary.
    const std::regex first(
        R"re(\{"op":"auth","purpose":"Run a child with explicit Corsanth HTTPS credential bindings","lang":"en","cwd":"(.*)","ppid":0,"session":"run-[0-9a-f]{32}","client":"corsanth-run"\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, first)) << lines[0];
    EXPECT_EQ(match[1].str(), fs::current_path().string());
    EXPECT_TRUE(kit.temp_is_empty());

    RunKit chinese;
    chinese.helper.ca_pem.clear();
    // The language is switched after the kit exists, since its constructor sets English.
    i18n::set_language("zh");
    (void)chinese.run({"true"});
    ASSERT_FALSE(chinese.helper.lines().empty());
    EXPECT_NE(chinese.helper.lines()[0].find(R"("lang":"zh")"), std::string::npos);
}

TEST(RunHandshake, RefusalsHaveTheirTexts) {
    // A ready helper with protocol 3 is refused like one that is not ready, and the error text the
    // helper sent along is not shown. Silence is a timeout, a closed connection has its own text,
    // and a line that is not complete JSON is an invalid response even though the connection
    // closes after it.
    const struct {
        std::optional<std::string> reply;
        bool close;
        std::string_view error;
    } cases[] = {
        {R"({"ready":true,"protocol":3})" "\n", false, "Helper authentication failed; check the local approval prompt"},
        {R"({"ready":false,"protocol":4,"error":"secret"})" "\n", false,
         "Helper authentication failed; check the local approval prompt"},
        {std::nullopt, false, "Helper authentication timed out"},
        {std::nullopt, true, "Helper connection closed"},
        {"{\"ready\":true,\n", true, "Invalid helper response"},
    };
    for (const auto& c : cases) {
        RunKit kit;
        kit.helper.handshake_reply = c.reply;
        kit.helper.close_after_auth = c.close;
        RunOptions options = kit.options();
        // Shortened so that the silent case ends after 300 ms instead of the normal limit.
        options.limits.handshake = 300ms;
        EXPECT_EQ(error_of(kit.run({"true"}, {"demo/api"}, options)), c.error);
        // After a failed handshake no request may follow, so the helper must not see even the
        // first one, proxyCertificate.
        EXPECT_EQ(kit.helper.requests("proxyCertificate").size(), 0u);
    }
    RunKit absent;
    RunOptions options = absent.options();
    options.connect = absent.helper.absent_connector();
    EXPECT_EQ(error_of(absent.run({"true"}, {"demo/api"}, options)), "Cannot verify the helper service");
}

TEST(RunHandshake, ANoticeInTheReadySegmentReachesTheRun) {
    RunKit kit;
    // The ready line and a notice are given as one reply. Bytes read beyond the ready line must be
    // carried over from the handshake to the control channel, or this notice would be lost.
    kit.helper.handshake_reply = std::string(R"({"ready":true,"protocol":4})") + "\n" +
                                 R"({"op":"gateway.approval_pending","params":{"label":"demo/api"}})" + "\n";
    // The child sleeps briefly so that the run lasts long enough to print the notice.
    EXPECT_EQ(error_of(kit.run({"sleep", "0.3"})), "0");
    EXPECT_NE(kit.console.err_text.find("Corsanth: waiting for approval on demo/api\n"), std::string::npos)
        << kit.console.err_text;
}

// ---------------------------------------------------------------------------------------------
// Bindings

// Answers gatewayOpen and proxyWait with the next of `results` (as the reply's result).
ScriptedRunHelper::Answer in_turn(std::vector<json> results) {
    // The queue and its mutex are held by shared pointers because a std::function can be copied,
    // and all copies must take from the same queue. Once it is empty the answer is a refusal; the
    // "refused" case uses this by giving no results at all.
    auto queue = std::make_shared<std::deque<json>>(results.begin(), results.end());
    auto mutex = std::make_shared<std::mutex>();
    return [queue, mutex](const json& request) -> std::string {
        std::lock_guard lock(*mutex);
        if (queue->empty())
            return ScriptedRunHelper::error_reply(request);
        json next = std::move(queue->front());
        queue->pop_front();
        return ScriptedRunHelper::ok_reply(request, next);
    };
}

TEST(RunBindings, GatewayRepliesAndTheirChecks) {
    const json pending = {{"status", "approval_pending"}, {"approval_id", "ap-1"}};
    const json still = {{"status", "still_pending"}, {"approval_id", "ap-1"}};
    // Takes a good reply by value and returns it with one key replaced, or removed when the value
    // is null. The original stays whole for the next use.
    auto with = [](json result, const std::string& key, json value) {
        if (value.is_null())
            result.erase(key);
        else
            result[key] = value;
        return result;
    };
    // `waits` is the number of proxyWait requests expected after the gatewayOpen calls, and
    // `bindings` needs to be given only when a case uses other than the usual one.
    struct Case {
        std::string name;
        std::function<std::vector<json>(const json& good)> replies;
        std::string outcome;
        std::size_t waits = 0;
        std::vector<std::string> bindings = {"demo/api"};
    };
    // A reply without a status is the result itself, while status "ok" wraps it in `result`. A
    // binding without hosts is accepted as long as another one has some. Two bindings may not
    // share a host, and a host given as a pattern is refused. For the known refusals a sentence
    // follows the status; a status the run does not know is shown by itself.
    const Case cases[] = {
        {"no status", [](const json& good) { return std::vector<json>{good}; }, "ok"},
        {"ok", [](const json& good) { return std::vector<json>{{{"status", "ok"}, {"result", good}}}; }, "ok"},
        {"ok without result", [](const json&) { return std::vector<json>{{{"status", "ok"}}}; }, "Missing gateway result"},
        {"pending without id", [](const json&) { return std::vector<json>{{{"status", "approval_pending"}}}; },
         "Missing approval ID"},
        {"nine pending",
         [&](const json& good) {
             // Nine pending replies, then the good one. The first answers gatewayOpen, the next
             // eight answer waits, and the ninth wait gets the result: nine waits in all. Both
             // pending words alternate because both must mean "ask again". The case after this
             // never gets a result and gives up after the same nine waits.
             std::vector<json> r;
             for (int i = 0; i < 9; ++i)
                 r.push_back(i % 2 ? still : pending);
             r.push_back(good);
             return r;
         },
         "ok", 9},
        {"ten pending", [&](const json&) { return std::vector<json>(10, pending); },
         "Gateway approval is still pending; the child has not started", 9},
        // Any other status: the fixed line, then the helper's status and why.
        {"denied", [](const json&) { return std::vector<json>{{{"status", "approval_denied"}}}; },
         "Gateway approval did not authorize this binding\napproval_denied: the owner denied this binding"},
        {"no approver", [](const json&) { return std::vector<json>{{{"status", "no_approver"}}}; },
         "Gateway approval did not authorize this binding\n"
         "no_approver: no approval device can be reached: pair one with corsanth pair"},
        {"next steps",
         [](const json&) {
             return std::vector<json>{{{"status", "no_approver"}, {"next_steps", "Tell the user.\n\x1b[2JPair."}}};
         },
         "Gateway approval did not authorize this binding\nno_approver: Tell the user.\\u000a\\u001b[2JPair."},
        {"denied after waiting",
         [&](const json&) { return std::vector<json>{pending, {{"status", "approval_expired"}, {"approval_id", "ap-1"}}}; },
         "Gateway approval did not authorize this binding\napproval_expired: the approval expired without a decision",
         1},
        {"unknown status", [](const json&) { return std::vector<json>{{{"status", "weird"}}}; },
         "Gateway approval did not authorize this binding\nweird"},
        {"refused", [](const json&) { return std::vector<json>{}; }, "Helper rejected the proxy request\ndenied: refused by the test helper"},
        {"no base", [&](const json& good) { return std::vector<json>{with(good, "base", nullptr)}; },
         "Missing gateway address"},
        {"numeric token", [&](const json& good) { return std::vector<json>{with(good, "token", 5)}; },
         "Missing gateway token"},
        {"no hosts", [&](const json& good) { return std::vector<json>{with(good, "allowed_hosts", nullptr)}; },
         "Missing gateway hosts"},
        {"host 5", [&](const json& good) { return std::vector<json>{with(good, "allowed_hosts", json::array({5}))}; },
         "Invalid gateway host"},
        {"shared host", [](const json& good) { return std::vector<json>{good, good}; },
         "Two credentials cannot bind the same host", 0, {"demo/a", "demo/b"}},
        {"one empty",
         [&](const json& good) { return std::vector<json>{with(good, "allowed_hosts", json::array()), good}; }, "ok", 0,
         {"demo/a", "demo/b"}},
        {"all empty", [&](const json& good) { return std::vector<json>{with(good, "allowed_hosts", json::array())}; },
         "At least one explicit proxy binding is required"},
        {"pattern",
         [&](const json& good) {
             return std::vector<json>{with(good, "allowed_hosts", json::array({kHost, "*.example.test"}))};
         },
         "Proxy bindings must use a unique host and a loopback helper route"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunKit kit;
        kit.helper.answer = in_turn(c.replies(binding_result(kit.gateway.port())));
        // The child creates this file as its first act, so its existence tells whether a child was
        // started at all, which an error message alone would not.
        const fs::path marker = kit.temp.path() / "started";
        auto outcome = kit.run({"sh", "-c", "exec true > " + marker.string()}, c.bindings);
        const bool started = fs::exists(marker);
        // Removed before the folder is checked for leftovers; when no child ran there is nothing
        // to remove, and that is no error.
        fs::remove(marker);
        EXPECT_EQ(error_of(outcome), c.outcome == "ok" ? "0" : c.outcome);
        // The child may run only when every binding was granted. A case that fails at the second
        // binding, like the shared host, must not have started it either.
        EXPECT_EQ(started, c.outcome == "ok");
        EXPECT_EQ(kit.helper.requests("proxyWait").size(), c.waits);
        // Counts the notices in the console text, one for each wait. The step by one after a hit
        // moves the search past the start of that match.
        std::size_t waiting_lines = 0;
        for (std::size_t at = 0; (at = kit.console.err_text.find("Waiting for gateway approval\u2026\n", at)) !=
                                 std::string::npos;
             ++at)
            ++waiting_lines;
        EXPECT_EQ(waiting_lines, c.waits);
        EXPECT_TRUE(kit.temp_is_empty());
    }
}

TEST(RunBindings, RequestParamsAndTheCaLimit) {
    RunKit kit;
    EXPECT_EQ(error_of(kit.run({"true"})), "0");
    const auto lines = kit.helper.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"id":1,"op":"proxyCertificate","params":{}})");
    EXPECT_EQ(lines[2],
              R"({"id":2,"op":"gatewayOpen","params":{"name":"api","purpose":"Open an explicit HTTPS proxy binding for the child process","runtime_budget_s":70,"type":"demo","wait_in_call_ms":60000}})");
    // The limit itself is still accepted and one byte more is not. The letters are no real
    // certificate, but `true` opens no connection, so the size decides both outcomes.
    for (const std::size_t size : {kMaxProxyCaBytes, kMaxProxyCaBytes + 1}) {
        RunKit large;
        large.helper.ca_pem = std::string(size, 'c');
        EXPECT_EQ(error_of(large.run({"true"})), size > kMaxProxyCaBytes ? "Invalid proxy CA certificate" : "0");
        EXPECT_TRUE(large.temp_is_empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The child

constexpr char kEchoUrl[] = "https://api.example.test/v1/echo";
constexpr char kEchoAnswer[] = "gateway echo /api.example.test/v1/echo with Bearer ct_gateway_token_for_test";

// Used to find out whether an optional program is installed; its output is dropped and any exit
// status but 0 counts as not working.
bool program_works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(RunChild, HttpClientsReachTheGatewayThroughTheProxy) {
    {
        RunKit kit;
        CapturedOutput out;
        // curl gets neither a proxy nor a CA option. It can succeed only through the variables the
        // run puts into its environment.
        EXPECT_EQ(error_of(kit.run({"curl", "-sS", kEchoUrl})), "0");
        EXPECT_EQ(out.text(), kEchoAnswer);
        EXPECT_TRUE(kit.temp_is_empty());
    }
    // Checks for the module and not just for Python, because only the module's handling of the
    // proxy and CA variables is of interest.
    if (!program_works("python3 -c 'import requests'")) {
        std::cout << "Python requests is not installed; its case is skipped\n";
    } else {
        RunKit kit;
        CapturedOutput out;
        EXPECT_EQ(error_of(kit.run({"python3", "-c",
                                    "import requests, sys; sys.stdout.write(requests.get(sys.argv[1]).text)",
                                    kEchoUrl})),
                  "0");
        EXPECT_EQ(out.text(), kEchoAnswer);
    }
    if (!program_works("node --version")) {
        std::cout << "Node.js is not installed; its case is skipped\n";
    } else {
        RunKit kit;
        // The script has a folder of its own, so that the kit's folder stays empty but for what
        // the run puts there. Its exit codes tell failures apart: 2 for a refused CONNECT, 3 for a
        // TLS error, 4 when the proxy is not reached. For a chunked answer it keeps the odd pieces
        // between line ends: "5", "hello", "0" and two empty pieces give "hello".
        test::TempDir scripts("ct-run-node");
        const fs::path file = scripts.path() / "get.js";
        // Node 18 and 20 ignore the proxy variables: the script sends the CONNECT itself.
        std::ofstream(file) << R"js(const http = require('http'), tls = require('tls');
const proxy = new URL(process.env.HTTPS_PROXY), target = new URL(process.argv[2]);
const auth = Buffer.from(decodeURIComponent(proxy.username) + ':' + decodeURIComponent(proxy.password)).toString('base64');
const connect = http.request({host: proxy.hostname, port: proxy.port, method: 'CONNECT',
                              path: target.hostname + ':443', headers: {'Proxy-Authorization': 'Basic ' + auth}});
connect.on('connect', (res, socket) => {
  if (res.statusCode !== 200) { console.error('CONNECT ' + res.statusCode); process.exit(2); }
  const secure = tls.connect({socket, servername: target.hostname}, () => {
    secure.write('GET ' + target.pathname + ' HTTP/1.1\r\nHost: ' + target.hostname + '\r\nConnection: close\r\n\r\n');
  });
  let answer = '';
  secure.setEncoding('utf8');
  secure.on('data', (piece) => { answer += piece; });
  secure.on('end', () => {
    const [head, body] = [answer.slice(0, answer.indexOf('\r\n\r\n')), answer.slice(answer.indexOf('\r\n\r\n') + 4)];
    process.stdout.write(/transfer-encoding: *chunked/i.test(head) ? body.split('\r\n').filter((_, i) => i % 2).join('') : body);
  });
  secure.on('error', (e) => { console.error(e.message); process.exit(3); });
});
connect.on('error', (e) => { console.error(e.message); process.exit(4); });
connect.end();
)js";
        CapturedOutput out;
        EXPECT_EQ(error_of(kit.run({"node", file.string(), kEchoUrl})), "0");
        EXPECT_EQ(out.text(), kEchoAnswer);
    }
}

TEST(RunChild, EnvironmentOfTheChild) {
    RunKit kit;
    // The reply names a template, and that alone makes the run set the matching API key variable
    // to a placeholder. The real key stays out of the child's environment.
    kit.helper.answer = in_turn({[&] {
        json result = binding_result(kit.gateway.port());
        result["template"] = "openai";
        return result;
    }()});
    ::setenv("Https_Proxy", "http://inherited", 1);
    ::setenv("no_proxy", "x", 1);
    ::setenv("SSL_CERT_FILE", "/x", 1);
    std::string text;
    {
        // The block ends the capture before the checks, so failure messages go to the real output.
        CapturedOutput out;
        EXPECT_EQ(error_of(kit.run({"env"})), "0");
        text = out.text();
    }
    ::unsetenv("Https_Proxy");
    ::unsetenv("no_proxy");
    ::unsetenv("SSL_CERT_FILE");
    std::smatch match;
    // The user part of the proxy address is a 64-digit hex secret with an empty password after the
    // colon, and the host is loopback. The address is picked out here because the other three
    // proxy variables must carry the same one.
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(\nHTTPS_PROXY=(http://[0-9a-f]{64}:@127\.0\.0\.1:[0-9]+)\n)")))
        << text;
    const std::string url = match[1];
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(\nSSL_CERT_FILE=(.*/corsanth-run-[0-9a-f]{32}/ca\.pem)\n)")))
        << text;
    const std::string ca = match[1];
    // Two steps up from ca.pem: first the session's folder, then the temporary folder given in the
    // options.
    EXPECT_EQ(fs::path(ca).parent_path().parent_path(), kit.temp.path());
    // A line feed is put in front of the text and of each name, so a name matches only at the
    // start of a line, including the first one.
    for (const std::string& line :
         {std::string("OPENAI_API_KEY=corsanth-session-proxy"), "https_proxy=" + url, "HTTP_PROXY=" + url, "http_proxy=" + url,
          "REQUESTS_CA_BUNDLE=" + ca, "CURL_CA_BUNDLE=" + ca, "NODE_EXTRA_CA_CERTS=" + ca,
          std::string("NODE_USE_ENV_PROXY=1"), std::string("NO_PROXY="), std::string("no_proxy=")})
        EXPECT_NE(("\n" + text).find("\n" + line + "\n"), std::string::npos) << line;
    // The inherited proxy variable is spelled in mixed case and must go all the same, so names are
    // compared without regard to case. no_proxy is still there but empty, which keeps an inherited
    // exception from leading the child around the proxy.
    for (const char* gone : {"Https_Proxy=", "no_proxy=x", "SSL_CERT_FILE=/x"})
        EXPECT_EQ(("\n" + text).find(std::string("\n") + gone), std::string::npos) << gone;
    EXPECT_TRUE(kit.temp_is_empty());
}

TEST(RunChild, ExitStatusDescriptorsAndNotices) {
    RunKit kit;
    EXPECT_EQ(error_of(kit.run({"sh", "-c", "exit 7"})), "7");
    // A child ended by a signal is reported as a shell would do it: 128 plus SIGTERM's 15 gives
    // 143.
    EXPECT_EQ(error_of(kit.run({"sh", "-c", "kill -TERM $$"})), "143");
    // A name not found on the search path and a path that does not exist give the same text.
    EXPECT_EQ(error_of(kit.run({"corsanth-no-such-program"})), "Cannot run the child process");
    EXPECT_EQ(error_of(kit.run({"/nonexistent/program"})), "Cannot run the child process");
    {
        CapturedOutput out;
        // The shell lists its own descriptors. Sockets, the CA file and the saved output of this
        // test are open in the parent, but the child may get only the three standard ones.
        EXPECT_EQ(error_of(kit.run({"sh", "-c", "ls /proc/$$/fd"})), "0");
        EXPECT_EQ(out.text(), "0\n1\n2\n");
    }
    EXPECT_TRUE(kit.temp_is_empty());

    RunKit notices;
    const std::string letters(150, 'q');
    // Each granted binding is followed at once by a notice. Its label holds an escape, a line feed
    // and U+009B; the literal is split after \x1b because the following b would be read as another
    // hex digit.
    notices.helper.answer = [&](const json& request) {
        return ScriptedRunHelper::ok_reply(request, binding_result(notices.gateway.port())) +
               json{{"op", "gateway.approval_pending"}, {"params", {{"label", "a\x1b" "b\nc\u009b" + letters}}}}.dump() +
               "\n";
    };
    EXPECT_EQ(error_of(notices.run({"sleep", "0.2"})), "0");
    // The three control characters are dropped, leaving abc and the letters, and the whole is cut
    // to 100 characters: 3 + 97. The exact comparison also shows that the notice is printed once.
    EXPECT_EQ(notices.console.err_text, "Corsanth: waiting for approval on abc" + std::string(97, 'q') + "\n");
}

// The run of SignalsReachTheChild, in a fresh process of its own (this program started again):
// a child of a process with threads may not allocate before exec.
TEST(RunChild, SignalDriver) {
    // The variable is both the switch and the script. In a normal run of all tests it is not set
    // and this test skips itself.
    const char* script = std::getenv("CT_RUN_SIGNAL_SCRIPT");
    if (!script)
        GTEST_SKIP() << "started only by RunChild.SignalsReachTheChild";
    RunKit kit;
    auto outcome = kit.run({"sh", "-c", script});
    // _exit runs no destructors and flushes nothing, hence the explicit flush. It also passes the
    // child's own status out past the test framework; 99 stands for a run that failed or left
    // files behind.
    std::fflush(nullptr);
    ::_exit(outcome.ok() && kit.temp_is_empty() ? *outcome : 99);
}

TEST(RunChild, SignalsReachTheChild) {
    // An interrupt from a terminal reaches the run and its child alike, while a SIGTERM sent to
    // the run alone has to be passed on. The codes 42 and 43 come only from the traps, so they
    // prove that the child handled the signal itself.
    const struct {
        bool group;  // the terminal's signal goes to the whole process group
        int signal;
        std::string trap;
        int code;
    } cases[] = {
        {true, SIGINT, "INT", 42},
        {false, SIGTERM, "TERM", 43},
    };
    for (const auto& c : cases) {
        test::TempDir marks("ct-run-signal");
        // The script creates this file after setting its trap. A signal sent earlier could end the
        // shell before the trap is in place.
        const fs::path ready = marks.path() / "ready";
        const std::string variable = "CT_RUN_SIGNAL_SCRIPT=trap 'exit " + std::to_string(c.code) + "' " + c.trap +
                                     "; : > " + ready.string() + "; while :; do sleep 0.05; done";
        // The environment and the argument list are complete before the fork, since the child of a
        // process with threads must not allocate memory. The string and the vector have to live
        // until execve has used them.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        // The link is resolved to the path of this very test program, which is started again with
        // a filter that picks only the driver.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=RunChild.SignalDriver";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // Parent and child both call setpgid, so the group exists before the signal is sent no
        // matter which of them runs first. The child ends with 127 if it cannot be started.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execve(argv[0], argv, env.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        // Waits at most 3000 times 10 ms, about 30 seconds, for the script to be ready.
        for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(10ms);
        // If the file never came, SIGKILL is sent in place of the signal under test, so that the
        // wait below can end. A negative pid addresses the whole process group.
        EXPECT_TRUE(fs::exists(ready));
        ::kill(c.group ? -pid : pid, fs::exists(ready) ? c.signal : SIGKILL);
        int status = 0;
        pid_t ended = 0;
        // waitpid gives 0 while the run is still going, so this too ends after about 30 seconds. A
        // run that is still there then is killed with its whole group and collected, which leaves
        // no process behind for the next case.
        for (int i = 0; i < 3000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (ended == 0) {
            ADD_FAILURE() << "the run did not end after " << c.trap;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            continue;
        }
        // The run must end by exiting, not by dying of the signal it was sent.
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.trap;
    }
}

// ---------------------------------------------------------------------------------------------
// Control channel, driven directly over a socket pair

class TestRuntime {
  public:
    // The work guard keeps io_.run() from returning while there is nothing to do. Two threads
    // serve the context, so the tests can block on a future while coroutines go on.
    TestRuntime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    // The threads use io_ and must be joined before it is destroyed. Stopping the context makes
    // run() return even when coroutines are still waiting.
    ~TestRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        // Bridges a coroutine to a future the test thread can block on. The promise is shared
        // between this call and the coroutine, which may finish long after spawn has returned. The
        // lambda is mutable because the task is moved out of it when awaited.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            io_, [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
                promise->set_value(co_await std::move(task));
            },
            asio::detached);
        return future;
    }

  private:
    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct ControlKit {
    // Declared first and so destroyed last, because the client and the notice channel run on its
    // executor.
    TestRuntime runtime;
    int helper_end = -1;
    std::shared_ptr<NoticeChannel> notices;
    std::shared_ptr<HelperControlClient> client;
    std::string pending_input;

    explicit ControlKit(std::chrono::milliseconds limit = kControlReplyLimit) {
        // One end goes to the client and the other stays with the test, which plays the helper by
        // reading and writing raw bytes. That allows replies no proper helper would send.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        helper_end = fds[1];
        platform::PipeConnection socket(runtime.executor());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        notices = std::make_shared<NoticeChannel>(runtime.executor());
        // The reader, and with it the socket, passes to the client. The notice channel is shared,
        // so the test can take labels from it.
        auto started = HelperControlClient::start(runtime.executor(), std::make_unique<HelperReader>(std::move(socket)),
                                                  notices, limit);
        EXPECT_TRUE(started.ok());
        client = std::move(*started);
    }
    ~ControlKit() {
        // The client is shut down before the other end is closed.
        client->shut_down();
        ::close(helper_end);
    }

    std::future<base::Result<base::json::JsonBox>> request(const std::string& op, const json& params = json::object()) {
        auto shared = client;
        // The params cross as text because the tests and the client use different JSON types. The
        // lambda captures nothing and takes its arguments by value: they are stored in the
        // coroutine's frame, whereas captures would be gone with the lambda as soon as this
        // statement ends.
        const std::string text = params.dump();
        return runtime.spawn([](std::shared_ptr<HelperControlClient> c, std::string o,
                                std::string p) -> asio::awaitable<base::Result<base::json::JsonBox>> {
            auto doc = base::json::parse(p);
            const Json value = doc->release();
            co_return co_await c->request(o, value);
        }(shared, op, text));
    }

    void write(const std::string& bytes) {
        // send may take only part of a large line, so it is repeated until all bytes are out.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test program.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(helper_end, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // The next request line (without LF); nothing when none comes within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
        // One recv can bring several lines or part of one. Whatever follows the first line feed
        // stays in pending_input for the next call, so a line already received is returned without
        // waiting. The limit applies to each wait for more bytes; a closed connection also gives
        // nothing.
        for (;;) {
            if (const auto lf = pending_input.find('\n'); lf != std::string::npos) {
                std::string line = pending_input.substr(0, lf);
                pending_input.erase(0, lf + 1);
                return line;
            }
            pollfd p{helper_end, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::recv(helper_end, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            pending_input.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

template <typename T>
T get(std::future<T>& f) {
    // A result that takes more than ten seconds is recorded as a failure.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

std::string run_command_message_of(const base::Result<base::json::JsonBox>& r) {
    // Gives the result as compact JSON, or the message after "error: ", so that a JSON string and
    // an error text cannot be confused.
    return r.ok() ? base::json::to_std(base::json::write_compact(r->get())) : "error: " + r.error().message;
}

TEST(RunControl, LinesAreCompactSortedAndMatchedById) {
    ControlKit kit;
    auto first = kit.request("gatewayOpen", {{"type", "demo"}, {"name", "api"}, {"nested", {{"z", 1}, {"a", 2}}}});
    // The first line is read before the second request is made. With two threads serving the
    // channel, this is what fixes the ids at 1 and 2.
    auto line = kit.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"id":1,"op":"gatewayOpen","params":{"name":"api","nested":{"a":2,"z":1},"type":"demo"}})");
    auto second = kit.request("proxyWait", {{"approval_id", "a1"}});
    ASSERT_TRUE(kit.read_line());
    // Replies in the other order, a notice between them.
    kit.write(R"({"id":2,"ok":true,"result":{"second":true}})" "\n"
              R"({"op":"gateway.approval_pending","params":{"label":"a\u001b[31mb"}})" "\n"
              R"({"op":"gateway.approval_pending","params":{}})" "\n"
              R"({"id":1,"ok":true,"result":{"first":true}})" "\n");
    // The answer to id 2 was sent first, and each future must still get its own. The notice
    // without a label in between does not stop the reader, since the answer to id 1 comes after
    // it.
    EXPECT_EQ(run_command_message_of(get(second)), R"({"second":true})");
    EXPECT_EQ(run_command_message_of(get(first)), R"({"first":true})");
    auto notice = kit.runtime.spawn(kit.notices->next());
    auto label = get(notice);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "a\x1b[31mb");  // unchanged: the run cleans it when it shows it

    // The ids go on from 3 because two requests were made above. Each row uses up one, so rows
    // must stay in order and a new one takes the next number. A result that is absent is an error
    // even with ok true, and the string "true" does not count as ok.
    const struct {
        std::string reply;
        std::string outcome;
    } replies[] = {
        {R"({"id":3,"ok":true})", "error: Missing helper result"},
        // A refusal keeps the fixed line first and gives the helper's reason on the second,
        // made safe for a terminal.
        {R"({"id":4,"ok":false,"error":{"code":"denied","message":"refused here"}})",
         "error: Helper rejected the proxy request\ndenied: refused here"},
        {R"({"id":5,"ok":"true","result":1})", "error: Helper rejected the proxy request"},
        {R"({"id":6,"ok":false,"error":"Credential not found\u001b]0;x\u0007"})",
         "error: Helper rejected the proxy request\nCredential not found\\u001b]0;x\\u0007"},
        {R"({"id":7,"ok":false,"error":{"message":"only a message"}})",
         "error: Helper rejected the proxy request\nonly a message"},
        {R"({"id":8,"ok":false,"error":17})", "error: Helper rejected the proxy request"},
    };
    for (const auto& r : replies) {
        auto pending = kit.request("proxyCertificate");
        ASSERT_TRUE(kit.read_line());
        kit.write(r.reply + "\n");
        EXPECT_EQ(run_command_message_of(get(pending)), r.outcome);
    }
}

// A notice wait given up (as the run gives it up when the child exits first) ends with
// nothing, without an exception, and takes no label: one sent after it is there for the next
// wait, and the wait after that is woken by the next label. One thread, stepped.
TEST(RunControl, ACancelledNoticeWaitTakesNothingAndTheNextGetsTheLabel) {
    asio::io_context io;
    NoticeChannel notices(io.get_executor());
    struct Wait {
        // Two layers of optional: the outer one tells whether the wait has ended, the inner one
        // whether it brought a label.
        std::optional<std::optional<std::string>> got;
        bool threw = false;
    };
    // The completion handler runs only inside io.poll(), and it refers to `wait`, which therefore
    // has to outlive the wait it records.
    const auto start = [&](Wait& wait, asio::cancellation_slot slot) {
        asio::co_spawn(io, notices.next(),
                       asio::bind_cancellation_slot(slot, [&wait](std::exception_ptr thrown, std::optional<std::string> label) {
                           wait.threw = static_cast<bool>(thrown);
                           wait.got = std::move(label);
                       }));
    };
    asio::cancellation_signal signal;
    Wait given_up;
    start(given_up, signal.slot());
    io.poll();
    EXPECT_FALSE(given_up.got.has_value());
    // The signal only asks for the end of the wait; the handler runs at the next poll. The restart
    // comes first because a context that has run out of work stays stopped until restarted.
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(given_up.got.has_value());
    EXPECT_FALSE(given_up.threw);
    EXPECT_EQ(*given_up.got, std::nullopt);

    // Sent while nobody waits, so the channel has to keep it. Had the given-up wait still been
    // registered, it could have swallowed this label.
    EXPECT_TRUE(notices.send("first"));
    Wait next;
    start(next, {});
    io.restart();
    io.poll();
    ASSERT_TRUE(next.got.has_value());
    EXPECT_EQ(*next.got, std::optional<std::string>("first"));

    // The reverse order: the wait begins first, finds nothing and must be woken by the send.
    Wait woken;
    start(woken, {});
    io.restart();
    io.poll();
    EXPECT_FALSE(woken.got.has_value());
    EXPECT_TRUE(notices.send("second"));
    io.restart();
    io.poll();
    ASSERT_TRUE(woken.got.has_value());
    EXPECT_EQ(*woken.got, std::optional<std::string>("second"));
    notices.close();
}

TEST(RunControl, PendingLimitAndRequestSize) {
    ControlKit kit;
    std::vector<std::future<base::Result<base::json::JsonBox>>> waiting;
    for (int i = 0; i < 32; ++i)
        waiting.push_back(kit.request("proxyWait"));
    // Reading all 32 lines makes sure that these requests are really pending before one more is
    // tried.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(kit.read_line());
    auto refused = kit.request("proxyWait");
    EXPECT_EQ(run_command_message_of(get(refused)), "error: Too many proxy control requests");
    // The refused request must not have been written, so a short wait has to bring nothing.
    EXPECT_FALSE(kit.read_line(100ms));
    for (int id = 1; id <= 32; ++id)
        kit.write(R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":null})" "\n");
    for (auto& w : waiting)
        EXPECT_EQ(run_command_message_of(get(w)), "null");
    auto next = kit.request("proxyWait");
    auto line = kit.read_line();
    ASSERT_TRUE(line);
    // The id is 34, not 33: the refused request used up a number too. A search from the end that
    // may match only at position 0 is a test for the prefix.
    EXPECT_EQ(line->rfind(R"({"id":34,)", 0), 0u) << *line;
    kit.write(R"({"id":34,"ok":true,"result":1})" "\n");
    EXPECT_EQ(run_command_message_of(get(next)), "1");

    // {"id":35,"op":"proxyWait","params":{"x":"…"}} is 42 bytes around the text.
    const std::size_t frame = std::string(R"({"id":35,"op":"proxyWait","params":{"x":""}})").size();
    // The text fills the line to one byte less than the limit, and the line feed makes it exactly
    // full. One more letter, as tried below, is refused before anything is sent.
    auto largest = kit.request("proxyWait", {{"x", std::string(kControlRequestLimit - 1 - frame, 'a')}});
    line = kit.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), kControlRequestLimit - 1);
    kit.write(R"({"id":35,"ok":true,"result":2})" "\n");
    EXPECT_EQ(run_command_message_of(get(largest)), "2");
    auto too_large = kit.request("proxyWait", {{"x", std::string(kControlRequestLimit - frame, 'a')}});
    EXPECT_EQ(run_command_message_of(get(too_large)), "error: Proxy control request exceeds 1 MiB");
    EXPECT_FALSE(kit.read_line(100ms));
}

TEST(RunControl, ALateReplyIsDroppedAndTheNextAnswered) {
    ControlKit kit(200ms);
    auto late = kit.request("proxyWait");
    ASSERT_TRUE(kit.read_line());
    // The request ends at the kit's 200 ms limit. Its answer arrives afterwards, when nobody waits
    // for id 1; it must be passed over without ending the reader, or the next request would fail.
    EXPECT_EQ(run_command_message_of(get(late)), "error: Proxy control request timed out");
    kit.write(R"({"id":1,"ok":true,"result":"late"})" "\n");
    auto next = kit.request("proxyWait");
    ASSERT_TRUE(kit.read_line());
    kit.write(R"({"id":2,"ok":true,"result":"next"})" "\n");
    EXPECT_EQ(run_command_message_of(get(next)), R"("next")");
}

TEST(RunControl, LineBoundAndBadRepliesEndTheReader) {
    // {"id":1,"ok":true,"result":"…"} plus LF at exactly 1 MiB is read.
    {
        ControlKit kit;
        auto request = kit.request("proxyWait");
        ASSERT_TRUE(kit.read_line());
        const std::string head = R"({"id":1,"ok":true,"result":")";
        const std::string tail = "\"}\n";
        // The tail includes the line feed, so head, padding and tail together are exactly as long
        // as the limit.
        kit.write(head + std::string(kHelperLineLimit - head.size() - tail.size(), 'r') + tail);
        auto result = get(request);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->get().get_ref<const base::json::String&>().size(), kHelperLineLimit - head.size() - tail.size());
    }
    const std::string head = R"({"id":1,"ok":true,"result":")";
    const std::string tail = "\"}\n";
    // Four lines the reader cannot go on from: one byte over the limit, an id that is a string,
    // text that is not JSON, and a negative id. Each time all waiting requests fail at once, not
    // only the one that might have been meant.
    const std::string ends[] = {
        head + std::string(kHelperLineLimit + 1 - head.size() - tail.size(), 'r') + tail,
        R"({"id":"1","ok":true,"result":1})" "\n",
        "not json\n",
        R"({"id":-1,"ok":true,"result":1})" "\n",
    };
    for (const std::string& end : ends) {
        ControlKit kit;
        auto first = kit.request("proxyWait");
        auto second = kit.request("proxyWait");
        // Both requests have to be out before the bad line is sent, so that both are waiting when
        // the reader ends.
        ASSERT_TRUE(kit.read_line());
        ASSERT_TRUE(kit.read_line());
        kit.write(end);
        EXPECT_EQ(run_command_message_of(get(first)), "error: Helper connection closed");
        EXPECT_EQ(run_command_message_of(get(second)), "error: Helper connection closed");
        // A request made after the end gets the same error straight away instead of waiting for
        // its time limit.
        auto later = kit.request("proxyWait");
        EXPECT_EQ(run_command_message_of(get(later)), "error: Helper connection closed");
    }
}

TEST(RunControl, LeafCertificateChecks) {
    ControlKit kit;
    // The certificate must be base64 without padding: AQIDBA gives four bytes, while the same text
    // with one or two equals signs is refused. AQID gives three bytes and needs no padding either
    // way. A value that is no string is reported as missing, like an absent one.
    const struct {
        std::string result;
        std::string outcome;
    } cases[] = {
        {R"({"certificate":"AQID"})", "ok 3"},
        {R"({"certificate":"AQIDBA=="})", "Invalid proxy leaf certificate"},
        {R"({"certificate":"AQIDBA="})", "Invalid proxy leaf certificate"},
        {R"({"certificate":"AQIDBA"})", "ok 4"},
        {R"({"certificate":12})", "Missing proxy leaf certificate"},
        {R"({})", "Missing proxy leaf certificate"},
    };
    for (const auto& c : cases) {
        auto signed_leaf = kit.runtime.spawn(
            [](std::shared_ptr<HelperControlClient> client) -> asio::awaitable<base::Result<std::vector<std::uint8_t>>> {
                // Kept as locals of the coroutine, so the strings live until the awaited call is
                // finished.
                const std::string type = "demo", name = "api", host = kHost, csr = "csr";
                co_return co_await client->sign(type, name, host, csr);
            }(kit.client));
        auto line = kit.read_line();
        ASSERT_TRUE(line);
        const json request = json::parse(*line);
        EXPECT_EQ(request.at("op"), "proxySignLeaf");
        EXPECT_EQ(request.at("params"), (json{{"type", "demo"}, {"name", "api"}, {"host", kHost}, {"csr", "csr"}}));
        // The id is taken from the request just read, so that the reply matches in each round.
        kit.write(R"({"id":)" + request.at("id").dump() + R"(,"ok":true,"result":)" + c.result + "}\n");
        auto outcome = get(signed_leaf);
        EXPECT_EQ(outcome.ok() ? "ok " + std::to_string(outcome->size()) : outcome.error().message, c.outcome);
    }
}

// ---------------------------------------------------------------------------------------------
// CA file

using test::read_file;

TEST(ProxyCaFile, CandidatesAndModes) {
    test::TempDir temp("ct-run-ca");
    const fs::path fits = temp.path() / "fits.pem";
    const fs::path too_large = temp.path() / "large.pem";
    // One file exactly at the size limit and one a byte over it, to show that the limit itself is
    // allowed.
    std::ofstream(fits) << std::string(kMaxCaBundleBytes, 'b');
    std::ofstream(too_large) << std::string(kMaxCaBundleBytes + 1, 'l');
    const std::string ca = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
    // The first usable candidate is taken: a missing file, a directory and a file over the limit
    // are passed over. The session's own certificate follows the bundle directly, with nothing in
    // between, and stands alone when no candidate fits.
    const struct {
        std::vector<fs::path> candidates;
        std::string expected;
    } cases[] = {
        {{}, ca},
        {{temp.path() / "missing.pem", fits}, std::string(kMaxCaBundleBytes, 'b') + ca},
        {{too_large, temp.path(), fits}, std::string(kMaxCaBundleBytes, 'b') + ca},
        {{too_large}, ca},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a session of its own, since its folder must not exist yet. The folders
        // stay until the end of the test, and the last check relies on the one ending in 0.
        const std::string session = "run-" + std::string(31, '0') + std::to_string(n++);
        auto folder = write_proxy_ca_file(temp.path(), session, ca, c.candidates);
        ASSERT_TRUE(folder.ok()) << folder.error().message;
        EXPECT_EQ(*folder, temp.path() / ("corsanth-" + session));
        // Only the owner may enter the folder or read and write the file.
        EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(*folder / "ca.pem").permissions(), fs::perms::owner_read | fs::perms::owner_write);
        // Compared as a plain condition, so a failure does not print two whole bundles.
        EXPECT_TRUE(read_file(*folder / "ca.pem") == c.expected);
    }
    auto again = write_proxy_ca_file(temp.path(), "run-" + std::string(31, '0') + "0", ca, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Cannot create the proxy certificate directory");
}

TEST(ProxyCaFile, AFailedWriteLeavesNothing) {
    test::TempDir temp("ct-run-ca");
    // The file size limit applies to a whole process, and a lowered hard limit cannot be raised
    // again without privilege. It is therefore set only in a child process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes against a 64-byte certificate, so the write fails partway. With SIGXFSZ
        // ignored, going over the limit is an error from write instead of the end of the process.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto folder = write_proxy_ca_file(temp.path(), "run-x", std::string(64, 'c'), {});
        // The folder has to be gone as well as the file; otherwise a second try with the same
        // session would find it in the way.
        const bool right = !folder.ok() && folder.error().message == "Cannot write the proxy CA" &&
                           !fs::exists(temp.path() / "corsanth-run-x");
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProxyCaFile, NoticeLabelsAndEnvironment) {
    // Escape, line feed, U+009B, the direction mark U+202E and the zero-width U+200B are removed
    // before the cut to 100 characters: five letters plus 95. The second label shows that
    // characters are counted and not bytes, as its first one takes three bytes and still leaves
    // room for 99 letters.
    const std::string letters(150, 'x');
    EXPECT_EQ(sanitize_notice_label("a\x1b" "b\nc\xC2\x9B" "d\xE2\x80\xAE" "e\xE2\x80\x8B" + letters),
              "abcde" + std::string(95, 'x'));
    EXPECT_EQ(sanitize_notice_label("\xE4\xB8\xAD" + letters), "\xE4\xB8\xAD" + std::string(99, 'x'));

    // Ends with a null pointer like the real environment. Four of the six entries must not survive
    // as they are, among them the real key.
    const char* inherited[] = {"PATH=/bin", "Https_Proxy=http://old", "no_proxy=x", "SSL_CERT_FILE=/x",
                               "OPENAI_API_KEY=real", "KEEP=1", nullptr};
    const auto env = child_environment(inherited, {"OPENAI_API_KEY"}, base::SecretString("http://t:@127.0.0.1:1"),
                                       "/tmp/corsanth-run-1/ca.pem");
    std::vector<std::string> texts;
    for (const auto& e : env)
        texts.emplace_back(e.view());
    // Order counts here: first the inherited variables that are kept, then the placeholder key,
    // the proxy variables, the CA variables and last the settings that turn proxy use on and empty
    // the exceptions.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "PATH=/bin", "KEEP=1", "OPENAI_API_KEY=corsanth-session-proxy",
                         "HTTPS_PROXY=http://t:@127.0.0.1:1", "https_proxy=http://t:@127.0.0.1:1",
                         "HTTP_PROXY=http://t:@127.0.0.1:1", "http_proxy=http://t:@127.0.0.1:1",
                         "SSL_CERT_FILE=/tmp/corsanth-run-1/ca.pem", "REQUESTS_CA_BUNDLE=/tmp/corsanth-run-1/ca.pem",
                         "CURL_CA_BUNDLE=/tmp/corsanth-run-1/ca.pem", "NODE_EXTRA_CA_CERTS=/tmp/corsanth-run-1/ca.pem",
                         "NODE_USE_ENV_PROXY=1", "NO_PROXY=", "no_proxy="}));
}

}  // namespace
}  // namespace ct::cli
