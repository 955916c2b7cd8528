// credential_wait_approval through the router against a scripted helper: its argument and
// budget checks, the statuses it renders and what they do to a remembered call, the re-run of
// a remembered call, and the continuation and fallback of an approval nothing remembers.
#include "ct-mcp/tools/approval.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/pending_calls.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"
#include "support/staged_root.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using ct::test::compact;
using ct::test::FakeConnection;
using ct::test::FakeHelper;
using ct::test::parsed;
using ct::test::run_on;
using nlohmann::json;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The wall clock of the session tests, in UNIX seconds.
constexpr std::int64_t kNowWaitApproval = ct::test::kWallBaseMillis / 1000;

json ok_answer(const std::string& id, json result) {
    return {{"status", "ok"}, {"approval_id", id}, {"result", std::move(result)}};
}

// A connection of a locked session: its one request answered with {"result": answer}.
FakeHelper::Script answers_once(json answer) {
    // The script owns a copy of the answer, because it runs after this function has returned. A
    // connection that closes without sending a line gets no reply.
    return [answer](FakeConnection& c) {
        if (auto line = c.read_line())
            c.write(ct::test::reply_line(json::parse(*line), {{"result", answer}}));
    };
}
FakeHelper::Script fails_once(std::string text) {
    return [text](FakeConnection& c) {
        if (auto line = c.read_line())
            c.write(ct::test::reply_line(json::parse(*line), {{"error", text}}));
    };
}

// What a call answered: "rpc CODE message", or the text, with "ERROR " before an error result.
std::string wait_approval_shown(const ToolOutcome& outcome) {
    if (const auto* error = std::get_if<layer::RpcError>(&outcome))
        return "rpc " + std::to_string(error->code) + " " + error->message;
    const auto* result = std::get_if<layer::ToolResult>(&outcome);
    // An outcome that is neither an error nor a result becomes a fixed text, so an unexpected kind
    // shows up as a failed comparison instead of a null dereference.
    if (result == nullptr)
        return "other outcome";
    const Json& value = *result->value;
    const std::string text = ct::base::json::to_std(value["content"][0]["text"].get<ct::base::json::String>());
    return (value["isError"].get<bool>() ? "ERROR " : "") + text;
}

// A router over a session on the scripted helper whose steady clock stands still, so that a
// call's deadline leaves an exact wait.
struct WaitBench {
    // The language is process-wide state that one of the tests below changes, so the bench begins
    // by setting English, on which the expected texts depend.
    explicit WaitBench(std::vector<FakeHelper::Script> scripts) : helper(std::move(scripts)) {
        ct::i18n::set_language("en");
        session = ct::test::approval_session(helper.endpoint(), ct::test::frozen_clock(start));
        auto built = build_tool_router(session);
        EXPECT_TRUE(built.ok());
        handler = std::move(*built);
    }
    ~WaitBench() {
        lock_session(*session);
        helper.stop();
    }

    // Name and arguments are taken by value so that the coroutine's frame owns them: waits_at_once
    // starts it with a temporary name that is gone before the context runs.
    asio::awaitable<ToolOutcome> calling(std::string name, std::string arguments, steady_clock::duration budget) {
        auto context = std::make_shared<ToolCallContext>();
        context->tool = std::move(name);
        context->arguments = JsonBox(parsed(arguments));
        // The session's clock stays at start, so the time left is exactly the budget: 20500ms here
        // becomes max_wait_ms 20500 when no other limit is lower.
        context->deadline = start + budget;
        // Kept as the tool-call frame keeps it, also for a call that ends pending.
        co_return co_await run_keeping_pending(handler, context);
    }
    std::string call(std::string name, std::string arguments, steady_clock::duration budget = 50s) {
        return wait_approval_shown(run_on(io, calling(std::move(name), std::move(arguments), budget)));
    }
    std::string wait(const std::string& arguments, steady_clock::duration budget = 50s) {
        return call("credential_wait_approval", arguments, budget);
    }
    // Remembers a call under `id` as a tool call that ended pending would leave it.
    void remember(const std::string& id, const std::string& tool, std::string_view arguments, std::string_view params) {
        PendingToolCall call;
        call.answer = JsonBox(parsed(R"({"status":"approval_pending","approval_id":")" + id + "\"}"));
        call.tool = tool;
        call.arguments = JsonBox(parsed(arguments));
        // Calls remembered here stand for a helper request "get"; their params are what decides
        // whether a re-run may use the approved result.
        call.op = "get";
        call.params = JsonBox(parsed(params));
        // Five minutes past the session's wall clock, so the entry is still live when a test waits
        // for it.
        call.expires_at = kNowWaitApproval + 300;
        ASSERT_TRUE(handler->pending->insert(id, std::move(call)));
    }
    void set_client_budget(std::chrono::seconds budget) {
        std::lock_guard lock(session->shared->client_budget_mutex);
        session->shared->client_budget = budget;
    }
    void set_wait_tool_max(std::chrono::seconds most) {
        std::lock_guard lock(session->shared->budgets_mutex);
        session->shared->budgets.wait_tool_max = most;
    }
    // The requests of connection k as "op params", without the hand-shake.
    std::vector<std::string> requests(std::size_t k) {
        std::vector<std::string> out;
        for (const std::string& line : helper.lines(k)) {
            const json request = json::parse(line);
            // A line without an op, and the ops auth and remote.status, count as hand-shake and
            // are dropped. Params are dumped with sorted keys, so equal requests give equal texts.
            if (request.contains("op") && request["op"] != "auth" && request["op"] != "remote.status")
                out.push_back(request["op"].get<std::string>() + " " + request["params"].dump());
        }
        return out;
    }

    const steady_clock::time_point start = steady_clock::now();
    // Declared before the session and the handler, so it is destroyed after them and anything they
    // hold on it goes while it still exists.
    asio::io_context io;
    FakeHelper helper;
    std::shared_ptr<Session> session;
    std::shared_ptr<McpHandler> handler;
};

TEST(WaitApproval, ArgumentsOutsideTheirBoundsFailBeforeAnyHelperTraffic) {
    const json pending = {{"status", "approval_pending"}, {"approval_id", "a"}};
    // One script for each valid case further down. The refused calls must not use one up, or case
    // k would no longer be answered on connection k.
    WaitBench bench({answers_once(pending), answers_once(pending), answers_once(pending), answers_once(pending),
                     answers_once(pending)});
    // 4 and 601 lie just outside the range, and an empty id counts as a missing one.
    const std::string refused = "rpc -32602 approval_id is required and max_wait_s must be an integer from 5 to 600";
    EXPECT_EQ(bench.wait(R"({"approval_id":"a","max_wait_s":4})"), refused);
    EXPECT_EQ(bench.wait(R"({"approval_id":"a","max_wait_s":601})"), refused);
    EXPECT_EQ(bench.wait(R"({"approval_id":""})"), refused);
    // The router was built while English was set, so this shows that the message language is
    // chosen when the call is made.
    ct::i18n::set_language("zh");
    EXPECT_EQ(bench.wait(R"({"approval_id":"a","max_wait_s":601})"),
              "rpc -32602 approval_id 必填，max_wait_s 必须是 5 到 600 之间的整数");
    ct::i18n::set_language("en");
    EXPECT_EQ(bench.helper.connections(), 0u);

    // The wait lasts the least of the wait tool's maximum, max_wait_s (600 when none), the
    // client's budget and the time the call has left.
    struct Case {
        std::string arguments;
        std::chrono::seconds client_budget, wait_tool_max;
        steady_clock::duration call_left;
        std::uint64_t waited_ms;
    };
    // In the first case max_wait_s is least: min(600, 5, 50, 50) is 5 s. In the last the time left
    // wins: min(600, 60, 50, 20.5) gives 20500 ms. A null max_wait_s counts as none, so the third
    // starts from 600 and ends at the client's 50 s. The fourth is held by the wait tool's maximum
    // of 120 s.
    const std::vector<Case> cases = {
        {R"({"approval_id":"a","max_wait_s":5})", 50s, 600s, 50s, 5000},
        {R"({"approval_id":"a","max_wait_s":600})", 1000s, 600s, 1000s, 600000},
        {R"({"approval_id":"a","max_wait_s":null})", 50s, 600s, 50s, 50000},
        {R"({"approval_id":"a"})", 1000s, 120s, 1000s, 120000},
        {R"({"approval_id":"a","max_wait_s":60})", 50s, 600s, 20500ms, 20500},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        bench.set_client_budget(c.client_budget);
        bench.set_wait_tool_max(c.wait_tool_max);
        const std::string answer = bench.wait(c.arguments, c.call_left);
        // The answer's keys come in alphabetical order, so a check of its beginning and one of its
        // end cover the frame without pinning the full next_steps text.
        EXPECT_TRUE(answer.starts_with(R"({"approval_id":"a","next_steps":"The user has not decided;)")) << answer;
        EXPECT_NE(answer.find(R"("status":"approval_pending","wait_tool":"credential_wait_approval"})"), std::string::npos);
        // The session stays locked, so each wait opens a connection of its own and case k is found
        // on connection k.
        const auto sent = bench.requests(k);
        ASSERT_EQ(sent.size(), 1u) << c.arguments;
        const json params = json::parse(sent[0].substr(sent[0].find(' ') + 1));
        EXPECT_EQ(sent[0].substr(0, sent[0].find(' ')), "remote.wait");
        EXPECT_EQ(params["approval_id"], "a");
        EXPECT_EQ(params["max_wait_ms"], c.waited_ms) << c.arguments;
    }
}

TEST(WaitApproval, AnApprovalThatEndedOtherwiseDiscardsTheRememberedCall) {
    struct Case {
        std::string status;
        bool kept;
    };
    // A status that leaves the approval open keeps the call for a later wait; one that ends it
    // removes the call, since no later wait could complete it.
    const std::vector<Case> cases = {
        {"approval_pending", true},  {"still_pending", true},     {"approval_denied", false},
        {"approval_expired", false}, {"approval_cancelled", false}, {"already_consumed", false},
    };
    // A helper failure says nothing about the approval, so the remembered call must outlive it.
    // This script stands first because the failing wait is made first.
    std::vector<FakeHelper::Script> scripts = {fails_once("Remote helper unavailable")};
    // Each reply carries a result that has no place beside its status, to show that it is left out
    // of the answer. The status doubles as the id, which gives each case its own entry in the
    // store.
    for (const Case& c : cases)
        scripts.push_back(answers_once({{"status", c.status}, {"approval_id", c.status}, {"result", "hidden"}}));
    WaitBench bench(std::move(scripts));
    bench.remember("failed", "credential_get", "{}", "{}");
    EXPECT_EQ(bench.wait(R"({"approval_id":"failed"})"), "rpc -32603 Remote helper unavailable");
    EXPECT_TRUE(bench.handler->pending->contains("failed"));
    for (const Case& c : cases) {
        bench.remember(c.status, "credential_get", "{}", "{}");
        const std::string answer = bench.wait(R"({"approval_id":")" + c.status + "\"}");
        const json wait_approval_shown = json::parse(answer);
        EXPECT_EQ(wait_approval_shown["status"], c.status);
        EXPECT_TRUE(wait_approval_shown["next_steps"].is_string());
        EXPECT_FALSE(wait_approval_shown.contains("result")) << answer;
        // wait_tool invites another wait, so it appears exactly when the call is kept.
        EXPECT_EQ(wait_approval_shown.contains("wait_tool"), c.kept) << answer;
        EXPECT_EQ(bench.handler->pending->contains(c.status), c.kept) << c.status;
    }
}

// Runs the waits at once on the bench's context and gives their answers in order.
std::vector<std::string> waits_at_once(WaitBench& bench, const std::vector<std::string>& arguments) {
    // co_spawn only queues the waits: they advance, interleaved, while this thread runs the
    // context below.
    std::vector<std::future<ToolOutcome>> running;
    for (const std::string& given : arguments)
        running.push_back(asio::co_spawn(bench.io, bench.calling("credential_wait_approval", given, 50s), asio::use_future));
    std::vector<std::string> answers;
    for (auto& future : running) {
        // Blocking on the future would stop the only thread that runs the context, so the loop
        // merely polls it and waits at most 20 ms for the next handler.
        while (future.wait_for(0s) != std::future_status::ready) {
            // A context that runs out of work stops, and a stopped one runs nothing until it is
            // restarted.
            if (bench.io.stopped())
                bench.io.restart();
            bench.io.run_one_for(20ms);
        }
        answers.push_back(wait_approval_shown(future.get()));
    }
    return answers;
}

TEST(WaitApproval, AnApprovedRememberedCallRunsAgainOnceAnsweredByTheApprovedResult) {
    ct::test::ScriptedAnswers answers;
    const json credential = {{"type", "api"}, {"name", "x"}, {"value", "sk-approved"}};
    // The two credentials differ so that a result shows its source: sk-approved comes from an
    // approval, sk-fresh from a second get sent to the helper.
    answers.by_op["get"] = {
        json{{"result", {{"status", "approval_pending"}, {"approval_id", "ap1"}, {"expires_at", kNowWaitApproval + 300}, {"relay", "offline"}}}},
        json{{"result", {{"type", "api"}, {"name", "x"}, {"value", "sk-fresh"}}}}};
    // Four waits are answered in this order: two for ap1, then ap2 and ap3.
    answers.by_op["remote.wait"] = {json{{"result", ok_answer("ap1", credential)}}, json{{"result", ok_answer("ap1", credential)}},
                                    json{{"result", ok_answer("ap2", credential)}}, json{{"result", ok_answer("ap3", credential)}}};
    WaitBench bench({ct::test::ready_then_answer(answers)});
    const std::string get_args = R"({"type":"api","name":"x","purpose":"deploy the site"})";
    const std::string pending = bench.call("credential_get", get_args);
    EXPECT_NE(pending.find(R"("approval_id":"ap1")"), std::string::npos) << pending;
    ASSERT_TRUE(bench.handler->pending->contains("ap1"));

    // Both waits receive "ok"; the one that takes the call out of the store runs it again.
    const auto both = waits_at_once(bench, {R"({"approval_id":"ap1"})", R"({"approval_id":"ap1"})"});
    const std::string credential_text = "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk-approved\"\n}";
    const std::string consumed_prefix = R"({"approval_id":"ap1","next_steps":"The original tool context was cleared;)";
    ASSERT_EQ(both.size(), 2u);
    // Which wait takes the call is not fixed, so either order passes, but one and only one may
    // return the credential.
    EXPECT_TRUE((both[0] == credential_text && both[1].starts_with(consumed_prefix)) ||
                (both[1] == credential_text && both[0].starts_with(consumed_prefix)))
        << both[0] << "\n" << both[1];
    // The credential text puts a line break after the value, while a compact JSON result would
    // close its object there, so this ending betrays a result inside the consumed answer.
    EXPECT_EQ(std::string(both[0] + both[1]).find("sk-approved\"}"), std::string::npos);  // no result beside consumed
    EXPECT_FALSE(bench.handler->pending->contains("ap1"));

    // A remembered request whose params differ in one value is sent to the helper.
    bench.remember("ap2", "credential_get", get_args, R"({"name":"x","purpose":"deploy the site","type":"other"})");
    // The re-run asks for type "api" but the approved request had "other", so the approved result
    // is not used and the second scripted get answers.
    EXPECT_EQ(bench.wait(R"({"approval_id":"ap2"})"), "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk-fresh\"\n}");
    // A remembered tool the router no longer serves.
    bench.remember("ap3", "credential_gone", "{}", "{}");
    EXPECT_EQ(bench.wait(R"({"approval_id":"ap3"})"), "rpc -32602 tool not found");

    // Two gets reached the helper, the first call and the re-run of ap2. The re-run of ap1 took
    // the approved result and sent none.
    std::vector<std::string> gets;
    for (const std::string& request : bench.requests(0))
        if (request.starts_with("get "))
            gets.push_back(json::parse(request.substr(4))["type"].get<std::string>());
    EXPECT_EQ(gets, (std::vector<std::string>{"api", "api"}));
}

TEST(WaitApproval, WithoutARememberedCallTheContinuationOrTheHttpShapeFinishesTheResult) {
    const json token = {{"access_token", "t0ken"}};
    const json imap_frontend = {{"tool", "credential_imap_test"}, {"op", "accessToken"}, {"options", {{"host", "imap.example.com"}}}};
    // The check itself runs: here against a port of this machine where nothing listens.
    json imap_with_user = {{"tool", "credential_imap_test"}, {"op", "accessToken"},
                           {"options", {{"host", "127.0.0.1"}, {"port", 1}, {"username", "u@x"}}}};
    const auto with_frontend = [](json answer, json frontend) {
        answer["frontend"] = std::move(frontend);
        return answer;
    };
    struct Case {
        json answer;
        std::string wait_approval_shown;
    };
    const std::string consumed =
        R"({"approval_id":"c","next_steps":"The original tool context was cleared; its result cannot be safely restored. Do not repeat the original request.","reason":"continuation_unavailable","status":"already_consumed"})";
    // A frontend names the tool call to finish, as an object or as a [tool, op] pair. One that
    // cannot be continued, such as an object with an extra note, ends as consumed, and it does so
    // even when the result has the HTTP shape. Without a frontend only that shape is returned:
    // status 200 passes, while -1, the floating 200.0, a lone value or no result at all does not.
    const std::vector<Case> cases = {
        {with_frontend(ok_answer("c", token), imap_frontend), consumed},
        {with_frontend(ok_answer("c", token), imap_with_user),
         "ERROR Connection to 127.0.0.1 failed: Connection refused (os error 111)"},
        {with_frontend(ok_answer("c", {{"value", "sk"}}), json::array({"credential_get", "get"})),
         "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk\"\n}"},
        {with_frontend(ok_answer("c", {{"value", "sk"}}), {{"tool", "credential_get"}, {"op", "get"}, {"note", "x"}}), consumed},
        {with_frontend(ok_answer("c", {{"status", 200}, {"body", "hi"}}), {{"tool", "credential_list"}, {"op", "list"}}), consumed},
        {ok_answer("c", {{"status", 200}, {"body", "hi"}}),
         R"({"approval_id":"c","next_steps":"The request executed and its result is returned. Do not repeat the same request.","result":{"body":"hi","status":200},"status":"ok"})"},
        {ok_answer("c", {{"status", -1}, {"body", "hi"}}), consumed},
        {ok_answer("c", {{"status", 200.0}, {"body", "hi"}}), consumed},
        {ok_answer("c", {{"value", "sk"}}), consumed},
        {{{"status", "ok"}, {"approval_id", "c"}}, consumed},
    };
    std::vector<FakeHelper::Script> scripts;
    for (const Case& c : cases)
        scripts.push_back(answers_once(c.answer));
    WaitBench bench(std::move(scripts));
    for (const Case& c : cases)
        EXPECT_EQ(bench.wait(R"({"approval_id":"c"})"), c.wait_approval_shown) << c.answer.dump();
}

TEST(WaitApproval, AnExportFinishedWhileLockedKeepsRunFilesUntilTheApprovalExpires) {
    ct::test::TempDir home("ct-home");
    const char* old_home = std::getenv("HOME");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    remove_private_run_files();
    json answer = ok_answer("e", {{"type", "api"}, {"name", "x"}, {"value", "v4lue"}});
    // One second after the session's wall clock; the run of 1300 ms below passes it with 300 ms to
    // spare.
    answer["expires_at"] = kNowWaitApproval + 1;
    answer["frontend"] = json::array({"credential_export_file", "get"});
    WaitBench bench({answers_once(answer)});
    const std::string written = bench.wait(R"({"approval_id":"e"})");
    const std::string label = "Written to a private file (content not returned to me):\n";
    ASSERT_TRUE(written.starts_with(label)) << written;
    EXPECT_EQ(written.find("v4lue"), std::string::npos);
    const std::filesystem::path path = json::parse(written.substr(label.size()))["path"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(path));
    // The session was never unlocked, so the permission comes from this approval alone.
    EXPECT_TRUE(private_run_files_allowed());
    // The approval's expiry (one second on) takes the permission back and the file with it.
    ct::test::run_for(bench.io, 1300ms);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(private_run_files_allowed());
    ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace ct::mcp
