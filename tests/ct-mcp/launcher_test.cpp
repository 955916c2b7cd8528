/*
 * Runs the launcher in a child process against a scripted server and checks what crosses between
 * its standard streams and the socket, and how a run ends. LauncherChild makes the pipes and the
 * waiting child first; a test then builds its ScriptedServer and calls start(), which hands over
 * the socket path. The test feeds the child's input and collects its output, and finish() returns
 * the outcome as text, either "finished" or the failure message. Environment and working folder
 * must be settled when the child is made. The last test also runs the built program, for its error
 * line and exit status.
 */
#include "ct-mcp/launcher.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_task.hpp"
#include "support/process.hpp"
#include "ct-platform/os/process_setup.hpp"
#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {
using namespace std::chrono_literals;
using ct::mcp::LauncherOptions;
using Piece = ScriptedServer::Piece;
using Reply = ScriptedServer::Reply;

// Variables set (a value) or removed (none) in the child before the launcher starts.
using Settings = std::map<std::string, std::optional<std::string>>;

// The launcher in a child with pipes for its standard input and output, which the test holds.
// Made before the fake server; start() lets it connect.
class LauncherChild {
  public:
    // The arrays hold the read end at index 0 and the write end at 1, so the launcher gets in[0]
    // and out[1] and the test keeps in[1] and out[0]. Both lambdas copy the arrays, as the locals
    // end with the constructor.
    explicit LauncherChild(const Settings& settings, std::chrono::steady_clock::duration started_limit = 10s) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        child_ = std::make_unique<PendingChild>(
            [&, in, out, started_limit](const std::filesystem::path& socket, int report_fd) {
                const LauncherOptions options{unverified_connector(socket), in[0], out[1], started_limit};
                run_task_and_exit(
                    report_fd,
                    [&options](ct::mcp::Runtime& runtime) -> boost::asio::awaitable<ct::mcp::LaunchOutcome> {
                        ct::async::BlockingLane& blocking = runtime.blocking();
                        co_return co_await ct::mcp::run_launcher(blocking, options);
                    },
                    [](ct::mcp::LaunchOutcome& outcome) { return outcome_text(outcome); });
            },
            [&, in, out] {
                ::close(in[1]);
                ::close(out[0]);
                // The child has just closed its copies of the test's ends: holding in[1] would
                // hide the end of its own input, and holding out[0] would let writes succeed after
                // the test closed its side. With SIGPIPE ignored, such a write returns an error
                // that can be reported, where the signal would end the process.
                ct::platform::os::ignore_broken_pipes();
                for (const auto& [name, value] : settings)
                    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
            });
        ::close(in[0]);
        ::close(out[1]);
        // By now the parent has closed the launcher's ends. Had it kept out[1], reading would not
        // meet the end of file after the child's exit, and finish() would wait out its full two
        // seconds.
        input_ = in[1];
        output_ = out[0];
    }
    LauncherChild(const LauncherChild&) = delete;
    LauncherChild& operator=(const LauncherChild&) = delete;
    ~LauncherChild() {
        // Reset by hand because members are destroyed after the destructor's body, and by then
        // both pipes would already be closed under a child still running.
        child_.reset();
        for (int fd : {input_, output_})
            if (fd >= 0)
                ::close(fd);
    }

    void start(const ScriptedServer& server) { child_->start(server.path()); }
    void write_input(const std::string& bytes) { write_all(input_, bytes); }
    void close_input() {
        ::close(input_);
        // The -1 keeps the destructor from closing the number a second time, when it may already
        // belong to another descriptor.
        input_ = -1;
    }
    void close_output() {
        ::close(output_);
        output_ = -1;
    }

    // Reads standard output until it holds `wanted` bytes or `limit` passes.
    const std::string& output_until(std::size_t wanted, std::chrono::milliseconds limit = 10s) {
        // The text adds up over calls, so `wanted` counts from the first byte the launcher ever
        // wrote, not from this call. The result can be longer than asked, as a read takes whatever
        // is there, and shorter when the limit passes or the stream ends.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (output_ >= 0 && output_text_.size() < wanted && std::chrono::steady_clock::now() < until) {
            pollfd p{output_, POLLIN, 0};
            // The short poll brings the loop back to its deadline check at least about every 50
            // ms, even when nothing arrives. An interrupted poll takes the same way.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            output_text_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_text_;
    }

    // Waits for the end: the outcome text; then all of standard output is read.
    std::string finish() {
        // The output is drained after the child has ended, so what a test lets the launcher write
        // must fit in the pipe's buffer; beyond that the launcher would block on its write and not
        // finish. SIZE_MAX can't be reached, so the read goes on to the end of file or the two
        // seconds.
        const std::string report = child_->finish();
        output_until(SIZE_MAX, 2s);
        return report;
    }
    const std::string& output() const { return output_text_; }
    int exit_status() const { return child_->status(); }

  private:
    std::unique_ptr<PendingChild> child_;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
};

// The empty values remove variables that the test's own environment may carry, which would
// otherwise change the launch context. The language is fixed because the expected messages are
// English.
const Settings kPlain{{"CORSANTH_SESSION_TTL_MINUTES", std::nullopt},
                      {"CORSANTH_GRANT_MODE", std::nullopt},
                      {"CORSANTH_LANG", "en"}};

TEST(McpLauncher, RelaysBytesUnchangedBothWays) {
    const std::string message = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    // The server's message comes in three writes, the last one later than the others.
    LauncherChild launcher(kPlain);
    // The first write carries the reply line and 9 bytes of the message together, so bytes read
    // past the reply's line feed must be passed on, not dropped. The 37 bytes come as 0 to 9, 9 to
    // 19 and 19 to the end, none of the cuts at a line end.
    ScriptedServer server(std::vector<Reply>{Reply{Piece{R"({"ok":true})" "\n" + message.substr(0, 9)},
                                                   Piece{message.substr(9, 10), 30ms},
                                                   Piece{message.substr(19), 100ms}}},
                          ScriptedServer::After::stay_silent);
    launcher.start(server);
    // Standard input stays open with nothing to read: the message still arrives whole.
    EXPECT_EQ(launcher.output_until(message.size()), message);
    // The explicit length keeps the bytes after the NUL, where a string made from the bare literal
    // would stop. NUL, 0xff, CR LF and an end without a line feed show that the relay treats its
    // input as plain bytes, not as text or lines.
    const std::string input = std::string("{\"a\":1}\n\0\xff\r\nend", 13);
    launcher.write_input(input.substr(0, 5));
    launcher.write_input(input.substr(5));
    launcher.close_input();
    EXPECT_EQ(launcher.finish(), "finished");
    EXPECT_TRUE(exited_with(launcher.exit_status(), 0));
    const std::string received = server.received();
    // The launcher's own launch line comes first, so the first line feed ends it and the rest must
    // equal the input, whose own line feeds come later.
    const std::size_t lf = received.find('\n');
    ASSERT_NE(lf, std::string::npos);
    EXPECT_TRUE(received.starts_with(R"({"context":)")) << received;
    EXPECT_EQ(received.substr(lf + 1), input);
    EXPECT_EQ(launcher.output(), message);
}

TEST(McpLauncher, ServerCloseFlushesEverythingAndFinishes) {
    LauncherChild launcher(kPlain);
    ScriptedServer server(std::vector<Reply>{Reply{Piece{R"({"ok":true})" "\nfirst "}, Piece{"second\n", 50ms}}});
    launcher.start(server);
    // Standard input stays open: the server's close alone ends the relay.
    EXPECT_EQ(launcher.finish(), "finished");
    EXPECT_EQ(launcher.output(), "first second\n");
}

TEST(McpLauncher, ClosedStandardOutputIsABrokenPipe) {
    LauncherChild launcher(kPlain);
    // The second piece comes 200 ms after the reply, when the test has closed its end of the
    // output. The launcher notices on writing "late", and error 32 is EPIPE on Linux.
    ScriptedServer server(std::vector<Reply>{Reply{Piece{R"({"ok":true})" "\n"}, Piece{"late\n", 200ms}}},
                          ScriptedServer::After::stay_silent);
    launcher.start(server);
    launcher.close_output();
    EXPECT_EQ(launcher.finish(), "Broken pipe (os error 32)");
}

TEST(McpLauncher, RefusedAndBadReplies) {
    // A missing and a null reason read alike, as "unspecified". A reason beside ok:true
    // contradicts it and has its own message, while a wrong shape, a repeated key or an unknown
    // key makes the reply invalid as a whole. No case may leave a byte on standard output.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ok":false})", "MCP launch rejected: unspecified"},
        {R"({"ok":false,"reason":null})", "MCP launch rejected: unspecified"},
        {R"({"ok":false,"reason":"worker-launch-failed"})", "MCP launch rejected: worker-launch-failed"},
        {R"({"ok":true,"reason":"x"})", "inconsistent MCP launch reply"},
        {"[]", "invalid MCP launch reply"},
        {R"({"ok":true,"ok":true})", "invalid MCP launch reply"},
        {R"({"ok":true,"extra":1})", "invalid MCP launch reply"},
    };
    for (const auto& [reply, expected] : cases) {
        LauncherChild launcher(kPlain);
        ScriptedServer server(reply + "\n", ScriptedServer::After::stay_silent);
        launcher.start(server);
        EXPECT_EQ(launcher.finish(), expected) << reply;
        EXPECT_EQ(launcher.output(), "") << reply;
    }

    // No reply within the limit.
    LauncherChild waiting(kPlain, 300ms);
    // With no replies scripted the server stays silent, so the 300 ms given to the child end the
    // wait instead of the default 10 s.
    ScriptedServer silent(std::vector<Reply>{}, ScriptedServer::After::stay_silent);
    waiting.start(silent);
    EXPECT_EQ(waiting.finish(), "worker hello timed out");
    // The server closes in the middle of its reply.
    LauncherChild dropped(kPlain);
    ScriptedServer closing(R"({"ok")");
    dropped.start(closing);
    EXPECT_EQ(dropped.finish(), "unexpected end of file");
}

TEST(McpLauncher, ContextFromTheEnvironment) {
    TempDir dir("ct-mcp-cwd");
    struct Case {
        Settings settings;
        std::string expected;  // the launch line, or the failure
        bool connects;
    };
    const std::string cwd = dir.path().string();
    // Builds the exact bytes of the launch line, with the members in alphabetical order.
    // `grant_mode` is passed as JSON text, so the caller writes null or a value with its quotes.
    const auto line = [&cwd](const std::string& grant_mode, const std::string& lang, int ttl) {
        return R"({"context":{"cwd":")" + cwd + R"(","grant_mode":)" + grant_mode + R"(,"lang":")" + lang +
               R"(","ttl_minutes":)" + std::to_string(ttl) + R"(},"op":"mcp-launch","protocol":1})";
    };
    // An unset grant mode and one that is not UTF-8 are both sent as null, but an empty one is
    // refused. The minutes accept a leading plus ("+5" is sent as 5) and go up to 525600; 525601
    // is refused as context, and "-5" already fails as a number with its own message. None of the
    // refusals may connect.
    const std::vector<Case> cases = {
        {{}, line("null", "en", 0), true},
        {{{"CORSANTH_GRANT_MODE", "per_credential"}, {"CORSANTH_SESSION_TTL_MINUTES", "+5"}},
         line(R"("per_credential")", "en", 5), true},
        {{{"CORSANTH_LANG", "zh"}, {"CORSANTH_SESSION_TTL_MINUTES", "525600"}}, line("null", "zh", 525600), true},
        {{{"CORSANTH_GRANT_MODE", "\xff"}}, line("null", "en", 0), true},
        {{{"CORSANTH_SESSION_TTL_MINUTES", "525601"}}, "invalid MCP launch context", false},
        {{{"CORSANTH_GRANT_MODE", "PER_USE"}}, "invalid MCP launch context", false},
        {{{"CORSANTH_GRANT_MODE", ""}}, "invalid MCP launch context", false},
        {{{"CORSANTH_SESSION_TTL_MINUTES", "-5"}},
         "CORSANTH_SESSION_TTL_MINUTES must be a nonnegative integer with a representable expiry", false},
    };
    for (const Case& c : cases) {
        Settings settings = kPlain;
        for (const auto& [name, value] : c.settings)
            settings[name] = value;
        // The child inherits the working folder at the moment it is made, so the folder is changed
        // just around the constructor and restored before anything else runs.
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());  // the child starts here
        LauncherChild launcher(settings);
        std::filesystem::current_path(previous);
        ScriptedServer server(R"({"ok":false})" "\n");
        launcher.start(server);
        const std::string outcome = launcher.finish();
        const std::vector<std::string> lines = server.lines();
        EXPECT_EQ(server.connected(), c.connects) << c.expected;
        if (c.connects) {
            EXPECT_EQ(outcome, "MCP launch rejected: unspecified");
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0], c.expected);
        } else {
            EXPECT_EQ(outcome, c.expected);
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The worker changes into the launcher's folder: a name that is not UTF-8 cannot be sent as
// it is, and a repaired one would name another folder, so the launch stops before connecting.
TEST(McpLauncher, FolderNameThatIsNotUtf8StopsBeforeConnecting) {
    TempDir dir("ct-mcp-cwd");
    // The byte 0xff can't occur in UTF-8 at any position, while the file system takes it as part
    // of a name.
    const std::filesystem::path odd = dir.path() / "bad\xff-name";
    std::filesystem::create_directory(odd);
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(odd);  // the children start here

    LauncherChild launcher(kPlain);
    ScriptedServer server(R"({"ok":true})" "\n");
    launcher.start(server);
    EXPECT_EQ(launcher.finish(), "Cannot determine the current directory");
    EXPECT_FALSE(server.connected());

    // The program itself: the line on standard error and status 1.
    TempDir root("ct-mcp-root");
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root.path().string();
    // The folder is restored after this run and not earlier, because the program must start in the
    // odd folder too. The restore also comes before the checks on the result.
    const ProgramResult run = run_program({build_bin_dir() + "/ct-mcp"}, env);
    std::filesystem::current_path(previous);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, "corsanth-mcp: Cannot determine the current directory\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace ct::test
