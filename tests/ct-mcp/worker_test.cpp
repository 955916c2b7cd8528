/*
 * Runs the MCP worker's hand-shake, service and session end against scripted peers and checks what
 * each leaves behind. Hand-shake and service run in a child process, since an accepted context
 * changes the working directory, the environment and the language of the whole process, and the
 * service ends by leaving it. The child connects to a scripted server over a socket path and
 * reports its outcome as text, which the parent compares along with the lines the server received.
 * The last test stays in this process and drives a session against the fake helper instead.
 */
#include "ct-mcp/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/wait.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "child_task.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "support/openssl_cli.hpp"
#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {
using namespace std::chrono_literals;
using WorkerPiece = ScriptedServer::Piece;
using WorkerReply = ScriptedServer::Reply;
using ct::base::json::Json;

const std::string kChannel = "\\\\.\\pipe\\corsanth-mcp-worker-0123456789abcdef0123456789ABCDEF";

// cwd and lang are put between quotes here, but grant_mode and ok are raw JSON, so a string value
// has to bring its own quotes, as in "remember". The line end is left to the caller, who may add
// more bytes behind it.
std::string ready(const std::string& cwd, const std::string& lang, const std::string& grant_mode = "null",
                  const std::string& ok = "true") {
    return R"({"context":{"cwd":")" + cwd + R"(","grant_mode":)" + grant_mode + R"(,"lang":")" + lang +
           R"(","ttl_minutes":0},"ok":)" + ok + "}";
}

struct HandshakeRun {
    std::string report;               // the outcome's text, then what `after` gives
    std::vector<std::string> lines;  // what the fake channel received
};

// In a child whose environment says CORSANTH_LANG=en and CORSANTH_GRANT_MODE=per_use, and
// which has decided its language already: the hand-shake against a fake channel that answers
// with `reply` (an empty reply: none), then `after` of the worker outcome.
HandshakeRun handshake_in_child(const std::string& reply,
                                const std::function<boost::asio::awaitable<std::string>(ct::platform::PipeConnection&)>& after = {},
                                std::chrono::steady_clock::duration ready_limit = 5s,
                                const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    PendingChild child(
        [&](const std::filesystem::path& socket, int report_fd) {
            const ct::mcp::WorkerOptions options{unverified_connector(socket), ready_limit};
            run_task_and_exit(
                report_fd,
                [&options, &after](ct::mcp::Runtime&) -> boost::asio::awaitable<ct::mcp::LaunchOutcome> {
                    // Asked before the hand-shake, the language must not stay English.
                    (void)ct::i18n::current_language();
                    auto outcome = co_await ct::mcp::worker_handshake(kChannel, options);
                    // A refusal, or a run without `after`, reports the outcome itself.
                    if (outcome.kind == ct::mcp::LaunchOutcome::Kind::worker && after) {
                        const std::string text = co_await after(*outcome.channel);
                        // The report is made from an outcome's text, so the result of `after`
                        // travels as an error message; its prefix shows that the hand-shake was
                        // accepted.
                        co_return ct::mcp::LaunchOutcome::failure(base::Error::other("worker|" + text));
                    }
                    co_return outcome;
                },
                [](ct::mcp::LaunchOutcome& outcome) { return outcome_text(outcome); });
        },
        [&] {
            ::setenv("CORSANTH_LANG", "en", 1);
            ::setenv("CORSANTH_GRANT_MODE", "per_use", 1);
            // Set last and with overwriting, so a setting can replace the two defaults above.
            for (const auto& [name, value] : settings)
                ::setenv(name.c_str(), value.c_str(), 1);
        });
    // No script and an open, silent channel let the child run into ready_limit rather than into a
    // closed connection.
    ScriptedServer server(reply.empty() ? std::vector<WorkerReply>{} : std::vector<WorkerReply>{WorkerReply{WorkerPiece{reply}}},
                          ScriptedServer::After::stay_silent);
    child.start(server.path());
    HandshakeRun run;
    run.report = child.finish();
    run.lines = server.lines();
    return run;
}

// "(unset)" tells a variable that was removed from one that is empty.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(WorkerHandshake, RefusedReplies) {
    // The texts fall into three groups: a well-formed context with a value the worker does not
    // take (language fr, ok false, upper-case PER_USE) is rejected, a reply without a usable
    // context is invalid, and a directory that does not exist gives the system's own error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ready("/", "fr"), "MCP worker was rejected"},
        {ready("/", "en", "null", "false"), "MCP worker was rejected"},
        {ready("/", "en", R"("PER_USE")"), "MCP worker was rejected"},
        {"not json", "invalid MCP worker reply"},
        {R"({"ok":true})", "invalid MCP worker reply"},
        {R"({"context":null,"ok":true})", "invalid MCP worker reply"},
        {ready("/nonexistent-ct-mcp-dir", "en"), "No such file or directory (os error 2)"},
    };
    for (const auto& [reply, expected] : cases) {
        const HandshakeRun run = handshake_in_child(reply + "\n");
        EXPECT_EQ(run.report, expected) << reply;
        // The worker says hello once and sends nothing more, whatever the reply.
        EXPECT_EQ(run.lines, std::vector<std::string>{R"({"op":"mcp-worker","protocol":1})"}) << reply;
    }
    EXPECT_EQ(handshake_in_child("", {}, 300ms).report, "worker hello timed out");
}

TEST(WorkerHandshake, AcceptedContextBecomesTheProcessState) {
    TempDir dir("ct-mcp-worker");
    const std::string cwd = dir.path().string();
    const std::string mcp = R"({"jsonrpc":"2.0","method":"initialize","id":0})" "\n";
    // MCP bytes right behind Ready, in the same write, stay on the connection.
    const std::string report = handshake_in_child(ready(cwd, "zh") + "\n" + mcp, [&mcp](ct::platform::PipeConnection& channel) -> boost::asio::awaitable<std::string> {
        // async_read ends only when the buffer is full, and the buffer has exactly the size of the
        // MCP line, so a byte swallowed by the hand-shake would leave the read waiting.
        std::string rest(mcp.size(), '\0');
        auto buffer = boost::asio::buffer(rest);
        co_await boost::asio::async_read(channel, buffer, boost::asio::use_awaitable);
        char here[4096] = {};
        const std::string directory = ::getcwd(here, sizeof here) ? here : "(none)";
        co_return directory + "|" + variable("CORSANTH_SESSION_TTL_MINUTES") + "|" + variable("CORSANTH_LANG") + "|" +
            variable("CORSANTH_GRANT_MODE") + "|" + ct::i18n::pick_text("中文", "English") + "|" + rest;
    }).report;
    // The child began with en and per_use. The context turns the language to zh, even in texts,
    // and its null grant mode removes the variable instead of leaving per_use.
    EXPECT_EQ(report, "worker|" + cwd + "|0|zh|(unset)|中文|" + mcp);

    EXPECT_EQ(handshake_in_child(ready("/", "en", R"("remember")") + "\n",
                                 [](ct::platform::PipeConnection&) -> boost::asio::awaitable<std::string> {
                                     co_return variable("CORSANTH_GRANT_MODE") + "|" +
                                         ct::i18n::pick_text("中文", "English");
                                 })
                  .report,
              "worker|remember|English");
}

struct ServeRun {
    int exit_code = -1;
    std::string stderr_text;
    std::vector<std::string> lines;  // what the worker wrote on the channel
};

// The worker's whole path in a child whose environment says CORSANTH_LANG=en (plus
// `settings`): hand-shake, service and end, as the program runs it, against a fake channel
// that answers the k-th line the worker writes with reply k, then closes.
ServeRun serve_in_child(const std::vector<std::string>& replies,
                        const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    TempDir dir("ct-mcp-serve");
    const std::filesystem::path stderr_file = dir.path() / "stderr";
    PendingChild child(
        [&](const std::filesystem::path& socket, int report_fd) {
            const ct::mcp::WorkerOptions options{unverified_connector(socket), 5s};
            run_task_and_exit(
                report_fd,
                [&options](ct::mcp::Runtime&) -> boost::asio::awaitable<ct::mcp::LaunchOutcome> {
                    auto outcome = co_await ct::mcp::worker_handshake(kChannel, options);
                    // A failed hand-shake comes back as a report, which the parent treats as a
                    // test failure.
                    if (outcome.kind != ct::mcp::LaunchOutcome::Kind::worker)
                        co_return outcome;
                    const ct::base::Status start = co_await ct::mcp::serve_worker(*outcome.channel);
                    // Ends the process with the exit code and error text the tests look at, so a
                    // run that reaches it sends no report.
                    ct::mcp::exit_after_worker_start(start);
                },
                [](ct::mcp::LaunchOutcome& outcome) { return outcome_text(outcome); });
        },
        [&] {
            ::setenv("CORSANTH_LANG", "en", 1);
            for (const auto& [name, value] : settings)
                ::setenv(name.c_str(), value.c_str(), 1);
            // Standard error goes to a file that the parent reads after the child's end. The copy
            // made by dup2 does not inherit close-on-exec.
            const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        });
    std::vector<WorkerReply> script;
    for (const std::string& reply : replies)
        script.push_back(WorkerReply{WorkerPiece{reply}});
    // After the last reply the server closes, and that end of input is what finishes the service.
    ScriptedServer server(script, ScriptedServer::After::close);
    child.start(server.path());
    const std::string report = child.finish();
    EXPECT_EQ(report, "") << "the worker's path came back";
    ServeRun run;
    run.exit_code = WIFEXITED(child.status()) ? WEXITSTATUS(child.status()) : -1;
    run.stderr_text = read_text(stderr_file);
    run.lines = server.lines();
    return run;
}

Json line_json(const std::string& line) {
    auto parsed = ct::base::json::parse(line);
    return parsed ? parsed->release() : Json(nullptr);
}

TEST(WorkerServe, ServesTheClientInTheLaunchersLanguageAndEndsWithZero) {
    TempDir dir("ct-mcp-worker");
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"c","version":"1"}}})" "\n";
    // Reply k answers line k: the hello gets Ready and initialize, the initialize result gets
    // tools/list, and the list gets an empty reply before the close. That makes three lines from
    // the worker.
    const ServeRun run = serve_in_child({
        // The first MCP line comes in the same write as Ready.
        ready(dir.path().string(), "zh") + "\n" + initialize,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n",
        "",
    });
    ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], R"({"op":"mcp-worker","protocol":1})");
    const Json answer = line_json(run.lines[1]);
    EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
    // The child's environment said en, so Chinese instructions show that the language of the
    // launcher's context reached the service.
    const std::string instructions = ct::base::json::to_std(answer["result"]["instructions"].get<ct::base::json::String>());
    EXPECT_TRUE(instructions.starts_with("Corsanth：本地凭证代理。")) << instructions;
    std::string delete_description;
    const Json list = line_json(run.lines[2]);
    for (const Json& tool : list["result"]["tools"])
        if (tool["name"] == "credential_delete")
            delete_description = ct::base::json::to_std(tool["description"].get<ct::base::json::String>());
    EXPECT_EQ(delete_description, "删除一个凭证（会弹窗请用户确认）");
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(WorkerServe, StartUpFailuresEndInTheErrorForm) {
    // Zero lies just below the accepted range of 1 to 86400.
    const ServeRun bad_budget = serve_in_child({ready("/", "en") + "\n"}, {{"CORSANTH_WAIT_IN_CALL_S", "0"}});
    EXPECT_EQ(bad_budget.stderr_text, "Error: CORSANTH_WAIT_IN_CALL_S must be an integer from 1 to 86400\n");
    EXPECT_EQ(bad_budget.exit_code, 1);
    // A notification is not an initialize request, so the client counts as gone before it began
    // once the channel closes.
    const ServeRun closed = serve_in_child({ready("/", "en") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"});
    EXPECT_EQ(closed.stderr_text, "Error: connection closed before initialization\n");
    EXPECT_EQ(closed.exit_code, 1);
}

TEST(WorkerServe, TheEndOfTheServiceLocksTheSession) {
    boost::asio::io_context io;
    // Fulfilled on the helper's side when the session's connection has closed.
    std::promise<void> closed;
    auto closed_seen = closed.get_future();
    FakeHelper helper({[&](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write("{\"ready\":true,\"protocol\":4}\n");
        c.until_closed();  // one request stays unanswered
        closed.set_value();
    }});
    auto session = *ct::mcp::create_session(0ms, ct::mcp::RuntimeBudgets{},
                                            ct::mcp::SessionOptions{{}, helper.endpoint(), {}});
    std::string waited;
    auto flow = [&]() -> boost::asio::awaitable<void> {
        const std::string purpose = "unlock";
        const std::optional<ct::ipc::CredentialHint> hint;
        const auto unlocked = co_await ct::mcp::ensure_unlocked(session, purpose, hint, nullptr);
        EXPECT_TRUE(unlocked.ok());
        // Unlocking grants the run-file permission that the end of the session must take back.
        EXPECT_TRUE(ct::mcp::private_run_files_allowed());
        // The helper never answers this request, so only the end of the session can complete it.
        auto request = [&]() -> boost::asio::awaitable<void> {
            const Json params = Json::object();
            const auto outcome = co_await ct::mcp::send_request(session, "get", params);
            waited = outcome ? "(answered)" : outcome.error().message;
        };
        auto end = [&]() -> boost::asio::awaitable<void> {
            // The delay lets the request get under way, so that the session ends while it is
            // waiting.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            ct::mcp::finish_worker_session(*session);
        };
        using namespace boost::asio::experimental::awaitable_operators;
        // Waits for both, so a request left hanging by the lock would keep io.run() from
        // returning.
        co_await (request() && end());
    };
    // The coroutine uses the captures of flow, so the lambda must live until io.run() returns.
    boost::asio::co_spawn(io, flow(), boost::asio::detached);
    io.run();
    EXPECT_EQ(waited, "Credential vault is locked");
    EXPECT_EQ(closed_seen.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ct::mcp::private_run_files_allowed());
    helper.stop();
}

}  // namespace
}  // namespace ct::test
