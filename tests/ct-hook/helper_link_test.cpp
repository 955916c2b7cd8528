#include "ct-hook/helper_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scripted_server.hpp"

namespace ct::hook {
namespace {

using namespace std::chrono_literals;
using ct::base::json::Json;
using ct::test::ScriptedServer;

ScriptedServer::Reply bytes(const std::string& reply) { return {ScriptedServer::Piece{reply}}; }

Json params() {
    Json p = Json::object();
    p["agent_pid"] = 7;
    return p;
}

std::string result_text(const ct::base::Result<Json>& result) {
    return result ? ct::base::json::to_std(ct::base::json::write_compact(*result)) : "error: " + result.error().message;
}

// A reply line of exactly `size` bytes, LF included.
std::string reply_of_size(std::size_t size) {
    const std::string head = R"({"ok":true,"result":")";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(HookHelperLink, RequestsShareOneConnectionAndIds) {
    ScriptedServer server({bytes("{\"ok\":true,\"result\":{\"n\":1}}\n"), bytes("{\"id\":2,\"ok\":true,\"result\":null,\"x\":1}\n")});
    HelperLink link({server.connector()});
    EXPECT_EQ(result_text(hook_helper_call(4242u, link, "remote.pending.for_agent", params())), R"({"n":1})");
    Json block = Json::object();
    block["approval_id"] = "A";
    EXPECT_EQ(result_text(hook_helper_call(4242u, link, "remote.pending.stop_block", block)), "null");
    EXPECT_EQ(server.lines(), (std::vector<std::string>{R"({"id":1,"op":"remote.pending.for_agent","params":{"agent_pid":7}})",
                                                        R"({"id":2,"op":"remote.pending.stop_block","params":{"approval_id":"A"}})"}));
}

TEST(HookHelperLink, ReplyChecks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"id\":2,\"ok\":true,\"result\":1}\n", "error: Invalid helper response"},
        {"{\"id\":\"1\",\"ok\":true,\"result\":1}\n", "error: Invalid helper response"},
        {"{\"id\":-1,\"ok\":true,\"result\":1}\n", "error: Invalid helper response"},
        {"{\"id\":1.0,\"ok\":true,\"result\":1}\n", "error: Invalid helper response"},
        {"{\"ok\":false,\"error\":{\"code\":\"forbidden\",\"message\":\"m\"},\"result\":1}\n", "error: Invalid helper response"},
        {"{\"ok\":\"true\",\"result\":1}\n", "error: Invalid helper response"},
        {"{\"id\":1,\"ok\":true}\n", "error: Missing helper result"},
        {"{\"id\":1,\"ok\":true,\"result\":1}", "error: Incomplete helper response"},
        {reply_of_size(65536), "a text of 65512 bytes"},
        {reply_of_size(65537), "error: Incomplete helper response"},
    };
    for (const auto& [reply, expected] : cases) {
        ScriptedServer server({bytes(reply)});
        HelperLink link({server.connector()});
        const auto result = link.call("remote.pending.for_agent", params());
        const std::string got = result && result->is_string()
                                    ? "a text of " + std::to_string(result->get_ref<const ct::base::json::String&>().size()) + " bytes"
                                    : result_text(result);
        EXPECT_EQ(got, expected) << reply.substr(0, 60);
    }
    for (const std::string reply : {"not json\n", "{\"ok\":true,\"result\":\"\xff\"}\n", "{\"ok\":true} x\n"}) {
        ScriptedServer server({bytes(reply)});
        HelperLink link({server.connector()});
        const auto result = link.call("remote.pending.for_agent", params());
        EXPECT_FALSE(result.ok()) << reply;
    }
}

TEST(HookHelperLink, EachReadHasItsOwnLimit) {
    // A reply in three pieces over 2.4 s, none waiting 2 s, with the default limits.
    {
        ScriptedServer server({{{"{\"ok\":", 800ms}, {"true,\"result\"", 800ms}, {":3}\n", 800ms}}});
        HelperLink link({server.connector()});
        EXPECT_EQ(result_text(link.call("op", params())), "3");
    }
    // A silent helper: the read ends after the default 2 s.
    ScriptedServer server(std::vector<ScriptedServer::Reply>{}, ScriptedServer::After::stay_silent);
    HelperLink link({server.connector()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(result_text(link.call("op", params())), "error: Helper read timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(link.connected());
}

TEST(HookHelperLink, ALateReplyIsRefusedByTheNextCall) {
    ScriptedServer server({{{"{\"id\":1,\"ok\":true,\"result\":1}\n", 300ms}}, bytes("{\"id\":2,\"ok\":true,\"result\":2}\n")});
    HelperLink link({server.connector(), ct::platform::kPipeConnectLimit, 50ms});
    EXPECT_EQ(result_text(link.call("op", params())), "error: Helper read timed out");
    std::this_thread::sleep_for(400ms);  // the late reply is there when the next call reads
    EXPECT_EQ(result_text(link.call("op", params())), "error: Invalid helper response");
    EXPECT_EQ(server.lines().size(), 2u);
}

TEST(HookHelperLink, NoAgentOrNoHelper) {
    ScriptedServer server("{\"ok\":true,\"result\":1}\n");
    HelperLink link({server.connector()});
    const ct::base::Result<std::uint32_t> no_agent = ct::base::Error::other(std::string(kProcessParentUnavailable));
    EXPECT_EQ(result_text(hook_helper_call(no_agent, link, "op", params())), "error: Agent parent unavailable");
    EXPECT_FALSE(server.connected());

    // Nothing serves the path: the connection fails at once and the link stays unconnected.
    HelperLink absent({ct::test::unverified_connector("/nonexistent/ct-helper-socket")});
    EXPECT_FALSE(absent.call("op", params()).ok());
    EXPECT_FALSE(absent.connected());
}

TEST(HookHelperLink, ParentProcess) {
    const auto own = parent_process_id(::getpid());
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(*own, static_cast<std::uint32_t>(::getppid()));
    for (const pid_t pid : {1, 0x3fffffff}) {
        const auto parent = parent_process_id(pid);
        ASSERT_FALSE(parent.ok()) << pid;
        EXPECT_EQ(parent.error().message, kProcessParentUnavailable);
    }
}

}  // namespace
}  // namespace ct::hook
