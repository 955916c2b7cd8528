// Learning that an approval was decided, against a scripted helper and a recording MCP
// client: the in-call wait, a late answer to a given-up wait, pushed notifications, the one
// channel announcement per approval, the pending-approval rows, and the report of a client's
// own time-out.
#include "ct-mcp/approval_wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ct::test::approval_session;
using ct::test::compact;
using ct::test::FakeConnection;
using ct::test::FakeHelper;
using ct::test::kReady;
using ct::test::outcome_text;
using ct::test::parsed;
using ct::test::RecordingPeer;
using ct::test::reply_line;
using ct::test::run_for;
using ct::test::run_on;
using nlohmann::json;
using std::chrono::steady_clock;


std::string channel_note(const std::string& id) {
    return R"(notifications/claude/channel {"content":"approval )" + id + R"( granted; call credential_wait_approval(\")" +
           id + R"(\") to get this request's result. Do not repeat the original request.","meta":{"approval_id":")" + id +
           R"("}})";
}

asio::awaitable<Outcome> wait_for(std::shared_ptr<Session> session, std::string id, steady_clock::duration wait) {
    co_return co_await wait_for_approval_in_call(session, id, wait);
}

// The `credential_get` of "k" the tests' client sends, through the approval road.
asio::awaitable<Outcome> get_key(std::shared_ptr<Session> session, ToolCallContext* call) {
    const Json params = parsed(R"({"name":"k"})");
    const std::string op = "get", purpose = "read key";
    const std::optional<ct::ipc::CredentialHint> hint;
    co_return co_await request_with_approval(session, op, params, purpose, hint, call);
}

asio::awaitable<void> announce(std::shared_ptr<Session> session, std::string status) {
    const Json value = parsed(status);
    co_await notify_approval_granted(session, value);
}

// Runs the context until the peer has `count` notifications or 5 s have passed.
void until_sent(asio::io_context& io, RecordingPeer& peer, std::size_t count) {
    const auto until = steady_clock::now() + 5s;
    while (peer.sent().size() < count && steady_clock::now() < until)
        run_for(io, 10ms);
}

TEST(ApprovalWait, ALateApprovalOfAGivenUpWaitIsStoredAndAnnouncedOnce) {
    asio::io_context io;
    std::promise<void> gave_up;
    auto gave_up_seen = gave_up.get_future();
    const json ok_answer = {{"approval_id", "A"}, {"expires_at", 4102444800LL}, {"result", {{"k", 1}}}, {"status", "ok"}};
    FakeHelper helper({[&](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(kReady);
        for (const json& answer : {json{{"result", {{"approval", json::object()}}}},
                                   json{{"result", {{"status", "approval_pending"}, {"approval_id", "A"}}}}}) {
            const auto line = c.read_line();
            if (!line)
                return;
            c.write(reply_line(json::parse(*line), answer));
        }
        const auto wait = c.read_line();  // remote.wait, whose caller gives up
        if (!wait)
            return;
        gave_up_seen.wait_for(10s);
        c.write(reply_line(json::parse(*wait), {{"result", ok_answer}}));
        c.write(R"({"op":"remote.approval.resolved","params":{"approval_id":"A","status":"granted"}})" "\n"
                R"({"op":"remote.approval.resolved","params":{"approval_id":"D","status":"approval_denied"}})" "\n"
                R"({"op":"remote.approval.resolved","params":{"approval_id":"E","status":"approved"}})" "\n");
        c.until_closed();
    }});
    const auto t0 = steady_clock::now();
    auto session = approval_session(helper.endpoint(), ct::test::frozen_clock(t0));
    auto peer = std::make_shared<RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"client"})"), peer);

    ToolCallContext call{"credential_get", std::nullopt, t0 + 200ms};
    EXPECT_EQ(outcome_text(run_on(io, get_key(session, &call))), R"({"approval_id":"A","status":"approval_pending"})");
    EXPECT_EQ(helper.lines(0).back(),
              R"({"id":3,"op":"remote.wait","params":{"approval_id":"A","max_wait_ms":200,"runtime_budget_s":60}})");
    EXPECT_TRUE(peer->sent().empty());
    gave_up.set_value();
    until_sent(io, *peer, 2);
    EXPECT_EQ(peer->sent(), (std::vector<std::string>{channel_note("A"), channel_note("E")}));

    // The stored result answers the next wait at once: no helper traffic, no announcement.
    const std::size_t lines = helper.lines(0).size();
    EXPECT_EQ(outcome_text(run_on(io, wait_for(session, "A", 10s))), compact(parsed(ok_answer.dump())));
    EXPECT_EQ(helper.lines(0).size(), lines);
    EXPECT_EQ(peer->sent().size(), 2u);
    lock_session(*session);
    helper.stop();
}

// The helper's side of a session's start: the handshake and the settings request answered;
// then the `get` the client sends, none when the connection ends first.
std::optional<std::string> answer_opening_until_get(FakeConnection& c) {
    if (!c.read_line())
        return std::nullopt;
    c.write(kReady);
    const auto settings = c.read_line();
    if (!settings)
        return std::nullopt;
    c.write(reply_line(json::parse(*settings), {{"result", {{"approval", json::object()}}}}));
    return c.read_line();
}

// A `credential_get` that the client gives up on after 300 ms, while the helper still waits in
// it for the approval: whether the client gave up.
asio::awaitable<bool> get_given_up(std::shared_ptr<Session> session, ToolCallContext* call) {
    asio::steady_timer client_gives_up(co_await asio::this_coro::executor, 300ms);
    auto raced = co_await (get_key(session, call) || client_gives_up.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
}

// A call the client gave up on while the helper still waited in it for the approval: the
// helper's late answer to the request itself, which holds the approved result, is kept for
// the wait tool and announced, as a late answer to a given-up wait is.
TEST(ApprovalWait, TheLateAnswerOfAGivenUpCallIsStoredAndAnnouncedOnce) {
    asio::io_context io;
    std::promise<void> gave_up;
    auto gave_up_seen = gave_up.get_future();
    const json ok_answer = {{"approval_id", "G"}, {"expires_at", 4102444800LL}, {"result", {{"k", 2}}}, {"status", "ok"}};
    FakeHelper helper({[&](FakeConnection& c) {
        const auto asked = answer_opening_until_get(c);
        if (!asked)
            return;
        gave_up_seen.wait_for(10s);
        c.write(reply_line(json::parse(*asked), {{"result", ok_answer}}));
        // A late answer without an approval is nobody's.
        c.write(R"({"id":99,"ok":true,"result":{"status":"ok"}})" "\n");
        c.until_closed();
    }});
    auto session = approval_session(helper.endpoint());
    auto peer = std::make_shared<RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"client"})"), peer);

    ToolCallContext call{"credential_get", std::nullopt, steady_clock::now() + 60s};
    EXPECT_TRUE(run_on(io, get_given_up(session, &call)));
    EXPECT_TRUE(helper.lines(0).back().starts_with(R"({"id":2,"op":"get",)")) << helper.lines(0).back();
    gave_up.set_value();
    until_sent(io, *peer, 1);
    EXPECT_EQ(peer->sent(), std::vector<std::string>{channel_note("G")});

    // The wait tool takes the stored result at once, once.
    const std::size_t lines = helper.lines(0).size();
    EXPECT_EQ(outcome_text(run_on(io, wait_for(session, "G", 10s))), compact(parsed(ok_answer.dump())));
    EXPECT_EQ(helper.lines(0).size(), lines);
    EXPECT_EQ(peer->sent().size(), 1u);
    lock_session(*session);
    helper.stop();
}

// The helper counts the approval consumed as it runs the given-up call, and may answer the
// wait tool's question with that before the call's own answer is written.
TEST(ApprovalWait, AGivenUpCallsAnswerThatFollowsAlreadyConsumedIsStillTheWaitsResult) {
    asio::io_context io;
    std::promise<void> gave_up;
    auto gave_up_seen = gave_up.get_future();
    const json ok_answer = {{"approval_id", "G"}, {"expires_at", 4102444800LL}, {"result", {{"k", 2}}}, {"status", "ok"}};
    FakeHelper helper({[&](FakeConnection& c) {
        const auto asked = answer_opening_until_get(c);
        if (!asked)
            return;
        gave_up_seen.wait_for(10s);
        const auto waited = c.read_line();  // the wait tool's question
        if (!waited)
            return;
        c.write(reply_line(json::parse(*waited),
                           {{"result", {{"approval_id", "G"}, {"status", "already_consumed"}}}}));
        // The approved request's own run (a vault read) before its answer: the worker has
        // taken the first answer by then.
        std::this_thread::sleep_for(200ms);
        c.write(reply_line(json::parse(*asked), {{"result", ok_answer}}));
        c.until_closed();
    }});
    auto session = approval_session(helper.endpoint());
    auto peer = std::make_shared<RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"client"})"), peer);

    ToolCallContext call{"credential_get", std::nullopt, steady_clock::now() + 60s};
    EXPECT_TRUE(run_on(io, get_given_up(session, &call)));
    gave_up.set_value();
    EXPECT_EQ(outcome_text(run_on(io, wait_for(session, "G", 10s))), compact(parsed(ok_answer.dump())));
    lock_session(*session);
    helper.stop();
}

// With no given-up call owed an answer, "already consumed" is the wait's answer at once: no
// later answer can be the approved request's own.
TEST(ApprovalWait, AlreadyConsumedIsTheAnswerWhenNoGivenUpCallIsOwed) {
    asio::io_context io;
    FakeHelper helper({[&](FakeConnection& c) {
        const auto asked = answer_opening_until_get(c);
        if (!asked)
            return;
        c.write(reply_line(json::parse(*asked), {{"result", {{"value", "v"}}}}));  // answered: nothing owed
        const auto waited = c.read_line();
        if (!waited)
            return;
        c.write(reply_line(json::parse(*waited), {{"result", {{"approval_id", "G"}, {"status", "already_consumed"}}}}));
        // An answer to no request of this connection, holding an outcome of G, well after.
        std::this_thread::sleep_for(1s);
        c.write(R"({"id":99,"ok":true,"result":{"approval_id":"G","result":{"k":2},"status":"ok"}})" "\n");
        c.until_closed();
    }});
    auto session = approval_session(helper.endpoint());
    auto peer = std::make_shared<RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"client"})"), peer);
    ToolCallContext call{"credential_get", std::nullopt, steady_clock::now() + 60s};
    EXPECT_EQ(outcome_text(run_on(io, get_key(session, &call))), R"({"value":"v"})");
    EXPECT_EQ(outcome_text(run_on(io, wait_for(session, "G", 10s))), R"({"approval_id":"G","status":"already_consumed"})");
    lock_session(*session);
    helper.stop();
}

TEST(ApprovalWait, AnnouncementsNeedAGrantedStatusATextIdAndAnInitializedClient) {
    asio::io_context io;
    auto session = approval_session({});
    // Before initialize nothing goes out, and that id is never announced later.
    run_on(io, announce(session, R"({"approval_id":"B","status":"ok"})"));
    auto peer = std::make_shared<RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"client"})"), peer);
    for (const char* status : {R"({"approval_id":"B","status":"granted"})", R"({"approval_id":"X","status":"approval_denied"})",
                               R"({"approval_id":"X","status":"still_pending"})", R"({"approval_id":5,"status":"granted"})",
                               R"({"status":"granted"})", R"({"approval_id":"X"})", R"({"approval_id":"X","status":"GRANTED"})",
                               "null"})
        run_on(io, announce(session, status));
    EXPECT_TRUE(peer->sent().empty());

    for (const char* status : {R"({"approval_id":"G1","status":"ok"})", R"({"approval_id":"G2","status":"granted"})",
                               R"({"approval_id":"G3","status":"approved"})",
                               R"({"approval_id":"G4","status":"approved_retry_required"})",
                               R"({"approval_id":"G1","status":"approved"})"})
        run_on(io, announce(session, status));
    EXPECT_EQ(peer->sent(), (std::vector<std::string>{channel_note("G1"), channel_note("G2"), channel_note("G3"),
                                                      channel_note("G4")}));

    ct::i18n::set_language("zh");
    run_on(io, announce(session, R"({"approval_id":"Z","status":"ok"})"));
    ct::i18n::set_language("en");
    EXPECT_EQ(peer->sent().back(),
              R"(notifications/claude/channel {"content":"approval Z 已批准；调用 credential_wait_approval(\"Z\") )"
              R"(获取本次请求的结果。不要重复发起原请求。","meta":{"approval_id":"Z"}})");
}

TEST(ApprovalWait, TheInCallWaitAsksTheHelperAndPrefersAStoredResult) {
    struct Case {
        std::string name;
        json answer;
        bool store_meanwhile;
        std::string expected;
        std::size_t announced;
    };
    const json consumed = {{"approval_id", "A"}, {"status", "already_consumed"}};
    const std::vector<Case> cases = {
        {"consumed, stored meanwhile", {{"result", consumed}}, true, R"({"approval_id":"A","result":"late","status":"ok"})", 1},
        {"consumed, nothing stored", {{"result", consumed}}, false, R"({"approval_id":"A","status":"already_consumed"})", 0},
        {"granted", {{"result", {{"approval_id", "A"}, {"status", "approved"}}}}, false,
         R"({"approval_id":"A","status":"approved"})", 1},
        {"granted without an id", {{"result", {{"status", "ok"}}}}, false, R"({"status":"ok"})", 0},
        {"helper error", {{"error", "Remote helper unavailable"}}, false, "error: Remote helper unavailable", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::shared_ptr<Session> session;
        // The session is locked: the wait goes over a one-shot connection.
        FakeHelper helper({[&](FakeConnection& conn) {
            const auto line = conn.read_line();
            if (!line)
                return;
            if (c.store_meanwhile)
                store_resolved_result(session->shared, io.get_executor(), "A",
                                      parsed(R"({"approval_id":"A","result":"late","status":"ok"})"));
            conn.write(reply_line(json::parse(*line), c.answer));
        }});
        session = approval_session(helper.endpoint());
        auto peer = std::make_shared<RecordingPeer>();
        record_client_info(*session, parsed(R"({"name":"client"})"), peer);
        EXPECT_EQ(outcome_text(run_on(io, wait_for(session, "A", 1500ms))), c.expected);
        EXPECT_EQ(helper.lines(0), std::vector<std::string>{
                                       R"({"id":1,"op":"remote.wait","params":{"approval_id":"A","max_wait_ms":1500,"runtime_budget_s":60}})"});
        EXPECT_EQ(peer->sent().size(), c.announced);
        helper.stop();
    }
}

TEST(ApprovalWait, PendingRowsBecomeSummaries) {
    const Json rows = parsed(R"([
        {"id":"A1","operation":{"summary":"s"},"exp":100},
        {"approval_id":"A2","summary":"t","expires_at":200,"id":"other","exp":7,"operation":{"summary":"u"}},
        {"other":1},
        {"approval_id":null,"summary":{"k":1},"expires_at":"soon"},
        "not a row"
    ])");
    EXPECT_EQ(compact(pending_approval_summary(rows)),
              R"([{"approval_id":"A1","expires_at":100,"summary":"s"},)"
              R"({"approval_id":"A2","expires_at":7,"summary":"t"},)"
              R"({"approval_id":null,"expires_at":null,"summary":null},)"
              R"({"approval_id":null,"expires_at":"soon","summary":{"k":1}},)"
              R"({"approval_id":null,"expires_at":null,"summary":null}])");
    EXPECT_EQ(compact(pending_approval_summary(parsed("{}"))), "[]");
}

// One-shot connections that read the report and answer it.
FakeHelper::Script acknowledge() {
    return [](FakeConnection& c) {
        if (const auto line = c.read_line())
            c.write(reply_line(json::parse(*line), {{"result", json::object()}}));
    };
}

std::string report_of(asio::io_context& io, const std::shared_ptr<Session>& session, const std::string& cancellation) {
    testing::internal::CaptureStderr();
    auto reporting = [&]() -> asio::awaitable<void> {
        const Json value = parsed(cancellation);
        co_await report_client_timeout(session, value);
    };
    run_on(io, reporting());
    return testing::internal::GetCapturedStderr();
}

TEST(ClientTimeout, AClientsOwnTimeOutIsReportedOncePerSession) {
    asio::io_context io;
    FakeHelper helper({acknowledge()});
    auto session = approval_session(helper.endpoint());
    record_client_info(*session, parsed(R"({"name":"claude-code","version":"1"})"), nullptr);
    EXPECT_EQ(client_runtime_budget(*session), 180s);

    const std::string params = R"({"agent_pid":)" + std::to_string(::getppid()) +
                               R"(,"clientInfo":{"name":"claude-code","version":"1"},"event":"client_timeout_observed",)"
                               R"("request_id":7,"runtime_budget_s":50})";
    EXPECT_EQ(report_of(io, session, R"({"reason":"Request Timed Out","requestId":7})"), params + "\n");
    EXPECT_EQ(helper.lines(0),
              std::vector<std::string>{R"({"id":1,"op":"remote.client_timeout_observed","params":)" + params + "}"});
    EXPECT_EQ(client_runtime_budget(*session), 50s);

    EXPECT_EQ(report_of(io, session, R"({"reason":"timeout","requestId":"again"})"), "");
    EXPECT_EQ(helper.connections(), 1u);
    // A later initialize keeps the lowered budget.
    record_client_info(*session, parsed(R"({"name":"claude-code","version":"1"})"), nullptr);
    EXPECT_EQ(client_runtime_budget(*session), 50s);
    helper.stop();
}

TEST(ClientTimeout, OnlyATimeOutThatNamesARequestCounts) {
    asio::io_context io;
    FakeHelper helper({acknowledge()});
    auto session = approval_session(helper.endpoint());
    record_client_info(*session, parsed(R"({"name":"claude-code"})"), nullptr);
    for (const char* cancellation : {R"({"reason":"user cancelled","requestId":1})", R"({"requestId":1})",
                                     R"({"reason":"Request timed out"})", R"({"reason":5,"requestId":1})",
                                     R"({"reason":"time out","requestId":1})"}) {
        EXPECT_EQ(report_of(io, session, cancellation), "") << cancellation;
        EXPECT_EQ(client_runtime_budget(*session), 180s) << cancellation;
    }
    EXPECT_EQ(helper.connections(), 0u);
    EXPECT_FALSE(session->shared->client_timeout_observed.load());

    // The id is reported as the client sent it, whether or not that request still runs.
    auto fresh = approval_session(helper.endpoint());
    const std::string line = report_of(io, fresh, R"({"reason":"MCP error -32001: TIMEOUT","requestId":"r-1"})");
    EXPECT_EQ(line, R"({"agent_pid":)" + std::to_string(::getppid()) +
                        R"(,"clientInfo":null,"event":"client_timeout_observed","request_id":"r-1","runtime_budget_s":50})"
                        "\n");
    EXPECT_EQ(helper.connections(), 1u);
    helper.stop();
}

}  // namespace
}  // namespace ct::mcp
