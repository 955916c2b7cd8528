// The approval-aware requests of tool bodies against a scripted helper: the approval keys of
// gated operations, the send bounds, grants on demand, pending answers and in-call waits,
// typed results, replays and the helper's approval budgets.
#include "ct-mcp/helper_requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ct::test::approval_session;
using ct::test::compact;
using ct::test::FakeConnection;
using ct::test::FakeHelper;
using ct::test::kReady;
using ct::test::outcome_text;
using ct::test::parsed;
using ct::test::ready_then_answer;
using ct::test::run_on;
using ct::test::ScriptedAnswers;
using nlohmann::json;
using std::chrono::steady_clock;


// Runs one request_with_approval as a coroutine that run_on can drive. The session, op and params
// come in by value, and the parsed value, purpose and hint are named locals, so they stay in the
// coroutine frame until the answer is there. call is a plain pointer: the caller's ToolCallContext
// has to outlive the run, and null means the request has no tool call behind it.
asio::awaitable<Outcome> request(std::shared_ptr<Session> session, std::string op, std::string params,
                                 ToolCallContext* call = nullptr) {
    const Json value = parsed(params);
    const std::string purpose = "read key";
    const std::optional<ct::ipc::CredentialHint> hint;
    co_return co_await request_with_approval(session, op, value, purpose, hint, call);
}

// Builds the agent object expected in the params of gated operations. The pid is that of this
// process's parent. The runtime is pasted in as raw JSON, so a name has to bring its own quotes
// while the default gives a bare null.
std::string agent_json(std::string_view runtime = "null") {
    return R"({"pid":)" + std::to_string(::getppid()) + R"(,"runtime":)" + std::string(runtime) + "}";
}

using ct::test::answers;
using ct::test::failure;
using ct::test::result;

TEST(HelperRequests, GatedOperationsCarryTheApprovalKeysOthersGoOutUnchanged) {
    asio::io_context io;
    // A status of ok with a result is an envelope, and the caller gets just the inner {"v":1}. The
    // list answer has no status and comes back whole.
    const json ok = result({{"status", "ok"}, {"result", {{"v", 1}}}});
    FakeHelper helper({ready_then_answer(answers({{"get", {ok, ok}}, {"list", {result({{"rows", 0}})}}}))});
    const auto t0 = steady_clock::now();
    // The session's clock stands still at t0, so the time left to a deadline is an exact number:
    // t0 + 20s gives 20000 ms however slowly the test runs.
    auto session = approval_session(helper.endpoint(), ct::test::frozen_clock(t0));

    // The same context goes with a get and a list, which shows that the op decides about the
    // approval keys and not the name of the tool.
    ToolCallContext list_call{"credential_list", JsonBox(parsed(R"({"purpose":"p"})")), std::nullopt};
    // The wait_in_call_ms of 1 in the tool's params does not survive: the request goes out with
    // the session's own 50000.
    EXPECT_EQ(outcome_text(run_on(io, request(session, "get", R"({"name":"k","wait_in_call_ms":1})", &list_call))),
              R"({"v":1})");
    EXPECT_EQ(outcome_text(run_on(io, request(session, "list", R"({"name":"k"})", &list_call))), R"({"rows":0})");
    // An approval_id argument is copied, and the call's continuation goes along; 20 s before the
    // call deadline the call budget is 20 s.
    record_client_info(*session, parsed(R"({"name":"Claude Code","version":"2"})"), nullptr);
    ToolCallContext retry_call{"credential_get", JsonBox(parsed(R"({"approval_id":"A7"})")), t0 + 20s};
    EXPECT_EQ(outcome_text(run_on(io, request(session, "get", R"({"name":"k"})", &retry_call))), R"({"v":1})");

    const auto lines = helper.lines(0);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], R"({"id":1,"op":"remote.status","params":{}})");
    EXPECT_EQ(lines[2], R"({"id":2,"op":"get","params":{"agent":)" + agent_json() +
                            R"(,"name":"k","runtime_budget_s":60,"wait_in_call_ms":50000}})");
    EXPECT_EQ(lines[3], R"({"id":3,"op":"list","params":{"name":"k"}})");
    // With the client recorded, runtime carries its name and runtime_budget_s is 190 instead of
    // 60, while the wait is cut to the 20 s left. approval_id comes from the call's arguments; the
    // request's own params hold just the name.
    EXPECT_EQ(lines[4], R"({"id":4,"op":"get","params":{"agent":)" + agent_json(R"("Claude Code")") +
                            R"(,"approval_id":"A7","frontend":{"op":"get","options":{},"tool":"credential_get"},"name":"k",)"
                            R"("runtime_budget_s":190,"wait_in_call_ms":20000}})");
    lock_session(*session);
    helper.stop();
}

// Two calls produce three gets. The first get has no budget left, receives no usable reply and
// ends after the 2 s allowance. The second call's get is told to obtain a grant and obtains it,
// but its resend finds the scripted get answers used up, so it times out after the 300 ms of the
// call alone.
TEST(HelperRequests, TheFirstSendWaitsTwoSecondsBeyondTheCallBudgetAResendAfterAGrantDoesNot) {
    asio::io_context io;
    FakeHelper helper({ready_then_answer(answers({{"get", {json::object(), failure("[GRANT_REQUIRED] api/openai")}},
                                                  {"grant", {result({{"granted", true}})}}}))});
    // Deadlines are measured on the frozen session clock, elapsed time below on the real one.
    // Mixing them up would make the time bounds meaningless.
    const auto t0 = steady_clock::now();
    auto session = approval_session(helper.endpoint(), ct::test::frozen_clock(t0));

    // Unlocked first: with the deadline passed the hand-shake would have no time either.
    auto unlocking = [&]() -> asio::awaitable<ct::base::Status> {
        const std::string purpose = "read key";
        const std::optional<ct::ipc::CredentialHint> hint;
        co_return co_await ensure_unlocked(session, purpose, hint, nullptr);
    };
    ASSERT_TRUE(run_on(io, unlocking()).ok());
    // The deadline equals the frozen now, so nothing is left and the get goes out with a wait of
    // 0.
    ToolCallContext passed{"credential_get", std::nullopt, t0};
    auto started = steady_clock::now();
    EXPECT_EQ(outcome_text(run_on(io, request(session, "get", "{}", &passed))), "error: Helper response timed out");
    EXPECT_GE(steady_clock::now() - started, 2s);

    ToolCallContext short_call{"credential_get", std::nullopt, t0 + 300ms};
    started = steady_clock::now();
    EXPECT_EQ(outcome_text(run_on(io, request(session, "get", "{}", &short_call))), "error: Helper response timed out");
    // The limit leaves 1.5 s of slack above the 300 ms budget but stays under 2 s, which a resend
    // with the extra allowance would exceed.
    EXPECT_LT(steady_clock::now() - started, 1800ms);

    // The budget fetch is capped to the call as well, so with the deadline passed it may or may
    // not have gone out: only the gets are counted.
    std::vector<std::string> gets;
    for (const std::string& line : helper.lines(0)) {
        if (json::parse(line).value("op", "") == "get")
            gets.push_back(line);
    }
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_NE(gets[0].find(R"("wait_in_call_ms":0)"), std::string::npos) << gets[0];
    // gets[2] is the resend after the grant; its wait is the full 300 ms between t0 and the
    // deadline. gets[1], the refused one, is not examined.
    EXPECT_NE(gets[2].find(R"("wait_in_call_ms":300)"), std::string::npos) << gets[2];
    lock_session(*session);
    helper.stop();
}

// A refused get names what it needs after the marker. The text is split at its first slash into
// type and name, a grant is sent with the refused request inside, and then the get goes out again.
// A refusal that does not fit this form is returned unchanged.
TEST(HelperRequests, AGrantIsRequestedWhenTheHelperAsksForOne) {
    // The get's params once the approval keys are added. The grant embeds this same object as its
    // request and the resend repeats it, so one string serves both checks.
    const std::string enriched = R"({"agent":)" + agent_json() + R"(,"name":"k","runtime_budget_s":60,"wait_in_call_ms":50000})";
    struct Case {
        std::string grant_required;
        std::vector<json> grant_answers;
        // Answers for the get sent after the grant. It is empty where no second get may follow,
        // and its size enters the expected line count.
        std::vector<json> second_get;
        std::string expected;
        std::string grant_params;  // empty: no grant request
    };
    // "api/openai" becomes type api and name openai. Both {"granted":true} and a plain true lead
    // to a resend, while a failure ends the request. A status answer is passed on whole, so its
    // result of 1 is not unwrapped. The last two rows lack the slash or the space after the
    // bracket and stay ordinary errors without a grant.
    const std::vector<Case> cases = {
        {"[GRANT_REQUIRED] api/openai",
         {result({{"granted", true}})},
         {result({{"status", "ok"}, {"result", "v"}})},
         R"("v")",
         R"({"name":"openai","operation":"get","purpose":"read key","request":)" + enriched + R"(,"type":"api"})"},
        // Unicode white space is trimmed; the name keeps every slash after the first.
        {"[GRANT_REQUIRED] \u3000api/team/openai\t",
         {result(true)},
         {failure("still refused")},
         "error: still refused",
         R"({"name":"team/openai","operation":"get","purpose":"read key","request":)" + enriched + R"(,"type":"api"})"},
        // A status answer to the grant is the request's answer: nothing is sent again.
        {"[GRANT_REQUIRED] api/openai",
         {result({{"status", "approval_denied"}, {"approval_id", "G"}, {"result", 1}})},
         {},
         R"({"approval_id":"G","result":1,"status":"approval_denied"})",
         R"({"name":"openai","operation":"get","purpose":"read key","request":)" + enriched + R"(,"type":"api"})"},
        {"[GRANT_REQUIRED] api/openai", {failure("grant refused")}, {}, "error: grant refused",
         R"({"name":"openai","operation":"get","purpose":"read key","request":)" + enriched + R"(,"type":"api"})"},
        {"[GRANT_REQUIRED] apionly", {}, {}, "error: [GRANT_REQUIRED] apionly", ""},
        {"[GRANT_REQUIRED]api/openai", {}, {}, "error: [GRANT_REQUIRED]api/openai", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grant_required);
        asio::io_context io;
        // Answers to one op are used in order, so the refusal has to stand before those meant for
        // the resend.
        std::vector<json> gets = {failure(c.grant_required)};
        gets.insert(gets.end(), c.second_get.begin(), c.second_get.end());
        FakeHelper helper({ready_then_answer(answers({{"get", gets}, {"grant", c.grant_answers}}))});
        auto session = approval_session(helper.endpoint());
        EXPECT_EQ(outcome_text(run_on(io, request(session, "get", R"({"name":"k"})"))), c.expected);
        const auto lines = helper.lines(0);
        if (c.grant_params.empty()) {
            EXPECT_EQ(lines.size(), 3u);
        } else {
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[3], R"({"id":3,"op":"grant","params":)" + c.grant_params + "}");
            EXPECT_EQ(lines.size(), 4u + c.second_get.size());
            if (!c.second_get.empty()) {
                EXPECT_EQ(lines[4], R"({"id":4,"op":"get","params":)" + enriched + "}");
            }
        }
        lock_session(*session);
        helper.stop();
    }
}

// A pending answer is followed by a remote.wait within the same call, unless the relay or the
// approver is reported offline; then it is returned at once. What is still undecided at the end is
// left in call.pending.
TEST(HelperRequests, PendingAnswersWaitInTheCallWhenTheApproverCanAnswer) {
    const json pending = {{"status", "approval_pending"}, {"approval_id", "A"}, {"expires_at", 4102444800LL}};
    json offline_relay = pending;
    offline_relay["relay"] = "offline";
    // still_pending is another spelling of the pending state: the expected text shows it rewritten
    // to approval_pending.
    json offline_approver = pending;
    offline_approver["status"] = "still_pending";
    offline_approver["approver"] = {{"online", false}};
    json online = pending;
    online["approver"] = {{"online", true}};
    struct Case {
        std::string name;
        json first;
        std::vector<json> waits;
        std::string expected;
        // Whether call.pending must be filled afterwards. A failed wait decides nothing, so this
        // is true there even though the outcome is an error.
        bool stays_pending;
    };
    // In the "still pending" row the wait's answer replaces the first one: x appears, approver is
    // gone and the status is normalised. An ok yields its inner result, or null when it has none.
    const std::vector<Case> cases = {
        {"relay offline", offline_relay, {},
         R"({"approval_id":"A","expires_at":4102444800,"relay":"offline","status":"approval_pending"})", true},
        {"approver offline", offline_approver, {},
         R"({"approval_id":"A","approver":{"online":false},"expires_at":4102444800,"status":"approval_pending"})", true},
        {"still pending", online, {result({{"status", "still_pending"}, {"approval_id", "A"}, {"expires_at", 4102444800LL}, {"x", 2}})},
         R"({"approval_id":"A","expires_at":4102444800,"status":"approval_pending","x":2})", true},
        {"denied", online, {result({{"status", "approval_denied"}, {"reason", "no"}})},
         R"({"reason":"no","status":"approval_denied"})", false},
        {"ok with result", online, {result({{"status", "ok"}, {"result", {{"k", 1}}}})}, R"({"k":1})", false},
        {"ok without result", online, {result({{"status", "ok"}})}, "null", false},
        {"wait error", online, {failure("The helper disconnected")}, "error: The helper disconnected", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        FakeHelper helper({ready_then_answer(answers({{"get", {result(c.first)}}, {"remote.wait", c.waits}}))});
        auto session = approval_session(helper.endpoint());
        ToolCallContext call{"credential_get", JsonBox(parsed(R"({"name":"k"})")), std::nullopt};
        EXPECT_EQ(outcome_text(run_on(io, request(session, "get", R"({"name":"k"})", &call))), c.expected);
        const auto lines = helper.lines(0);
        if (c.waits.empty()) {
            EXPECT_EQ(lines.size(), 3u);
        } else {
            ASSERT_EQ(lines.size(), 4u);
            // The wait refers to the approval by its id, without the agent or the tool's params.
            // Its max_wait_ms is the same 50000 that a get without a deadline carries.
            EXPECT_EQ(lines[3],
                      R"({"id":3,"op":"remote.wait","params":{"approval_id":"A","max_wait_ms":50000,"runtime_budget_s":60}})");
        }
        // The pending call is remembered with the params the tool gave, not the enriched ones.
        auto pending_call = call.pending.take();
        EXPECT_EQ(pending_call.has_value(), c.stays_pending);
        if (pending_call) {
            EXPECT_EQ(pending_call->tool, "credential_get");
            EXPECT_EQ(pending_call->op, "get");
            EXPECT_EQ(compact(*pending_call->params), R"({"name":"k"})");
            EXPECT_EQ(pending_call->expires_at, 4102444800);
            // An error outcome is not JSON, so for the failed wait the remembered answer is not
            // compared. Elsewhere it equals the text given to the caller.
            if (c.expected.starts_with("{")) {
                EXPECT_EQ(compact(*pending_call->answer), c.expected);
            }
        }
        lock_session(*session);
        helper.stop();
    }
}

// The five get answers are consumed in the order of the calls below, so adding or moving a call
// shifts what the later ones receive.
TEST(HelperRequests, TypedResultsCarryTheToolPurposeAndMarkApprovalStatuses) {
    asio::io_context io;
    FakeHelper helper({ready_then_answer(answers(
        {{"get",
          {result({{"status", "approval_denied"}}), result({{"status", "ok"}, {"result", {{"a", 1}}}}), result(true),
           result("yes"), result({{"a", 1}})}}}))});
    auto session = approval_session(helper.endpoint());
    // The purpose here wins over the "old" in the params, as the loop at the end checks on the
    // requests sent.
    const ToolContext tool{session, "show the key", std::nullopt, nullptr};
    const Json params = parsed(R"({"name":"k","purpose":"old"})");
    const std::string op = "get";

    // An approval status is no tool result to decode, so it travels as an error: the marker
    // followed by the status object as compact JSON.
    EXPECT_EQ(outcome_text(run_on(io, call_helper_decoded(tool, op, params))),
              R"(error: [CORSANTH_APPROVAL_RESULT]{"status":"approval_denied"})");
    // The decoder is handed the unwrapped {"a":1}, not the envelope around it. Its own message
    // comes back behind the prefix "malformed response: ".
    auto needs_b = [](const Json& value) -> ct::base::Result<int> {
        if (ct::base::json::find_member(value, "b") == nullptr)
            return ct::base::Error::invalid("missing field `b`");
        return 1;
    };
    auto record = run_on(io, call_helper_decoded(tool, op, params, needs_b));
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message, "malformed response: missing field `b`");
    auto flag = run_on(io, call_helper_decoded(tool, op, params, decode_boolean));
    ASSERT_TRUE(flag.ok());
    EXPECT_TRUE(*flag);
    // The next answer is the string "yes", which is rejected and not converted to true.
    flag = run_on(io, call_helper_decoded(tool, op, params, decode_boolean));
    ASSERT_FALSE(flag.ok());
    EXPECT_EQ(flag.error().message, "malformed response: invalid type: expected a boolean");
    EXPECT_EQ(outcome_text(run_on(io, call_helper_decoded(tool, op, params))), R"({"a":1})");

    const auto lines = helper.lines(0);
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t k = 2; k < lines.size(); ++k)
        EXPECT_NE(lines[k].find(R"(,"name":"k","purpose":"show the key",)"), std::string::npos) << lines[k];
    lock_session(*session);
    helper.stop();
}

TEST(HelperRequests, AReplayedResultAnswersWithoutTheHelper) {
    asio::io_context io;
    FakeHelper helper({});
    auto session = approval_session(helper.endpoint());
    ToolCallContext call{"credential_get", std::nullopt, std::nullopt};
    // The entry lists its keys in another order than the request below and still matches: params
    // are compared as values, not as text. They are the tool's own params, without approval keys.
    call.replay.put(ReplayEntry{"get", JsonBox(parsed(R"({"name":"k","n":1})")), JsonBox(parsed(R"({"v":1})"))});
    EXPECT_EQ(outcome_text(run_on(io, request(session, "get", R"({"n":1,"name":"k"})", &call))), R"({"v":1})");
    // Answering took the entry out, so one replay cannot serve two requests.
    EXPECT_FALSE(call.replay.take());
    EXPECT_EQ(helper.connections(), 0u);
    helper.stop();
}

// One-shot connections that answer remote.status with `answer` (read by the script once).
FakeHelper::Script status_answer(json answer, std::chrono::milliseconds delay = 0ms) {
    // answer and delay are captured by value because the script runs after this function has
    // returned, when references to its parameters would dangle.
    return [answer, delay](FakeConnection& c) {
        const auto line = c.read_line();
        if (!line)
            return;
        std::this_thread::sleep_for(delay);
        c.write(ct::test::reply_line(json::parse(*line), answer));
    };
}

TEST(HelperRequests, TheHelpersApprovalBudgetsOnlyLowerTheWorkers) {
    // The row's starting value seeds just the progress interval. The two waits begin at the
    // defaults of RuntimeBudgets, 60 s and 600 s, as the rows that change nothing show.
    struct Case {
        std::string approval;
        std::chrono::seconds progress_before;
        std::chrono::seconds progress_after;
        std::chrono::seconds wait_in_call_after;
        std::chrono::seconds wait_tool_max_after;
    };
    // A reported progress interval counts for at most 60 s and then can only lower the current
    // one: from 90 s, 600 gives 60 and 20 gives 20, while 15 s stays. A progress of 0, a negative
    // wait, a fraction, a string or an approval that is no object is ignored. wait_tool_max_s
    // accepts 0, unlike the progress interval.
    const std::vector<Case> cases = {
        {R"({"progress_interval_s":600})", 15s, 15s, 60s, 600s},
        {R"({"progress_interval_s":600})", 90s, 60s, 60s, 600s},
        {R"({"progress_interval_s":20})", 90s, 20s, 60s, 600s},
        {R"({"progress_interval_s":0,"wait_in_call_s":-1,"wait_tool_max_s":1.5})", 90s, 90s, 60s, 600s},
        {R"({"progress_interval_s":"600","wait_in_call_s":"5"})", 90s, 90s, 60s, 600s},
        {R"({"wait_in_call_s":30,"wait_tool_max_s":0})", 15s, 15s, 30s, 0s},
        {R"({"wait_in_call_s":100,"wait_tool_max_s":900})", 15s, 15s, 60s, 600s},
        {R"("none")", 15s, 15s, 60s, 600s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.approval + " from " + std::to_string(c.progress_before.count()));
        asio::io_context io;
        // The session is locked: the fetch goes over a one-shot connection.
        FakeHelper helper({status_answer(result({{"approval", json::parse(c.approval)}}))});
        RuntimeBudgets budgets;
        budgets.progress_interval = c.progress_before;
        auto session = approval_session(helper.endpoint(), {}, budgets);
        run_on(io, refresh_approval_budgets(session));
        // The status request is the connection's first line and carries id 1, since no unlock
        // comes before it.
        EXPECT_EQ(helper.lines(0), std::vector<std::string>{R"({"id":1,"op":"remote.status","params":{}})"});
        EXPECT_EQ(progress_interval(*session), c.progress_after);
        // The two waits are read straight from the shared struct, hence its mutex.
        std::lock_guard lock(session->shared->budgets_mutex);
        EXPECT_EQ(session->shared->budgets.wait_in_call, c.wait_in_call_after);
        EXPECT_EQ(session->shared->budgets.wait_tool_max, c.wait_tool_max_after);
        helper.stop();
    }
}

TEST(HelperRequests, ConcurrentRequestsFetchTheBudgetsOnceAndAFailedFetchIsRetried) {
    asio::io_context io;
    // The scripts serve the connections in order: a failure first, then an answer held back for
    // 100 ms so that two fetches can overlap.
    FakeHelper helper({status_answer(failure("Remote helper unavailable")),
                       status_answer(result({{"approval", {{"progress_interval_s", 5}}}}), 100ms)});
    auto session = approval_session(helper.endpoint());
    run_on(io, refresh_approval_budgets(session));
    // A failed fetch leaves the flag unset, which is what allows the next attempt, and the default
    // interval of 15 s stays in force.
    EXPECT_FALSE(session->shared->budgets_refreshed.load());
    EXPECT_EQ(progress_interval(*session), 15s);

    auto both = [&]() -> asio::awaitable<void> {
        // The && runs both refreshes on one io_context and ends when both are done. The second
        // starts while the first still waits for its delayed answer and has to share it.
        co_await (refresh_approval_budgets(session) && refresh_approval_budgets(session));
    };
    run_on(io, both());
    EXPECT_TRUE(session->shared->budgets_refreshed.load());
    EXPECT_EQ(progress_interval(*session), 5s);
    run_on(io, refresh_approval_budgets(session));
    // One connection for the failed fetch and one for the shared one; the last refresh found the
    // flag set and opened none.
    EXPECT_EQ(helper.connections(), 2u);
    helper.stop();
}

}  // namespace
}  // namespace ct::mcp
