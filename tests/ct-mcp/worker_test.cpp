#include "ct-mcp/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_task.hpp"
#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {
using namespace std::chrono_literals;
using Piece = ScriptedServer::Piece;
using Reply = ScriptedServer::Reply;

const std::string kChannel = "\\\\.\\pipe\\corsanth-mcp-worker-0123456789abcdef0123456789ABCDEF";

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
                    if (outcome.kind == ct::mcp::LaunchOutcome::Kind::worker && after) {
                        const std::string text = co_await after(*outcome.channel);
                        co_return ct::mcp::LaunchOutcome::failure(base::Error::other("worker|" + text));
                    }
                    co_return outcome;
                },
                [](ct::mcp::LaunchOutcome& outcome) { return outcome_text(outcome); });
        },
        [&] {
            ::setenv("CORSANTH_LANG", "en", 1);
            ::setenv("CORSANTH_GRANT_MODE", "per_use", 1);
            for (const auto& [name, value] : settings)
                ::setenv(name.c_str(), value.c_str(), 1);
        });
    ScriptedServer server(reply.empty() ? std::vector<Reply>{} : std::vector<Reply>{Reply{Piece{reply}}},
                          ScriptedServer::After::stay_silent);
    child.start(server.path());
    HandshakeRun run;
    run.report = child.finish();
    run.lines = server.lines();
    return run;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(WorkerHandshake, RefusedReplies) {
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
        std::string rest(mcp.size(), '\0');
        auto buffer = boost::asio::buffer(rest);
        co_await boost::asio::async_read(channel, buffer, boost::asio::use_awaitable);
        char here[4096] = {};
        const std::string directory = ::getcwd(here, sizeof here) ? here : "(none)";
        co_return directory + "|" + variable("CORSANTH_SESSION_TTL_MINUTES") + "|" + variable("CORSANTH_LANG") + "|" +
            variable("CORSANTH_GRANT_MODE") + "|" + ct::i18n::pick_text("中文", "English") + "|" + rest;
    }).report;
    EXPECT_EQ(report, "worker|" + cwd + "|0|zh|(unset)|中文|" + mcp);

    EXPECT_EQ(handshake_in_child(ready("/", "en", R"("remember")") + "\n",
                                 [](ct::platform::PipeConnection&) -> boost::asio::awaitable<std::string> {
                                     co_return variable("CORSANTH_GRANT_MODE") + "|" +
                                         ct::i18n::pick_text("中文", "English");
                                 })
                  .report,
              "worker|remember|English");
}

TEST(WorkerHandshake, StartUpAfterTheHandShakeFailsInTheErrorForm) {
    const auto serve = [](ct::platform::PipeConnection& channel) -> boost::asio::awaitable<std::string> {
        auto served = co_await ct::mcp::serve_worker(channel);
        co_return served.ok() ? std::string("(served)") : served.error().message;
    };
    EXPECT_EQ(handshake_in_child(ready("/", "en") + "\n", serve).report, "worker|MCP service not available yet");
    EXPECT_EQ(handshake_in_child(ready("/", "en") + "\n", serve, 5s, {{"CORSANTH_WAIT_IN_CALL_S", "0"}}).report,
              "worker|CORSANTH_WAIT_IN_CALL_S must be an integer from 1 to 86400");
}

}  // namespace
}  // namespace ct::test
