// The worker's session against a scripted helper: the hand-shake, requests matched by id,
// the refusal after a failed authentication, locking, expiry and one-shot requests.
#include "ct-mcp/session.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ct::test::FakeConnection;
using ct::test::FakeHelper;
using ct::test::compact;
using ct::test::held;
using ct::test::kReady;
using ct::test::kWallBaseMillis;
using ct::test::outcome_text;
using ct::test::parsed;
using ct::test::run_for;
using ct::test::run_on;
using ct::test::TestClock;

// Folds success and failure into one string, so a single EXPECT_EQ checks both whether a step
// succeeded and the exact message when it did not.
std::string status_text(const ct::base::Status& status) { return status ? "ok" : status.error().message; }

// The lambdas made by clock() share the offset by shared pointer, so the session's clock outlives
// the defaulted TestClock, and a caller who keeps its own TestClock can still move the session's
// time with advance(). A ttl of zero means the session never expires by time. The empty last
// option leaves the reader without the approval hooks that approval_session installs.
std::shared_ptr<Session> new_session(const HelperEndpoint& endpoint, const TestClock& clock = {},
                                     std::chrono::milliseconds ttl = 0ms) {
    auto session = create_session(ttl, RuntimeBudgets{}, SessionOptions{clock.clock(), endpoint, {}});
    EXPECT_TRUE(session.ok());
    return std::move(*session);
}

// The session, purpose and hint are taken by value because a coroutine starts only when it is
// awaited; they then live in its frame until the unlock ends. `call` is a bare pointer, so the
// caller has to keep that object alive until run_on returns.
asio::awaitable<ct::base::Status> unlock(std::shared_ptr<Session> session, std::string purpose,
                                         std::optional<ct::ipc::CredentialHint> hint = {},
                                         const ToolCallContext* call = nullptr) {
    co_return co_await ensure_unlocked(session, purpose, hint, call);
}

// The parameters are parsed inside the coroutine, so the JSON value stays in this frame for as
// long as the awaited request runs, however the callee takes it. The five-second default is only a
// bound for tests that expect a quicker end.
asio::awaitable<Outcome> send(std::shared_ptr<Session> session, std::string op, std::string params,
                              std::chrono::milliseconds timeout = 5s) {
    const Json value = parsed(params);
    co_return co_await send_with_timeout(session, op, value, timeout);
}

// On a locked session the query travels over a connection of its own, without a hand-shake; on an
// unlocked one it uses the session's connection. OneShotRequestsAndRemoteQueries checks both
// routes.
asio::awaitable<Outcome> query(std::shared_ptr<Session> session, std::string op, std::chrono::milliseconds timeout) {
    const Json params = Json::object();
    co_return co_await remote_query(session, op, params, timeout);
}

// Counts the requests still waiting for a reply, under the mutex that guards the connection. Tests
// expect zero after a timeout, since an entry left behind would wait for a reply nobody wants.
std::size_t pending_count(Session& session) {
    std::lock_guard lock(session.connection_mutex);
    return session.connection.pending.size();
}

// Tells only whether a retry time is stored, not whether it has already passed. A successful
// unlock is expected to clear it, while an elapsed wait alone says nothing here.
bool refusal_set(Session& session) {
    std::lock_guard lock(session.connection_mutex);
    return session.connection.retry_after.has_value();
}

// Answers the hand-shake, then each request line with `result` under its own id.
FakeHelper::Script ready_then_echo() {
    // The first line is the auth message and gets only the ready line. After that each result is
    // the request's own op, so a test that sends "get" and sees "get" knows the reply belongs to
    // its request. The loop ends once no further line can be read.
    return [](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(kReady);
        while (auto line = c.read_line()) {
            const auto request = nlohmann::json::parse(*line);
            c.write(nlohmann::json{{"id", request["id"]}, {"ok", true}, {"result", request["op"]}}.dump() + "\n");
        }
    };
}

TEST(McpSession, AFreshSessionIsLockedWithTheDefaultBudget) {
    // The endpoint is empty because nothing in this test connects; the id, lock state and budgets
    // can all be read from a session that was never unlocked.
    auto session = new_session({});
    EXPECT_TRUE(std::regex_match(session->id, std::regex("^[0-9a-f]{12}$"))) << session->id;
    EXPECT_NE(new_session({})->id, session->id);
    const auto [generation, state] = session_lock_state(*session);
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(compact(state), R"({"auth":"windows_hello","expiresAt":null,"installProblem":null,"session":")" +
                                  session->id + R"(","state":"locked","unlockPurpose":null,"unlockedAt":null})");
    EXPECT_EQ(client_runtime_budget(*session), 50s);
    EXPECT_EQ(in_call_wait(*session), 50s);
    EXPECT_EQ(tool_wait(*session), 50s);

    // The name is given with outer blanks and capitals, and still has to be recognised as a known
    // client, which raises the in-call wait from 50 s to 60 s. For tool_wait, a request for 600 s
    // is cut to 180 s, while 30 s is below the cap and stays as asked.
    record_client_info(*session, parsed(R"({"name":" Claude Code ","version":"1.0"})"), nullptr);
    EXPECT_EQ(in_call_wait(*session), 60s);
    EXPECT_EQ(tool_wait(*session, 600), 180s);
    EXPECT_EQ(tool_wait(*session, 30), 30s);

    // From here the session behaves as if a client timeout had been seen and a 50 s budget learnt
    // from it. Recording the same client again must not raise that budget, though its information
    // and peer are still replaced.
    session->shared->client_timeout_observed = true;
    {
        std::lock_guard lock(session->shared->client_budget_mutex);
        session->shared->client_budget = 50s;
    }
    auto peer = std::make_shared<ct::test::RecordingPeer>();
    record_client_info(*session, parsed(R"({"name":"claude-code"})"), peer);
    EXPECT_EQ(client_runtime_budget(*session), 50s);
    EXPECT_EQ(compact(*session->shared->client_info), R"({"name":"claude-code"})");
    EXPECT_EQ(session->shared->peer, std::static_pointer_cast<ClientPeer>(peer));
}

TEST(McpSession, ResolvedResultsKeepOnlyApprovedOnesWithinTheirLimits) {
    asio::io_context io;
    TestClock clock;
    auto session = new_session({}, clock);
    // Stored results carry their expiry in whole Unix seconds, so the fixed wall time is divided
    // down: 1797555600123 ms becomes 1797555600, and the expiries below are set relative to that.
    const std::int64_t now = kWallBaseMillis / 1000;
    auto store = [&](const std::string& id, const std::string& result) {
        store_resolved_result(session->shared, io.get_executor(), id, parsed(result));
    };
    // The id plays no part in the choice: this result is not kept because its status is "approved"
    // and not "ok".
    store("denied", R"({"status":"approved"})");
    store("first", R"({"status":"ok","result":1})");
    // A second result under an id already stored does not replace the first, so the value taken
    // further down is 1 and not 2.
    store("first", R"({"status":"ok","result":2})");
    store("past", R"({"status":"ok","expires_at":)" + std::to_string(now - 5) + "}");
    store("negative", R"({"status":"ok","expires_at":-1})");
    // Removal is a task on the context, so the context has to run before the loop fills the store.
    // If "past" and "negative" still held places beside "first", only five of the results below
    // would fit and a6 would be missing.
    run_for(io, 50ms);  // the expired ones go at once
    // The expiry lies 100 s ahead and the test clock is not advanced, so none of these can
    // disappear through age. Any that is missing was turned away by the limit on the count:
    // "first" and a0 to a6 make eight, and a7 would be the ninth.
    for (int i = 0; i < 8; ++i)
        store(std::string("a").append(std::to_string(i)),
              std::string(R"({"status":"ok","expires_at":)").append(std::to_string(now + 100)).append("}"));
    EXPECT_FALSE(take_resolved_result(*session->shared, "past"));
    EXPECT_FALSE(take_resolved_result(*session->shared, "negative"));
    EXPECT_FALSE(take_resolved_result(*session->shared, "denied"));
    const auto first = take_resolved_result(*session->shared, "first");
    ASSERT_TRUE(first);
    EXPECT_EQ(compact(**first), R"({"result":1,"status":"ok"})");
    // Taking a result also removes it, so each one can be handed out once.
    EXPECT_FALSE(take_resolved_result(*session->shared, "first"));
    // With "first" there were eight, so a7 was dropped.
    EXPECT_TRUE(take_resolved_result(*session->shared, "a6"));
    EXPECT_FALSE(take_resolved_result(*session->shared, "a7"));
}

TEST(McpSession, ClockRangeAndParentProcess) {
    const SessionClock clock;
    EXPECT_TRUE(ttl_deadline(3600000ms, clock).ok());
    // The largest millisecond count does not fit once it is turned into the steady clock's finer
    // ticks and added to the present time. The function has to answer with an error here, as a
    // wrapped sum would give a deadline in the past.
    const auto far = ttl_deadline(std::chrono::milliseconds(INT64_MAX), clock);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().message, "Session TTL is outside the supported clock range");

    const auto own = parent_process_id(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own.ok()) << own.error().message;
    EXPECT_EQ(*own, static_cast<std::uint32_t>(::getppid()));
    // Two processes without a usable parent: process 1 has no parent process, and 0x3fffffff is
    // above the highest process id Linux gives out, so no such process exists. Both have to end in
    // the same error and not in a parent id of 0.
    for (std::uint32_t pid : {1u, 0x3fffffffu}) {
        const auto none = parent_process_id(pid);
        ASSERT_FALSE(none.ok()) << pid;
        EXPECT_EQ(none.error().message, "Process parent unavailable") << pid;
    }

    // The context starts without a deadline. The approval id is looked up in the call's arguments,
    // and a null call simply has none.
    ToolCallContext call{"credential_get", JsonBox(parsed(R"({"approval_id":"A7"})")), std::nullopt};
    EXPECT_EQ(compact(**call_approval_id(&call)), R"("A7")");
    EXPECT_FALSE(call_approval_id(nullptr));
    // With the deadline one second in the past, the time left would be -1 s. The cap returns zero
    // instead, so the 10 s asked for never turns into a negative wait.
    call.deadline = clock.steady_now() - 1s;
    EXPECT_EQ(cap_to_call(10s, &call, clock), std::chrono::steady_clock::duration::zero());
}

TEST(HelperClient, TheAuthMessageCarriesTheCleanedPurposeAndTheHint) {
    ::unsetenv("CORSANTH_GRANT_MODE");
    asio::io_context io;
    // One script per connection, taken in order. Locking ends the first connection, so the second
    // unlock needs a script of its own.
    FakeHelper helper({ready_then_echo(), ready_then_echo()});
    auto session = new_session(helper.endpoint());
    const std::string cwd = std::filesystem::current_path().string();

    // Cleaning trims the ends, folds the double space into one and drops the zero-width space, so
    // the helper receives "read key".
    EXPECT_EQ(status_text(run_on(io, unlock(session, " read  key\u200B "))), "ok");
    ASSERT_EQ(helper.lines(0).size(), 1u);
    // The whole line is compared as text, so the order of the members counts as well as their
    // values. There is no requested_mode because the environment variable was removed above. The
    // directory is inserted as it is, so the comparison relies on a path that needs no JSON
    // escaping.
    EXPECT_EQ(helper.lines(0)[0], R"({"op":"auth","purpose":"read key","lang":"en","cwd":")" + cwd +
                                      R"(","ppid":0,"session":")" + session->id + R"(","client":"corsanth"})");
    lock_session(*session);

    ::setenv("CORSANTH_GRANT_MODE", "per_use", 1);
    // The environment variable is read at the time of the unlock, not when the session was made:
    // the same session now sends requested_mode. The hint adds the credential member with its type
    // and name.
    EXPECT_EQ(status_text(run_on(io, unlock(session, "read key", ct::ipc::CredentialHint{"api", "openai"}))), "ok");
    ::unsetenv("CORSANTH_GRANT_MODE");
    ASSERT_EQ(helper.lines(1).size(), 1u);
    EXPECT_EQ(helper.lines(1)[0], R"({"op":"auth","purpose":"read key","requested_mode":"per_use","lang":"en",)"
                                  R"("credential":{"type":"api","name":"openai"},"cwd":")" +
                                      cwd + R"(","ppid":0,"session":")" + session->id + R"(","client":"corsanth"})");
    lock_session(*session);

    // The first purpose holds only blanks and zero-width characters, so nothing is left after
    // cleaning and it gets the same message as the empty one.
    for (const char* purpose : {" \u200B\t \u2060 ", ""}) {
        EXPECT_EQ(status_text(run_on(io, unlock(session, purpose))), "An unlock purpose (purpose) is required");
    }
    // Present but under two units after cleaning: refused all the same, and named as short.
    for (const char* purpose : {"x", " x\u200B ", "\xE4\xB8\xAD"}) {
        // The last purpose is three bytes long but a single character, and is still too short, so
        // the length is not measured in bytes. The second one shows that the zero-width space does
        // not help to reach two.
        EXPECT_EQ(status_text(run_on(io, unlock(session, purpose))),
                  "The unlock purpose (purpose) is too short (at least 2 characters)")
            << purpose;
    }
    // The count is still two, from the two good unlocks: a refused purpose is caught before the
    // helper is contacted.
    EXPECT_EQ(helper.connections(), 2u);
    helper.stop();
}

TEST(HelperClient, ConcurrentCallsShareOneUnlockAndGetTheirOwnReplies) {
    asio::io_context io;
    // Lets the test hold back the helper's third reply until the caller has certainly timed out.
    // Without it the reply could arrive in time, and the late case would not be tested.
    std::promise<void> gave_up;
    auto gave_up_seen = gave_up.get_future();
    FakeHelper helper({[&](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(kReady);
        const auto first = c.read_line();
        // Both requests are read before either is answered. This only works if the two calls are
        // under way on one connection at once; if the second waited for the first reply, neither
        // side could go on until a timeout.
        const auto second = c.read_line();
        if (!first || !second)
            return;
        // Answered in the other order.
        c.write(R"({"id":2,"ok":true,"result":"two"})" "\n" R"({"id":1,"ok":true,"result":"one"})" "\n");
        if (!c.read_line())  // id 3, whose caller gives up
            return;
        // The wait is bounded, so a test that fails before it sets the promise does not leave the
        // helper's thread hanging.
        gave_up_seen.wait_for(5s);
        // By now id 3 has no waiting caller. The reader has to drop this line and stay usable,
        // which the answer to id 4 then proves.
        c.write(R"({"id":3,"ok":true,"result":"late"})" "\n");
        if (!c.read_line())  // id 4
            return;
        c.write(R"({"id":4,"ok":true,"result":"four"})" "\n");
        // Keeps the connection open until the session closes it. Returning here would close it
        // from the helper's side, and that by itself locks the session.
        c.until_closed();
    }});
    auto session = new_session(helper.endpoint());
    auto both = [&]() -> asio::awaitable<std::string> {
        auto call = [&](std::string op) -> asio::awaitable<std::string> {
            const auto unlocked = co_await unlock(session, "two calls");
            if (!unlocked)
                co_return unlocked.error().message;
            co_return outcome_text(co_await send(session, op, R"({"k":1})"));
        };
        // These calls only create the coroutines; nothing runs until the && below awaits both
        // together. The `call` closure is a local of this coroutine, so its captures stay valid
        // while they run.
        auto a = call("first");
        auto b = call("second");
        auto [first, second] = co_await (std::move(a) && std::move(b));
        co_return first + " " + second;
    };
    EXPECT_EQ(run_on(io, both()), R"("one" "two")");
    const auto lines = helper.lines(0);
    // One auth line and two requests: had each call unlocked on its own, there would be a second
    // auth line or a second connection.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"id":1,"op":"first","params":{"k":1}})");
    EXPECT_EQ(lines[2], R"({"id":2,"op":"second","params":{"k":1}})");

    EXPECT_EQ(outcome_text(run_on(io, send(session, "third", "{}", 200ms))), "error: Helper response timed out");
    // The timed-out request must have removed its own entry. This is checked before the late reply
    // is released, so that reply cannot be what cleared it.
    EXPECT_EQ(pending_count(*session), 0u);
    gave_up.set_value();
    EXPECT_EQ(outcome_text(run_on(io, send(session, "fourth", "{}"))), R"("four")");
    EXPECT_EQ(pending_count(*session), 0u);
    EXPECT_EQ(helper.connections(), 1u);
    lock_session(*session);
    helper.stop();
}

TEST(HelperClient, AReplyInTheSameWriteAsTheReadyLineReachesItsRequest) {
    asio::io_context io;
    FakeHelper helper({[](FakeConnection& c) {
        if (!c.read_line())
            return;
        // The reply to request 1 is sent before that request exists. The bytes after the first
        // newline have to survive the hand-shake and still find their caller, or the send below
        // would end in its 2 s timeout.
        c.write(std::string(kReady) + R"({"id":1,"ok":true,"result":"early"})" "\n");
        c.until_closed();
    }});
    auto session = new_session(helper.endpoint());
    auto flow = [&]() -> asio::awaitable<std::string> {
        const auto unlocked = co_await unlock(session, "early reply");
        if (!unlocked)
            co_return unlocked.error().message;
        co_return outcome_text(co_await send(session, "get", "{}", 2s));
    };
    EXPECT_EQ(run_on(io, flow()), R"("early")");
    lock_session(*session);
    helper.stop();
}

// How a request that takes array results as text sees each reply: the helper's own bytes
// when the one pass vouches for the line, the value otherwise; malformed lines are dropped
// as before, whatever form waits for them.
TEST(HelperClient, ArrayResultsTakenAsTextAreTheHelpersBytesAndMalformedLinesAreStillDropped) {
    asio::io_context io;
    FakeHelper helper({[](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(kReady);
        // Each entry answers one request and may hold several lines. The first has four: trailing
        // text, a trailing comma and invalid UTF-8 must each be dropped without settling request
        // 1, so that the fourth line can.
        const std::vector<std::string> replies = {
            // For request 1: three malformed lines, then one the tree reads but the text
            // would not give back (a fraction, members out of order).
            R"({"id":1,"ok":true,"result":[1]} x)" "\n" R"({"id":1,"ok":true,"result":[1,]})" "\n"
            "{\"id\":1,\"ok\":true,\"result\":[\"\xC0\xAF\"]}\n"
            R"({"id":1,"ok":true,"result":[{"b":1,"a":2.5}]})" "\n",
            R"({"id":2,"ok":true,"result":[{"a":"x\"\n","b":[]}]})" "\n",
            R"({"id":3,"ok":true,"result":{"reason":"cancelled","status":"approval_expired"}})" "\n",
            R"({"id":4,"ok":true,"result":[1]})" "\n",
            R"({"id":5,"ok":false,"error":"no such type"})" "\n",
        };
        for (const std::string& reply : replies) {
            // Waiting for the next request before each write keeps entry and id in step: the entry
            // at index 0 goes out after request 1, index 1 after request 2, and so on.
            if (!c.read_line())
                return;
            c.write(reply);
        }
        c.until_closed();
    }});
    auto session = new_session(helper.endpoint());
    auto flow = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        const auto unlocked = co_await unlock(session, "text replies");
        if (!unlocked)
            co_return std::vector<std::string>{unlocked.error().message};
        const Json params = Json::object();
        // One form for each reply, in order. Only the fourth request asks for a value, which shows
        // that an array that could be given as text is still parsed when the caller wants it so.
        for (const ResultForm form :
             {ResultForm::text, ResultForm::text, ResultForm::text, ResultForm::value, ResultForm::text}) {
            ReplyOutcome reply = co_await send_with_timeout_as(session, "list", params, 5s, form);
            if (!reply)
                seen.push_back("error: " + reply.error().message);
            else if (const auto* text = std::get_if<ResultText>(&*reply))
                seen.push_back("text " + std::string(text->view()));
            else
                seen.push_back("value " + compact(*std::get<JsonBox>(*reply)));
        }
        co_return seen;
    };
    // Asking for text does not guarantee text. Reply 1 comes back as a value with its members
    // sorted, and reply 3 is an object whose status is rewritten from expired to cancelled because
    // of its reason. Only reply 2 keeps the helper's bytes, escapes included.
    EXPECT_EQ(run_on(io, flow()), (std::vector<std::string>{
                                      R"(value [{"a":2.5,"b":1}])",
                                      R"(text [{"a":"x\"\n","b":[]}])",
                                      R"(value {"reason":"cancelled","status":"approval_cancelled"})",
                                      R"(value [1])",
                                      "error: no such type",
                                  }));
    EXPECT_EQ(pending_count(*session), 0u);
    lock_session(*session);
    helper.stop();
}

// One failed authentication is one wait: when the helper's answer is its own refusal window,
// the worker waits what the helper said instead of starting thirty seconds of its own.
TEST(SessionUnlock, TheHelpersRetryRefusalSetsTheWaitItNames) {
    asio::io_context io;
    TestClock clock;
    FakeHelper helper({[](FakeConnection& c) {
        if (!c.read_line())
            return;
        c.write(nlohmann::json{{"ready", false},
                               {"protocol", 4},
                               {"error", "The last authentication failed; please try again in 25 seconds"}}
                    .dump() +
                "\n");
        c.until_closed();
    }});
    auto session = new_session(helper.endpoint(), clock);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "first"))),
              "The last authentication failed; please try again in 25 seconds");
    // Just under 25 s are left after this step, and the message rounds up to 25. A wait of the
    // worker's own would have said 30.
    clock.advance(10ms);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))),
              "The last authentication failed or was cancelled. Try again in 25 seconds.");
    // The second attempt was refused by the worker itself; the helper saw only the first.
    EXPECT_EQ(helper.connections(), 1u);
    lock_session(*session);
    helper.stop();
}

TEST(SessionUnlock, ARefusedHandShakeSetsTheRefusalForThirtySeconds) {
    asio::io_context io;
    TestClock clock;
    const std::int64_t now = kWallBaseMillis / 1000;
    // The inner lambda copies the text, because the script runs later, when the argument of
    // refuse_with no longer exists.
    auto refuse_with = [](std::string error) {
        return [error](FakeConnection& c) {
            if (!c.read_line())
                return;
            c.write(nlohmann::json{{"ready", false}, {"protocol", 4}, {"error", error}}.dump() + "\n");
            c.until_closed();
        };
    };
    // The helper's error is a string that itself contains JSON. Its expiry is 100 s ahead, so the
    // unlock reports an approval that is still pending.
    const std::string pending_error = R"({"code":"local_approval_timeout","approval_id":"A","expires_at":)" +
                                      std::to_string(now + 100) + "}";
    // The expiry equals the present second, and that already counts as expired: the approval is
    // pending only while its expiry is strictly later than now.
    const std::string expired_error = R"({"code":"local_approval_timeout","approval_id":"A","expires_at":)" +
                                      std::to_string(now) + "}";
    FakeHelper helper({refuse_with(pending_error), refuse_with(expired_error),
                       [](FakeConnection& c) {
                           if (!c.read_line())
                               return;
                           // The helper says it is ready but names protocol 3, where kReady names
                           // 4. Readiness alone is not enough, and the mismatch sets the refusal
                           // like a failed authentication.
                           c.write("{\"ready\":true,\"protocol\":3}\n");
                           c.until_closed();
                       },
                       ready_then_echo()});
    auto session = new_session(helper.endpoint(), clock);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "first"))),
              R"([CORSANTH_APPROVAL_RESULT]{"approval_id":"A","expires_at":)" + std::to_string(now + 100) +
                  R"(,"status":"approval_pending"})");
    EXPECT_TRUE(refusal_set(*session));

    // Of the thirty seconds 19.5 remain, shown rounded up as 20. The approval's own expiry, 100 s
    // ahead, does not lengthen the wait.
    clock.advance(10500ms);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))),
              "The last authentication failed or was cancelled. Try again in 20 seconds.");
    EXPECT_EQ(helper.connections(), 1u);

    // Together with the step before, 40.5 s have passed, which is beyond the thirty, so this
    // unlock connects again and meets the second script.
    clock.advance(30s);  // the expiry is now 40 s in the past by the wall clock too
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))),
              R"([CORSANTH_APPROVAL_RESULT]{"approval_id":"A","expires_at":)" + std::to_string(now) +
                  R"(,"status":"approval_expired"})");
    EXPECT_EQ(helper.connections(), 2u);

    // The second failure started a new wait of thirty seconds, so the clock has to pass that one
    // as well before the third script can be reached.
    clock.advance(31s);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))), "Helper version mismatch; please reinstall");
    EXPECT_TRUE(refusal_set(*session));
    clock.advance(31s);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))), "ok");
    // A successful unlock clears the stored retry time, so a later unlock does not meet an old
    // refusal.
    EXPECT_FALSE(refusal_set(*session));
    lock_session(*session);
    helper.stop();

    // Nothing to connect to: no refusal.
    HelperEndpoint nowhere = helper.endpoint();
    nowhere.connect = ct::test::unverified_connector("/nonexistent/corsanth-helper");
    auto other = new_session(nowhere, clock);
    EXPECT_EQ(status_text(run_on(io, unlock(other, "connect"))), "Cannot connect to the Corsanth helper service (corsanth-helper)");
    EXPECT_FALSE(refusal_set(*other));
    // A failed installation check comes before any connection.
    HelperEndpoint insecure = nowhere;
    // The order matters: the check has to fail first, and the connector below reports a test
    // failure if it is called at all.
    insecure.check_install = [] { return ct::base::Status(ct::base::Error::denied("Insecure installation: x")); };
    insecure.connect = [] () -> asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> {
        ADD_FAILURE() << "connected";
        co_return ct::base::Error::other("no");
    };
    auto third = new_session(insecure, clock);
    EXPECT_EQ(status_text(run_on(io, unlock(third, "connect"))), "Insecure installation: x");
}

// A connector whose connection's other end is already closed.
ct::platform::PipeConnector closed_peer_connector() {
    return []() -> asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            co_return ct::base::Error::from_errno("socketpair");
        ::close(fds[1]);
        ct::platform::PipeConnection connection(co_await asio::this_coro::executor);
        // The connection now owns this descriptor and closes it. With the other end gone, the
        // session can connect, but its first write fails.
        connection.assign(asio::local::stream_protocol(), fds[0]);
        co_return std::move(connection);
    };
}

TEST(SessionUnlock, HandShakeFailuresAndTheirRefusals) {
    asio::io_context io;
    struct Case {
        const char* name;
        FakeHelper::Script script;
        std::string text;
        bool refusal;
    };
    // Each case gives the helper's behaviour, the message expected and whether the failure starts
    // the wait. All four get past sending the auth message, and all four set the refusal.
    const std::vector<Case> cases = {
        {"silent", [](FakeConnection& c) { c.until_closed(); }, "Timed out waiting for system authentication", true},
        {"closes", [](FakeConnection& c) { (void)c.read_line(); },
         "The vault daemon disconnected before authenticating", true},
        {"not ready message",
         [](FakeConnection& c) {
             (void)c.read_line();
             c.write("{\"id\":1,\"ok\":true,\"result\":{}}\n");
             c.until_closed();
         },
         "Helper produced invalid output", true},
        {"line over the bound",
         [](FakeConnection& c) {
             (void)c.read_line();
             // One byte more than a hand-shake line may have, and no newline, so the reader has to
             // give up by length and not wait for the end of the line.
             c.write(std::string(kHandshakeLineLimit + 1, ' '));
             c.until_closed();
         },
         "Helper produced invalid output", true},
    };
    // Every case gets a new helper and a new session, because the refusal left by one case would
    // otherwise answer the next without connecting.
    for (const Case& c : cases) {
        FakeHelper helper({c.script});
        auto session = new_session(helper.endpoint());
        // The call's deadline bounds the hand-shake to two seconds, which keeps the silent case
        // short. It is set before `started` is read, so the time measured may be slightly under 2
        // s; hence the lower bound of 1.9 s.
        const ToolCallContext call{"credential_unlock", std::nullopt, std::chrono::steady_clock::now() + 2s};
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(status_text(run_on(io, unlock(session, "bounds", std::nullopt, &call))), c.text) << c.name;
        EXPECT_EQ(refusal_set(*session), c.refusal) << c.name;
        if (std::string_view(c.name) == "silent") {
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_GE(took, 1900ms);
            EXPECT_LT(took, 4s);
        }
        helper.stop();
    }

    HelperEndpoint closed{[] { return ct::base::Status{}; }, closed_peer_connector()};
    auto session = new_session(closed);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "closed"))), "Cannot write to the helper");
    // The auth message never reached a helper, so no authentication has failed and the next unlock
    // may try at once.
    EXPECT_FALSE(refusal_set(*session));
}

TEST(SessionUnlock, LockingEndsWaitsRunFilesAndTheConnection) {
    asio::io_context io;
    // Holds back the ready line until the session has been locked, so that the hand-shake is
    // certain to be still open when the lock comes.
    std::promise<void> locked;
    auto locked_seen = locked.get_future();
    FakeHelper helper({
        // Answers the hand-shake only after the session was locked.
        [&](FakeConnection& c) {
            if (!c.read_line())
                return;
            locked_seen.wait_for(5s);
            c.write(kReady);
            c.until_closed();
        },
        // Reads one request and stays silent.
        [](FakeConnection& c) {
            if (!c.read_line())
                return;
            c.write(kReady);
            c.until_closed();
        },
        // Reads one request and closes.
        [](FakeConnection& c) {
            if (!c.read_line())
                return;
            c.write(kReady);
            (void)c.read_line();
        },
        ready_then_echo(),
    });
    auto session = new_session(helper.endpoint());
    auto lock_later = [&]() -> asio::awaitable<void> {
        // The delay gives the unlock time to connect and send its auth message. The check for
        // "unlocking" after it confirms that the lock really falls inside the hand-shake.
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_EQ(compact(session_lock_state(*session).second["state"]), R"("unlocking")");
        lock_session(*session);
        locked.set_value();
    };
    auto lock_during_handshake = [&]() -> asio::awaitable<std::string> {
        auto unlocking = unlock(session, "handshake");
        auto locking = lock_later();
        // Runs both to their end on the same context. The locking side returns nothing, so the
        // combined result is just the status of the unlock.
        auto status = co_await (std::move(unlocking) && std::move(locking));
        co_return status_text(status);
    };
    EXPECT_EQ(run_on(io, lock_during_handshake()), "The session was locked during authentication");
    // Locking on purpose is not a failed authentication, so it starts no wait, and the unlock that
    // follows succeeds without moving any clock.
    EXPECT_FALSE(refusal_set(*session));

    // A request waiting for its reply when the session locks; the run files go with it.
    EXPECT_EQ(status_text(run_on(io, unlock(session, "second"))), "ok");
    EXPECT_TRUE(private_run_files_allowed());
    ct::test::TempDir run_dir("ct-run");
    const auto file = run_dir.path() / "1.key";
    ct::test::write_text(file, "secret", 0600);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Registers the file under its name together with the device and inode numbers just read from
    // it and an open descriptor of its directory. After this the session's lock is expected to
    // delete it.
    register_private_run_file(ct::platform::os::PrivateRunDir{run_dir.path(), ct::base::UniqueFd(),
                                                              ct::base::UniqueFd(::open(run_dir.path().c_str(),
                                                                                        O_DIRECTORY | O_CLOEXEC))},
                              "1.key",
                              {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    // The helper never answers this request, so only the lock after 200 ms can end it, well before
    // the five-second timeout of send. The inner closures are locals of this coroutine and so
    // outlive the tasks that use their captures.
    auto lock_while_waiting = [&]() -> asio::awaitable<std::string> {
        auto as_text = [&]() -> asio::awaitable<std::string> { co_return outcome_text(co_await send(session, "get", "{}")); };
        auto locking = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
            co_await timer.async_wait(asio::use_awaitable);
            lock_session(*session);
        };
        auto waiting = as_text();
        auto lock = locking();
        auto text = co_await (std::move(waiting) && std::move(lock));
        co_return text;
    };
    EXPECT_EQ(run_on(io, lock_while_waiting()), "error: Credential vault is locked");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(private_run_files_allowed());
    // A request started on a locked session gets a different message from one that was waiting
    // when the lock came, so callers can tell the two apart.
    EXPECT_EQ(outcome_text(run_on(io, send(session, "get", "{}"))), "error: Credential vault is not unlocked");

    // The helper closing the pipe locks the session; the next unlock connects again.
    EXPECT_EQ(status_text(run_on(io, unlock(session, "third"))), "ok");
    // The third script returns after reading the request, which closes the connection. The waiting
    // request ends as if the session had been locked, and the state below confirms that it was.
    EXPECT_EQ(outcome_text(run_on(io, send(session, "get", "{}"))), "error: Credential vault is locked");
    EXPECT_EQ(compact(session_lock_state(*session).second["state"]), R"("locked")");
    EXPECT_EQ(status_text(run_on(io, unlock(session, "fourth"))), "ok");
    EXPECT_EQ(outcome_text(run_on(io, send(session, "get", "{}"))), R"("get")");
    // One connection for each of the four unlocks, the interrupted one included; the request sent
    // while locked made none.
    EXPECT_EQ(helper.connections(), 4u);
    lock_session(*session);
    helper.stop();
}

TEST(SessionUnlock, TimeToLiveAndRunFilePermission) {
    asio::io_context io;
    TestClock clock;
    FakeHelper helper({ready_then_echo(), ready_then_echo(), ready_then_echo()});
    auto session = new_session(helper.endpoint(), clock, 60min);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "ttl"))), "ok");
    auto [generation, state] = session_lock_state(*session);
    // Both times come from the fixed wall clock, so they can be compared exactly: 01:00:00.123
    // plus the sixty minutes of the session gives 02:00:00.123.
    EXPECT_EQ(compact(state["unlockedAt"]), R"("2026-12-18T01:00:00.123Z")");
    EXPECT_EQ(compact(state["expiresAt"]), R"("2026-12-18T02:00:00.123Z")");
    EXPECT_EQ(compact(state["unlockPurpose"]), R"("ttl")");
    EXPECT_EQ(compact(state["state"]), R"("unlocked")");
    {
        std::lock_guard lock(session->connection_mutex);
        EXPECT_TRUE(session->connection.writer->ttl_task.has_value());
    }
    // An expiry task of an older generation does nothing; one of the current generation locks.
    const auto now = session->clock().steady_now();
    // A timer left over from an earlier unlock must not lock a session that was unlocked again
    // since. The stale generation is tried first, because the current one ends the unlocked state
    // this check needs.
    run_on(io, expire_session_at_ttl(session, generation - 1, now));
    EXPECT_EQ(compact(session_lock_state(*session).second["state"]), R"("unlocked")");
    run_on(io, expire_session_at_ttl(session, generation, now));
    EXPECT_EQ(compact(session_lock_state(*session).second["state"]), R"("locked")");

    // A past time takes the permission back at once while the session stays locked.
    const std::int64_t unix_now = kWallBaseMillis / 1000;
    keep_run_files_until(session, io.get_executor(), unix_now - 1);
    // The permission is still there because it is withdrawn by a task, and the context has not run
    // since that task was started.
    EXPECT_TRUE(private_run_files_allowed());
    run_for(io, 50ms);
    EXPECT_FALSE(private_run_files_allowed());
    // Unlocked in between: the permission stays.
    keep_run_files_until(session, io.get_executor(), unix_now + 1);
    EXPECT_EQ(status_text(run_on(io, unlock(session, "again"))), "ok");
    // The fixed wall time ends in .123 s, so the limit lies 877 ms ahead; 1.3 s of real time is
    // enough for the task to fire. It then has to find the session unlocked and leave the
    // permission alone.
    run_for(io, 1300ms);
    EXPECT_TRUE(private_run_files_allowed());
    lock_session(*session);

    auto forever = new_session(helper.endpoint(), clock, 0ms);
    EXPECT_EQ(status_text(run_on(io, unlock(forever, "no ttl"))), "ok");
    EXPECT_EQ(compact(session_lock_state(*forever).second["expiresAt"]), "null");
    {
        std::lock_guard lock(forever->connection_mutex);
        // Without a time to live there is no expiry task at all, which matches the null expiresAt
        // above.
        EXPECT_FALSE(forever->connection.writer->ttl_task.has_value());
    }
    lock_session(*forever);
    helper.stop();
}

TEST(ReplyLines, RepliesAndLocalApprovalStatuses) {
    // The approval expiries in the table are measured against this: 1001 is still pending, 1000 is
    // already expired.
    const std::int64_t now = 1000;
    struct Case {
        const char* line;
        const char* outcome;  // "skip" for a line that is no reply
    };
    // An error object and a string holding the same JSON have to give the same outcome. Known
    // approval codes become a result with a status; a timeout with an empty approval id or a
    // fractional expiry is not accepted as one and stays a plain error. A line needs a
    // non-negative integer id, a boolean "ok" and the matching "result" or "error", or it is
    // skipped.
    const Case cases[] = {
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_denied","approval_id":"A","reason":"r"}})",
         R"({"approval_id":"A","reason":"r","status":"approval_denied"})"},
        {R"({"id":1,"ok":false,"error":"{\"code\":\"local_approval_denied\",\"approval_id\":\"A\",\"reason\":\"r\"}"})",
         R"({"approval_id":"A","reason":"r","status":"approval_denied"})"},
        {R"({"id":1,"ok":false,"error":{"code":"other","message":"m"}})", R"(error: {"code":"other","message":"m"})"},
        {R"({"id":1,"ok":false,"error":"plain text"})", "error: plain text"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_expired"}})", R"({"status":"approval_expired"})"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_cancelled"}})", R"({"status":"approval_cancelled"})"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_timeout","approval_id":"A","expires_at":1001}})",
         R"({"approval_id":"A","expires_at":1001,"status":"approval_pending"})"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_timeout","approval_id":"A","expires_at":1000}})",
         R"({"approval_id":"A","expires_at":1000,"status":"approval_expired"})"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_timeout","approval_id":"","expires_at":1}})",
         R"(error: {"approval_id":"","code":"local_approval_timeout","expires_at":1})"},
        {R"({"id":1,"ok":false,"error":{"code":"local_approval_timeout","approval_id":"A","expires_at":1.5}})",
         R"(error: {"approval_id":"A","code":"local_approval_timeout","expires_at":1.5})"},
        {R"({"id":1,"ok":true,"result":{"status":"approval_expired","reason":"cancelled"}})",
         R"({"reason":"cancelled","status":"approval_cancelled"})"},
        {R"({"id":1,"ok":true,"result":{"status":"approval_expired","reason":"other"}})",
         R"({"reason":"other","status":"approval_expired"})"},
        {R"({"id":1.5,"ok":true,"result":1})", "skip"},
        {R"({"id":-1,"ok":true,"result":1})", "skip"},
        {R"({"id":1,"ok":"yes","result":1})", "skip"},
        {R"({"id":1,"ok":true})", "skip"},
        {R"({"id":1,"ok":false})", "skip"},
        {R"({"ok":true,"result":1})", "skip"},
        {"not json", "skip"},
    };
    for (const Case& c : cases) {
        // The parsed reply pairs the request id with its outcome. Every line in the table that
        // counts as a reply has id 1, which is checked below.
        const auto reply = parse_reply_line(c.line, now);
        if (std::string_view(c.outcome) == "skip") {
            EXPECT_FALSE(reply) << c.line;
            continue;
        }
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->first, 1u);
        EXPECT_EQ(outcome_text(reply->second), c.outcome) << c.line;
    }
    // With one request per connection the id may be left out, but if present it must be the
    // integer 1; even 1.0 is refused. A line that the session's reader would skip is an error
    // here, as there is no other reply to wait for.
    const Case one_shot[] = {
        {R"({"ok":true,"result":{"a":1}})", R"({"a":1})"},
        {R"({"id":1,"ok":true,"result":{"a":1}})", R"({"a":1})"},
        {R"({"id":2,"ok":true,"result":{}})", "error: Malformed remote helper response"},
        {R"({"id":-1,"ok":true,"result":{}})", "error: Malformed remote helper response"},
        {R"({"id":1.0,"ok":true,"result":{}})", "error: Malformed remote helper response"},
        {R"({"ok":true})", "error: Malformed remote helper response"},
        {R"({"ok":false})", "error: Malformed remote helper response"},
        {R"({"ok":false,"error":"e"})", "error: e"},
        {R"({"ok":false,"error":{"code":"local_approval_denied"}})", R"({"status":"approval_denied"})"},
        {"[1", "error: Malformed remote helper response"},
    };
    for (const Case& c : one_shot)
        EXPECT_EQ(outcome_text(parse_one_shot_reply(c.line, now)), c.outcome) << c.line;
}

TEST(HelperClient, OneShotRequestsAndRemoteQueries) {
    asio::io_context io;
    // The text around the filler is 24 bytes, 21 before it and 3 after it, newline included. With
    // the limit less 23 as filler, the whole comes to one byte over the limit.
    const std::string big = R"({"ok":true,"result":")" + std::string(kOneShotReplyLimit - 23, 'x') + "\"}\n";
    ASSERT_EQ(big.size(), kOneShotReplyLimit + 1);
    FakeHelper helper({
        [](FakeConnection& c) {
            (void)c.read_line();
            c.write(R"({"ok":true,"result":{"remote":true}})" "\n");
        },
        [&](FakeConnection& c) {
            (void)c.read_line();
            c.write(big);
            // The connection stays open after the long reply, so the query has to stop because of
            // the size and cannot rely on the helper closing.
            c.until_closed();
        },
        [](FakeConnection& c) {
            (void)c.read_line();
            c.write(R"({"id":2,"ok":true,"result":{}})" "\n");
        },
        [](FakeConnection& c) { c.until_closed(); },
        [](FakeConnection& c) {
            if (!c.read_line())
                return;
            c.write(kReady);
            c.until_closed();
        },
    });
    auto session = new_session(helper.endpoint());
    EXPECT_EQ(outcome_text(run_on(io, query(session, "remote.status", 2s))), R"({"remote":true})");
    // The request is the only line on this connection: no auth message comes first, so a status
    // query needs no unlock.
    EXPECT_EQ(helper.lines(0), std::vector<std::string>{R"({"id":1,"op":"remote.status","params":{}})"});
    EXPECT_EQ(outcome_text(run_on(io, query(session, "remote.status", 5s))), "error: Malformed remote helper response");
    EXPECT_EQ(outcome_text(run_on(io, query(session, "remote.status", 2s))), "error: Malformed remote helper response");
    // The fourth script never answers. A query on its own connection reports its timeout in other
    // words than one on the session's connection, which the check after the unlock shows.
    EXPECT_EQ(outcome_text(run_on(io, query(session, "remote.status", 300ms))), "error: Remote helper query timed out");

    EXPECT_EQ(status_text(run_on(io, unlock(session, "remote"))), "ok");
    EXPECT_EQ(outcome_text(run_on(io, query(session, "remote.status", 300ms))), "error: Helper response timed out");
    EXPECT_EQ(pending_count(*session), 0u);
    // Four queries with a connection each, then one for the unlock; the last query reused that
    // one, or there would be six.
    EXPECT_EQ(helper.connections(), 5u);
    // The query follows the auth line on the unlocked connection and has id 1, as the first
    // request there; the auth message itself takes no id.
    EXPECT_EQ(helper.lines(4).back(), R"({"id":1,"op":"remote.status","params":{}})");
    lock_session(*session);
    helper.stop();
}

}  // namespace
}  // namespace ct::mcp
