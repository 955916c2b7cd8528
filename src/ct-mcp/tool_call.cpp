/*
 * Serves a tools/call request by checking its params and then awaiting two phases in turn, a
 * refresh of the approval budgets and the tool itself. Each phase is raced against a watcher that
 * sends progress notifications and returns once the client cancels, so the side that finishes
 * first decides the answer. Both phases share one CallProgress and one deadline fixed before the
 * first, which makes elapsed time run from the start of the call, not of the phase. A cancellation
 * in either phase gives the approval_pending answer in place of a tool outcome.
 */
#include "ct-mcp/tool_call.hpp"

#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/pending_calls.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::json::Json;
using layer::Answer;
using layer::RequestContext;
using layer::RpcError;
using std::chrono::steady_clock;

namespace {

// Ends the request as a protocol error, not as a tool result that reports a failure.
Answer invalid_params(std::string message) {
    return Answer::failure(RpcError{layer::kInvalidParams, std::move(message), std::nullopt});
}

// What a client that stopped waiting is told: the approval is still pending.
Answer approval_pending_answer() {
    return Answer::result(JsonBox(render_approval_status(Json::object({{"status", "approval_pending"}}))));
}

// Completes once the client has cancelled the request; never for a request it cannot cancel.
asio::awaitable<void> until_cancelled(const RequestContext& request) {
    if (request.cancellation) {
        co_await request.cancellation->wait();
        co_return;
    }
    // A plain return here would look like a cancellation to the race, so the coroutine waits on a
    // timer set to the largest time point and ends when the other side wins and cancels it.
    asio::steady_timer never(co_await asio::this_coro::executor, steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

// An operation's value boxed, so that a race never merges its alternatives with the other
// side's (a value that is itself a variant would be).
template <typename T>
struct Finished {
    T value;
};

template <typename T>
asio::awaitable<Finished<T>> boxed(asio::awaitable<T> operation) {
    T value = co_await std::move(operation);
    co_return Finished<T>{std::move(value)};
}

// The operation's value, or none when the client cancelled first (the operation is then
// dropped where it stands and has unwound before this returns).
template <typename T>
asio::awaitable<std::optional<T>> with_progress(asio::awaitable<T> operation, steady_clock::duration interval,
                                                CallProgress& progress, const SessionClock& clock,
                                                const RequestContext& request) {
    // Asio awaitables start lazily: neither side runs until the race below awaits both. The
    // references given to the watcher stay valid because this frame and its caller's are suspended
    // meanwhile.
    auto running = boxed(std::move(operation));
    auto watching = watch_progress(interval, progress, clock, request);
    // The watcher returns normally just when the request is cancelled, so index 1 means
    // cancellation and index 0 a finished operation.
    std::variant<Finished<T>, std::monostate> raced = co_await (std::move(running) || std::move(watching));
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced).value);
    co_return std::nullopt;
}

// The helper's approval settings may lower the budgets before the tool starts; bounded by the
// call's deadline.
asio::awaitable<bool> refresh_budgets(const std::shared_ptr<Session>& session, steady_clock::time_point deadline) {
    // Lives in this coroutine's frame, so the pointer passed on is good until the awaited refresh
    // has ended, and no longer.
    ToolCallContext bounded;
    bounded.deadline = deadline;
    co_await refresh_approval_budgets(session, &bounded);
    // with_progress wraps the value in std::optional, which cannot hold void; the true merely
    // marks that the refresh ran to its end.
    co_return true;
}

}  // namespace

Json progress_params(const JsonBox& token, steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // duration_cast drops the fraction: after 12.7 s, progress is 12.7 while the message says 12.
    const std::string whole = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    Json params = Json::object();
    params["progressToken"] = *token;
    params["progress"] = seconds;
    params["message"] = ct::base::json::text(
        ct::i18n::pick_text("等待 Corsanth 审批（已等待 " + whole + " 秒）", "Waiting for Corsanth approval (" + whole + " s elapsed)"));
    return params;
}

asio::awaitable<void> watch_progress(steady_clock::duration interval, CallProgress& progress, const SessionClock& clock,
                                     const RequestContext& request) {
    // Without a token or peer there is nobody to notify, and an interval of zero or less would
    // make the timer fire at once in every round. Cancellation must still be watched, because it
    // ends the race.
    if (!request.progress_token || !request.peer || interval <= steady_clock::duration::zero()) {
        co_await until_cancelled(request);
        co_return;
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        // Catches a cancellation that arrived while the previous notification was being sent,
        // before another tick is awaited.
        if (request.cancellation && request.cancellation->cancelled())
            co_return;
        // Counted from the last notification, so a tick taken late moves the next one too.
        tick.expires_after(progress.last + interval - clock.steady_now());
        auto cancelled = until_cancelled(request);
        auto raced = co_await (std::move(cancelled) || tick.async_wait(asio::use_awaitable));
        if (raced.index() == 0)
            co_return;
        // Set to the actual sending time, not the planned one: with a 10 s interval, a tick
        // handled at 13 s puts the next at 23 s, not 20 s. The value also carries into the call's
        // second phase.
        progress.last = clock.steady_now();
        const JsonBox params(progress_params(*request.progress_token, progress.last - progress.start));
        const std::string method = "notifications/progress";
        // A notification that cannot be sent changes nothing for the call.
        (void)co_await request.peer->notify(method, params);
    }
}

asio::awaitable<ToolOutcome> run_tool_call(const std::shared_ptr<McpHandler>& handler, const std::string& tool,
                                           const std::optional<JsonBox>& arguments, steady_clock::time_point deadline,
                                           std::shared_ptr<layer::Cancellation> cancellation) {
    // Made anew for each call, so no deadline, arguments or cancellation carry over from an
    // earlier one.
    auto context = std::make_shared<ToolCallContext>();
    context->cancellation = std::move(cancellation);
    context->tool = tool;
    context->arguments = arguments;
    context->deadline = deadline;
    co_return co_await run_keeping_pending(handler, context);
}

asio::awaitable<Answer> handle_tool_call(const std::shared_ptr<McpHandler>& handler, const RequestContext& request) {
    // Precondition: the request has params, since they are dereferenced without a test.
    const Json& params = *request.params;
    const Json* name = ct::base::json::find_member(params, "name");
    if (name == nullptr || !name->is_string())
        co_return invalid_params("invalid tools/call params: name must be a string");
    // Absent and null arguments mean the same and leave the box empty; {} gives a present, empty
    // object, while an array or a string is refused.
    const Json* given = ct::base::json::find_member(params, "arguments");
    if (given != nullptr && !given->is_null() && !given->is_object())
        co_return invalid_params("invalid tools/call params: arguments must be an object");
    std::optional<JsonBox> arguments;
    if (given != nullptr && given->is_object())
        arguments = JsonBox(*given);
    const std::string tool = ct::base::json::to_std(name->get_ref<const ct::base::json::String&>());
    // Points into the boxed copy held by this frame, or is null when no arguments were given.
    const Json* args = arguments ? &**arguments : nullptr;

    // Arguments the tool could not use are refused before the helper hears of the call.
    if (tool == kWaitToolName) {
        // The record is read just to test it and then dropped; the tool's route reads the
        // arguments again when it runs.
        const auto wait_args = read_args<WaitArgs>(args);
        if (!wait_args)
            co_return invalid_params(wait_args.error().message);
    }
    if (args != nullptr && accepts_approval_retry(tool)) {
        // Leaving approval_id out is fine. When given, it must be text with something besides
        // white space, so 7, "" and "  " are all refused.
        const Json* approval_id = ct::base::json::find_member(*args, "approval_id");
        if (approval_id != nullptr &&
            (!approval_id->is_string() ||
             ct::base::trim_white_space(ct::base::json::to_std(approval_id->get_ref<const ct::base::json::String&>()))
                 .empty()))
            co_return invalid_params(ct::i18n::pick_text(kApprovalIdInvalidZh, kApprovalIdInvalidEn));
    }

    const std::shared_ptr<Session>& session = handler->session;
    const SessionClock& clock = session->clock();
    CallProgress progress;
    progress.start = clock.steady_now();
    progress.last = progress.start;
    // Fixed before the refresh, so time spent there counts against the tool: with a budget of 60 s
    // and a refresh of 4 s, 56 s remain. Budgets changed by the refresh do not move this deadline.
    const steady_clock::time_point deadline = progress.start + client_runtime_budget(*session);

    // Nothing is refreshed yet: the coroutine first runs inside with_progress, so the interval
    // read next still reflects the session before the refresh.
    auto refreshing = refresh_budgets(session, deadline);
    const steady_clock::duration first_interval = progress_interval(*session);
    const std::optional<bool> refreshed =
        co_await with_progress(std::move(refreshing), first_interval, progress, clock, request);
    // Cancelled during the refresh: the tool has not been started, yet the client gets the same
    // answer as for a later cancellation.
    if (!refreshed)
        co_return approval_pending_answer();

    // The tool name and arguments are passed by reference, so both locals must outlive the race
    // below.
    auto running = run_tool_call(handler, tool, arguments, deadline, request.cancellation);
    // Read again because the refresh may have changed the session's settings.
    const steady_clock::duration interval = progress_interval(*session);
    std::optional<ToolOutcome> outcome = co_await with_progress(std::move(running), interval, progress, clock, request);
    if (!outcome)
        co_return approval_pending_answer();
    co_return layer::map_tool_outcome(std::move(*outcome), layer::client_declares_tasks(request));
}

}  // namespace ct::mcp
