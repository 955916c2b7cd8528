/*
 * Waits for an approval through the helper and tells the client when one is granted.
 * wait_for_approval_in_call first looks for a result already kept in the session's shared state,
 * then sends a bounded query and turns a timeout into a still_pending status. The reader hooks
 * handle messages that arrive outside such a wait, storing a result before announcing it so that a
 * later wait can find it. Both ways lead to notify_approval_granted, where a shared set of ids
 * keeps an approval from being announced twice. A client's timeout cancellation updates the shared
 * budget and is reported to the helper once.
 */
#include "ct-mcp/approval_wait.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-base/ascii_case.hpp"
#include "ct-base/json.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/helper_requests.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::text_member;

namespace {

// The helper may need this long beyond the wait itself to answer.
constexpr std::chrono::seconds kWaitAnswerMargin{2};
// Bounds the wait for the helper's answer to a timeout report; that answer is then dropped.
constexpr std::chrono::seconds kReportTimeout{5};
// The helper counts an approval consumed as it runs the approved request, and its answer to
// that request (a call the client gave up on, whose result this worker keeps) may follow the
// "already consumed" answer on the connection: while a given-up request is owed its answer,
// the kept result is looked for, at most this long.
constexpr std::chrono::seconds kConsumedResultGrace{2};
// The pause between two looks for the kept result; over the grace of 2 seconds that makes about
// 100 looks at most.
constexpr std::chrono::milliseconds kConsumedResultStep{20};

// The kept result of `approval_id`, once it is there; none once no given-up request is owed
// an answer, after the grace, or on a cancellation.
asio::awaitable<std::optional<JsonBox>> kept_result_arriving(const std::shared_ptr<Session>& session,
                                                             const std::string& approval_id) {
    asio::steady_timer step(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kConsumedResultGrace;
    for (;;) {
        // Asked in this order: an answer is kept before its request stops being owed.
        const bool owed = owes_given_up_answers(*session);
        if (auto stored = take_resolved_result(*session->shared, approval_id))
            co_return stored;
        // Tested only after the look above, so even with nothing owed, or with the time used up,
        // the result has been looked for at least once.
        if (!owed || std::chrono::steady_clock::now() >= until)
            co_return std::nullopt;
        step.expires_after(kConsumedResultStep);
        auto [error] = co_await step.async_wait(ct::async::use_tuple);
        // The timer reports an error when its wait is cancelled; the loop then ends without a
        // result.
        if (error)
            co_return std::nullopt;
    }
}

// The member's value, or null.
Json member_or_null(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value ? *value : Json();
}

// The first of `keys` that the row has (null counts as had), else null.
Json first_member(const Json& row, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (const Json* value = find_member(row, key))
            return *value;
    }
    return Json();
}

}  // namespace

bool is_granted_status(std::string_view status) {
    return std::find(kGrantedStatuses.begin(), kGrantedStatuses.end(), status) != kGrantedStatuses.end();
}

asio::awaitable<Outcome> wait_for_approval_in_call(const std::shared_ptr<Session>& session,
                                                   const std::string& approval_id,
                                                   std::chrono::steady_clock::duration wait) {
    // A result that is already kept answers at once, without a query to the helper. Taking it also
    // comes first because the helper may by then count the approval as consumed.
    if (auto stored = take_resolved_result(*session->shared, approval_id))
        co_return std::move(*stored);
    Json params = Json::object();
    params["approval_id"] = text(approval_id);
    params["max_wait_ms"] = whole_milliseconds(wait);
    params["runtime_budget_s"] = runtime_budget_seconds(*session);
    // The margin makes this side give up later than the helper: a wait of 30 seconds is bounded at
    // 32. Near the largest duration the sum would overflow, so the bound stops at the maximum
    // instead.
    const auto bound = wait > std::chrono::steady_clock::duration::max() - kWaitAnswerMargin
                           ? std::chrono::steady_clock::duration::max()
                           : wait + kWaitAnswerMargin;
    const std::string op = "remote.wait";
    auto answer = co_await remote_query(session, op, params, bound);
    Json result;
    if (answer) {
        result = std::move(**answer);
    } else if (ct::base::ascii_lower(answer.error().message).find("timed out") != std::string::npos) {
        // A query that ran out of time says nothing about the user's decision, so it is answered
        // as still pending and the agent can wait again. The case is recognised by "timed out" in
        // the error message, in upper or lower case; other errors go back unchanged.
        result = Json::object();
        result["status"] = text("still_pending");
        result["approval_id"] = text(approval_id);
    } else {
        co_return answer;
    }
    // Consumed may only mean that the result is on its way to this worker, so it is looked for
    // before the status is believed. If none arrives, the consumed status itself is returned.
    if (text_member(result, "status") == std::optional<std::string_view>("already_consumed")) {
        if (auto stored = co_await kept_result_arriving(session, approval_id))
            result = std::move(**stored);
    }
    // The status is read afresh because result may have just been replaced by the kept one.
    const auto status = text_member(result, "status");
    if (status && is_granted_status(*status) && text_member(result, "approval_id"))
        co_await notify_approval_granted(session, result);
    co_return JsonBox(std::move(result));
}

// Sends at most one channel message per remembered approval id, and none for a status that is not
// granted or lacks a text id. The message carries no result; it tells the agent which call will
// fetch it.
asio::awaitable<void> notify_approval_granted(const std::shared_ptr<Session>& session, const Json& status) {
    const auto name = text_member(status, "status");
    const auto id = text_member(status, "approval_id");
    if (!name || !is_granted_status(*name) || !id)
        co_return;
    const std::string approval_id(*id);
    SessionShared& shared = *session->shared;
    {
        std::lock_guard lock(shared.notified_mutex);
        // Insertion and test are one step under the lock, so when two callers bring the same id
        // only the one that inserted it goes on.
        if (!shared.notified_approvals.insert(approval_id).second)
            co_return;
    }
    std::shared_ptr<ClientPeer> peer;
    {
        // The pointer is copied so that the lock is released before the co_await below, while the
        // copy keeps the peer alive until the notification has been sent.
        std::lock_guard lock(shared.peer_mutex);
        peer = shared.peer;
    }
    if (!peer)
        co_return;
    const std::string content = ct::i18n::pick_text(
        "approval " + approval_id + " 已批准；调用 credential_wait_approval(\"" + approval_id +
            "\") 获取本次请求的结果。不要重复发起原请求。",
        "approval " + approval_id + " granted; call credential_wait_approval(\"" + approval_id +
            "\") to get this request's result. Do not repeat the original request.");
    Json meta = Json::object();
    meta["approval_id"] = text(approval_id);
    Json params = Json::object();
    params["content"] = text(content);
    params["meta"] = std::move(meta);
    const std::string method(kChannelNotification);
    auto sent = co_await peer->notify(method, params);
    (void)sent;
}

ReaderHooks approval_reader_hooks() {
    ReaderHooks hooks;
    // Session and message are taken by value, so they live in the coroutine's own frame and stay
    // valid after the caller has returned.
    hooks.pushed_notification = [](std::shared_ptr<Session> session, JsonBox message) -> asio::awaitable<void> {
        co_await notify_approval_granted(session, *message);
    };
    hooks.unclaimed_wait_reply = [](std::shared_ptr<Session> session, std::string approval_id,
                                    JsonBox value) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // Stored before the announcement, because the announcement asks the agent to call the wait
        // tool, which takes the result from this store.
        store_resolved_result(session->shared, executor, approval_id, *value);
        // Only the two members the announcement reads are passed on. If either is missing it
        // becomes null, and notify_approval_granted then returns without sending.
        Json granted = Json::object();
        granted["status"] = member_or_null(*value, "status");
        granted["approval_id"] = member_or_null(*value, "approval_id");
        co_await notify_approval_granted(session, granted);
    };
    return hooks;
}

// Acts only on a cancellation that has a requestId and whose reason mentions a timeout: "Request
// timed out" counts, "stopped by user" does not.
asio::awaitable<void> report_client_timeout(const std::shared_ptr<Session>& session, const Json& cancellation) {
    const auto reason = text_member(cancellation, "reason");
    const Json* request_id = find_member(cancellation, "requestId");
    if (!reason || request_id == nullptr)
        co_return;
    const std::string lowered = ct::base::ascii_lower(*reason);
    if (lowered.find("timeout") == std::string::npos && lowered.find("timed out") == std::string::npos)
        co_return;
    SessionShared& shared = *session->shared;
    {
        // The budget is set on every timeout, before the once-only test below, so later timeouts
        // set it again although they are not reported.
        std::lock_guard lock(shared.client_budget_mutex);
        shared.client_budget = kClientTimeoutBudget;
    }
    // exchange returns the earlier value, so only the first timeout sees false and goes on to
    // report, even if two arrive together.
    if (shared.client_timeout_observed.exchange(true))
        co_return;
    Json report = Json::object();
    report["event"] = text("client_timeout_observed");
    {
        // The client info is copied into the report under the lock, which is released before the
        // query is awaited.
        std::lock_guard lock(shared.client_info_mutex);
        report["clientInfo"] = *shared.client_info;
    }
    report["request_id"] = *request_id;
    report["runtime_budget_s"] = static_cast<std::uint64_t>(kClientTimeoutBudget.count());
    report["agent_pid"] = agent_process_id();
    // Seen only when the worker runs under a test: the helper gives it no standard error.
    const std::string line = ct::base::json::to_std(ct::base::json::write_compact(report)) + "\n";
    (void)ct::base::os::write_all(STDERR_FILENO, line);
    const std::string op(kClientTimeoutOp);
    auto sent = co_await remote_query(session, op, report, kReportTimeout);
    (void)sent;
}

// Reduces each row to an id, a summary and an expiry, accepting either of two names for the id and
// the expiry. Input that is not an array gives an empty array, and a value that is not found
// becomes null, so the three members are present in each summary.
Json pending_approval_summary(const Json& rows) {
    Json out = Json::array();
    if (!rows.is_array())
        return out;
    for (const Json& row : rows) {
        Json summary = Json::object();
        summary["approval_id"] = first_member(row, {"approval_id", "id"});
        const Json* own = find_member(row, "summary");
        const Json* operation = find_member(row, "operation");
        // The row's own summary wins over the one inside operation. A row
        // {"id":"a1","operation":{"summary":"x"},"exp":5} gives approval_id "a1", summary "x" and
        // expires_at 5.
        summary["summary"] = own ? *own : operation ? member_or_null(*operation, "summary") : Json();
        summary["expires_at"] = first_member(row, {"exp", "expires_at"});
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace ct::mcp
