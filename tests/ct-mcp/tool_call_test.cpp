// The tools/call frame over a real MCP connection against the scripted helper: the argument
// checks made before any helper traffic, progress notifications while a call waits, and the
// answer to a client that cancels, with the call's pending approval kept or not.
#include "ct-mcp/tool_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/pending_calls.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/server.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "mcp_pair.hpp"
#include "session_support.hpp"
#include "support/process.hpp"

namespace ct::test {
namespace {

using namespace std::chrono_literals;
using NJson = nlohmann::json;

// Sent by the Frame constructor before a test sends anything; it takes id 0, so the calls in the
// tests use other ids.
const std::string kStart =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0.0"}}})";
// The test clock's wall base in whole seconds, so an `expires_at` of kNow + 300 lies 300 s past
// that base.
const std::int64_t kNow = kWallBaseMillis / 1000;

// What the scripted helper does: a one-shot `remote.status` gets `approval`; on the session
// connection, once `gets_together` gets have come in it waits `hold` and answers each with
// `get_answer`; every other request stays unanswered.
struct HelperPlan {
    // Left empty, `remote.status` is still answered, with an empty `approval` object that changes
    // no budget.
    NJson approval = NJson::object();
    std::size_t gets_together = 1;
    std::chrono::milliseconds hold{0};
    NJson get_answer = NJson::object();
};

// The plan is captured by value, so the script stays valid after a temporary HelperPlan is gone,
// and one script can be copied to several connections.
FakeHelper::Script plan_script(const HelperPlan& plan) {
    return [plan](FakeConnection& c) {
        const auto first = c.read_line();
        if (!first)
            return;
        const auto hello = NJson::parse(*first);
        // The first line tells the two kinds of connection apart: `auth` opens the session
        // connection, and another op makes it a one-shot that gets at most one reply.
        if (hello.value("op", "") != "auth") {
            if (hello.value("op", "") == "remote.status")
                c.write(reply_line(hello, NJson{{"result", {{"approval", plan.approval}}}}));
            c.until_closed();
            return;
        }
        c.write(kReady);
        // Local to the connection, so gets on different connections never count towards the same
        // group.
        std::vector<NJson> gets;
        while (auto line = c.read_line()) {
            const auto request = NJson::parse(*line);
            const std::string op = request.value("op", "");
            if (op == "remote.status") {
                c.write(reply_line(request, NJson{{"result", {{"approval", plan.approval}}}}));
            } else if (op == "get") {
                // A get is parked until its group is full. With gets_together = 2 the first get
                // waits unanswered; the second starts the hold, after which both are answered in
                // order of arrival. The sleep blocks this loop too, so no further line is read
                // during the hold.
                gets.push_back(request);
                if (gets.size() == plan.gets_together) {
                    std::this_thread::sleep_for(plan.hold);
                    for (const NJson& get : gets)
                        c.write(reply_line(get, plan.get_answer));
                    // Starts the next group. Without it the size would grow past gets_together and
                    // no later get would be answered.
                    gets.clear();
                }
            }
        }
    };
}

// A served worker handler over the scripted helper (one script per connection).
struct Frame {
    explicit Frame(const HelperPlan& plan, ct::mcp::RuntimeBudgets budgets = {}, const std::string& language = "en")
        : Frame(std::vector<FakeHelper::Script>(4, plan_script(plan)), std::move(budgets), language) {}
    // Takes a script for each connection, in the order the connections are made, for tests where
    // the one-shot and the session connection must behave differently.
    Frame(std::vector<FakeHelper::Script> scripts, ct::mcp::RuntimeBudgets budgets, const std::string& language)
        : helper(std::move(scripts)) {
        // The language is not restored by the destructor; each Frame sets its own, so a "zh" test
        // does not leak into the next Frame.
        ct::i18n::set_language(language);
        session = approval_session(helper.endpoint(), clock.clock(), std::move(budgets));
        handler = *ct::mcp::build_tool_router(session);
        pair = std::make_unique<McpPair>(std::make_shared<ct::mcp::McpServer>(handler));
        // The answer to the handshake is consumed here, so the first `next()` in a test sees
        // traffic of the test's own calls.
        pair->request(kStart);
    }
    ~Frame() {
        // The session is locked on the server's side while the pair still runs; only then is the
        // pair torn down, and the helper stops last, when nothing served here can still be talking
        // to it.
        pair->on_server([this] { ct::mcp::lock_session(*session); });
        pair.reset();
        helper.stop();
    }
    // The ops the helper received on every connection so far.
    std::vector<std::string> ops() {
        // Ordered by connection, then by line within it, not by arrival across connections. The
        // session connection opens after the one-shot, so `back()` gives the session's latest op
        // in the tests below.
        std::vector<std::string> out;
        for (std::size_t k = 0; k < helper.connections(); ++k)
            for (const std::string& line : helper.lines(k))
                out.push_back(NJson::parse(line).value("op", "?"));
        return out;
    }

    // The clock and helper come before the session because its construction uses both; destruction
    // runs in reverse, so they also outlive it.
    TestClock clock;
    FakeHelper helper;
    std::shared_ptr<ct::mcp::Session> session;
    std::shared_ptr<ct::mcp::McpHandler> handler;
    std::unique_ptr<McpPair> pair;
};

// `id`, `arguments` and `meta` are spliced in as raw JSON: id `1` becomes a number, while
// `"\"c\""` becomes the string "c". `name` gets its quotes here, and an empty `meta` leaves
// `_meta` out altogether.
std::string tool_call(const std::string& id, const std::string& name, const std::string& arguments,
                      const std::string& meta = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + arguments + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}";
}

const std::string kGetArgs = R"({"type":"api","name":"o","purpose":"tidy up"})";

// Rendered from a status alone, without an approval_id, so comparing an answer with it also shows
// that the answer does not carry the id.
std::string pending_result_text() {
    const Json rendered = ct::mcp::render_approval_status(Json::object({{"status", "approval_pending"}}));
    return ct::base::json::to_std(rendered["content"][0]["text"].get<ct::base::json::String>());
}

std::string text_of(const Json& answer) {
    return ct::base::json::to_std(answer["result"]["content"][0]["text"].get<ct::base::json::String>());
}

TEST(ToolCallFrame, ArgumentsAreCheckedBeforeAnyHelperTraffic) {
    for (const std::string language : {"en", "zh"}) {
        Frame frame(HelperPlan{.get_answer = NJson{{"result", {{"value", "sk"}}}}}, {}, language);
        const std::string id_text = language == "en" ? std::string(ct::mcp::kApprovalIdInvalidEn)
                                                     : std::string(ct::mcp::kApprovalIdInvalidZh);
        // The whole error object is compared, so an extra member such as `data` would fail the
        // test as well. -32602 is JSON-RPC's code for invalid params.
        const auto refused = [](const std::string& message) {
            Json error = Json::object();
            error["code"] = -32602;
            error["message"] = message;
            return error;
        };
        const std::vector<std::pair<std::string, std::string>> cases = {
            {tool_call("1", "credential_wait_approval", "{}"), "missing field `approval_id`"},
            {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"credential_wait_approval"}})",
             "missing field `approval_id`"},
            {tool_call("1", "credential_get", R"({"type":"api","name":"o","purpose":"p","approval_id":""})"), id_text},
            {tool_call("1", "credential_get", R"({"type":"api","name":"o","purpose":"p","approval_id":" \t\u3000"})"),
             id_text},
            {tool_call("1", "credential_get", R"({"type":"api","name":"o","purpose":"p","approval_id":5})"), id_text},
            {tool_call("1", "credential_get", R"({"type":"api","name":"o","purpose":"p","approval_id":null})"), id_text},
        };
        for (const auto& [line, message] : cases)
            EXPECT_EQ(frame.pair->request(line)["error"], refused(message)) << language << " " << line;
        // The handshake and six refused calls have opened no connection, so the session connects
        // only when a tool needs the helper.
        EXPECT_EQ(frame.helper.connections(), 0u);

        // A tool outside the retry tools leaves approval_id to the tool; a non-empty id passes.
        const Json other = frame.pair->request(tool_call("2", "credential_lock", R"({"approval_id":""})"));
        EXPECT_FALSE(other.contains("error")) << compact(other);
        const Json passed = frame.pair->request(
            tool_call("3", "credential_get", R"({"type":"api","name":"o","purpose":"tidy up","approval_id":"a-1"})"));
        EXPECT_TRUE(text_of(passed).ends_with("\"value\": \"sk\"\n}")) << text_of(passed);
        // The counterpart of the zero above: the same counter moves once a call passes the checks.
        EXPECT_NE(frame.helper.connections(), 0u);
    }
}

// The notifications and the answers of the calls `ids`, in the order they came.
std::vector<Json> until_answered(McpPair& pair, std::vector<int> ids) {
    std::vector<Json> seen;
    while (!ids.empty()) {
        Json message = pair.next();
        // Something other than an object ends the loop early, so the caller's size check fails
        // instead of the test waiting on.
        if (!message.is_object())
            break;
        // Notifications carry no id and are just collected. Ids are read as int, so calls with
        // string ids cannot be awaited here.
        if (message.contains("id"))
            std::erase(ids, message["id"].get<int>());
        seen.push_back(std::move(message));
    }
    return seen;
}

TEST(ToolCallFrame, ProgressIsNotifiedEachIntervalWhileACallWithATokenWaits) {
    ct::mcp::RuntimeBudgets budgets;
    budgets.progress_interval = 1s;
    // Both gets are held together for 2.5 s, so ticks fall at 1 s and 2 s and the next, at 3 s,
    // comes too late. Two notes plus two answers make four messages; were the call without a token
    // notified too, there would be more.
    Frame frame(HelperPlan{.gets_together = 2, .hold = 2500ms, .get_answer = NJson{{"result", {{"value", "sk"}}}}},
                budgets);
    frame.pair->send(tool_call("1", "credential_get", kGetArgs, R"({"progressToken":7})"));
    frame.pair->send(tool_call("2", "credential_get", kGetArgs));
    const std::vector<Json> seen = until_answered(*frame.pair, {1, 2});
    ASSERT_EQ(seen.size(), 4u);
    for (int k : {0, 1}) {
        const Json& note = seen[k];
        EXPECT_EQ(note["method"], "notifications/progress");
        const Json& params = note["params"];
        // Token, progress and message, and no `total`, since the length of the wait is unknown.
        EXPECT_EQ(params.size(), 3u) << compact(params);
        EXPECT_EQ(params["progressToken"], 7);
        const double progress = params["progress"].get<double>();
        // Never early, and up to half a second late: the second note must report from 2.0 to below
        // 2.5 s, while its message gives whole seconds.
        EXPECT_GE(progress, k + 1.0);
        EXPECT_LT(progress, k + 1.5);
        EXPECT_EQ(params["message"], "Waiting for Corsanth approval (" + std::to_string(k + 1) + " s elapsed)");
    }
    // The two answers may come in either order, so only their text is checked.
    for (int k : {2, 3})
        EXPECT_TRUE(text_of(seen[k]).starts_with("Credential:")) << compact(seen[k]);
}

TEST(ToolCallFrame, ALowerIntervalFromTheBudgetRefreshCountsFromTheStart) {
    ct::mcp::RuntimeBudgets budgets;
    budgets.progress_interval = 3s;
    // The call starts with a 3 s interval and `remote.status` lowers it to 1 s. The get is held
    // for 1.3 s, so one note fits, at 1 s from the start; with the old interval there would be
    // none.
    Frame frame(HelperPlan{.approval = {{"progress_interval_s", 1}},
                           .hold = 1300ms,
                           .get_answer = NJson{{"result", {{"value", "sk"}}}}},
                budgets, "zh");
    frame.pair->send(tool_call("1", "credential_get", kGetArgs, R"({"progressToken":"t-1"})"));
    const std::vector<Json> seen = until_answered(*frame.pair, {1});
    ASSERT_EQ(seen.size(), 2u);
    const Json& params = seen[0]["params"];
    EXPECT_EQ(params["progressToken"], "t-1");
    EXPECT_GE(params["progress"].get<double>(), 1.0);
    EXPECT_LT(params["progress"].get<double>(), 1.5);
    EXPECT_EQ(params["message"], "等待 Corsanth 审批（已等待 1 秒）");
    // The refreshed interval stays in the session after the call has ended.
    EXPECT_EQ(ct::mcp::progress_interval(*frame.session), 1s);
}

TEST(ToolCallFrame, ACancelledCallIsAnsweredPendingAtOnceAndKeepsAPendingAnswer) {
    const NJson pending = {{"status", "approval_pending"}, {"approval_id", "A"}, {"expires_at", kNow + 300}};
    struct Case {
        std::string name;
        NJson get_answer;       // none: the helper never answers
        bool kept;
    };
    for (const Case& c : {Case{"answered pending", NJson{{"result", pending}}, true}, Case{"unanswered", NJson::object(), false}}) {
        Frame frame(HelperPlan{.get_answer = c.get_answer});
        frame.pair->send(tool_call("\"c\"", "credential_get", kGetArgs));
        // Answered pending, the call waits for the approval in the call; unanswered, for the get.
        const std::string waited_on = c.kept ? "remote.wait" : "get";
        // Cancelling waits until the call has reached the intended stage. The plan has no branch
        // for `remote.wait`, so that request stays open and the call cannot finish by itself.
        ASSERT_TRUE(eventually([&] { return !frame.ops().empty() && frame.ops().back() == waited_on; }, 10s)) << c.name;
        const auto sent = frame.ops();
        frame.pair->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c","reason":"gone"}})");
        const Json answer = frame.pair->next();
        EXPECT_EQ(answer["id"], "c");
        EXPECT_EQ(answer["result"]["isError"], false);
        EXPECT_EQ(text_of(answer), pending_result_text()) << c.name;
        EXPECT_TRUE(text_of(answer).starts_with(R"({"next_steps":"The user has not decided; )")) << text_of(answer);
        EXPECT_TRUE(text_of(answer).ends_with(R"(","status":"approval_pending","wait_tool":"credential_wait_approval"})"));
        // "A" is known only once the get was answered, so the cancelled call leaves an entry to
        // resume in that case and none in the other.
        EXPECT_EQ(frame.handler->pending->contains("A"), c.kept) << c.name;
        EXPECT_EQ(frame.handler->pending->size(), c.kept ? 1u : 0u);
        // The abandoned body sends nothing more.
        EXPECT_TRUE(frame.pair->quiet_for(200ms));
        EXPECT_EQ(frame.ops(), sent) << c.name;
    }
}

TEST(ToolCallFrame, ACallWaitingForTheOwnersConfirmationIsAnsweredAtOnceAndItsLateYesIsDropped) {
    // The type exists and is empty, so the tool asks the owner before deleting it.
    HelperPlan plan;
    // `deleteType` would succeed if it were sent, so its absence from the ops at the end is due to
    // the dropped call, not to a helper that refuses it.
    const FakeHelper::Script session_side = [](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(kReady);
        while (auto line = c.read_line()) {
            const auto request = NJson::parse(*line);
            if (request["op"] == "listTypes")
                c.write(reply_line(request, NJson{{"result", NJson::array({{{"name", "api"}, {"count", 0}}})}}));
            else if (request["op"] == "deleteType")
                c.write(reply_line(request, NJson{{"result", true}}));
        }
    };
    Frame frame({plan_script(plan), session_side}, {}, "en");
    // Declared after the frame, so it is destroyed first: if an ASSERT returns early, the broken
    // promise makes the future ready, and the blocked dialog is let go before the frame is torn
    // down.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The flags and the future are captured by value as shared state, so the callback does not
    // depend on the test's locals while it blocks.
    frame.handler->confirm = [shown, answered, released](std::string_view, std::string_view) {
        *shown = true;
        released.wait();
        *answered = true;
        return true;
    };
    frame.pair->send(tool_call("9", "credential_delete_type", R"({"name":"api","purpose":"tidy up"})"));
    ASSERT_TRUE(eventually([&] { return shown->load(); }, 10s));
    frame.pair->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})");
    const Json answer = frame.pair->next();
    EXPECT_EQ(answer["id"], 9);
    EXPECT_EQ(text_of(answer), pending_result_text());
    // The answer arrived while the dialog was still open, so cancelling did not wait for the
    // owner.
    EXPECT_FALSE(answered->load());

    release.set_value();
    ASSERT_TRUE(eventually([&] { return answered->load(); }, 5s));
    EXPECT_TRUE(frame.pair->quiet_for(300ms));
    // The first op is from the one-shot connection, the other two from the session. The late yes
    // returned true, yet no `deleteType` followed.
    EXPECT_EQ(frame.ops(), (std::vector<std::string>{"remote.status", "auth", "listTypes"}));
}

}  // namespace
}  // namespace ct::test
