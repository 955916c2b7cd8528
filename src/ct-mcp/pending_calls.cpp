/*
 * Keeps tool calls that ended with a pending approval and runs them again once approved. A guard
 * in run_keeping_pending hands the context's pending slot to keep_pending_call when the call's
 * frame ends; that stores the call by approval id and starts its expiry timer. rerun_pending_call
 * takes the entry out, puts the approved result into a new context's replay slot and goes through
 * the same guard, so a re-run can itself be remembered. The store's map is the shared state, and
 * its mutex is not held while a tool runs or a timer waits.
 */
#include "ct-mcp/pending_calls.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-mcp/router.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::json::Json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The call as JSON without its pending answer: what a remembered call costs to keep.
std::size_t written_size(const PendingToolCall& call) {
    Json written = Json::object();
    written["tool"] = ct::base::json::text(call.tool);
    written["arguments"] = call.arguments ? **call.arguments : Json(nullptr);
    written["op"] = ct::base::json::text(call.op);
    written["params"] = *call.params;
    written["expires_at"] = call.expires_at;
    return ct::base::json::write_compact(written).size();
}

// From now until `expires_at` (UNIX seconds) by the wall clock, at least zero; the wall
// clock's fraction of a second counts, so the entry goes when the purge would take it.
steady_clock::duration time_until(std::int64_t expires_at, const SessionClock& clock) {
    // About 68 years. Capping the distance before the multiplication below keeps the milliseconds
    // from overflowing, and this many seconds still fit a 64-bit count of nanoseconds.
    constexpr std::int64_t kLongest = std::numeric_limits<std::int32_t>::max();  // seconds
    const std::int64_t now_ms =
        std::chrono::duration_cast<milliseconds>(clock.wall_now().time_since_epoch()).count();
    const std::int64_t now_s = now_ms / 1000;
    if (expires_at <= now_s)
        return steady_clock::duration::zero();
    if (expires_at - now_s >= kLongest)
        return std::chrono::seconds(kLongest);
    // With the wall clock at 1000.4 s and `expires_at` 1010 this gives 1010000 - 1000400 = 9600
    // ms, not the 10 s that whole seconds would give.
    return milliseconds(std::max<std::int64_t>(expires_at * 1000 - now_ms, 0));
}

// Keeps the call of a finished or abandoned tool call when the call's frame ends.
class KeepPendingOnExit {
  public:
    KeepPendingOnExit(std::shared_ptr<ToolCallContext> context, std::shared_ptr<PendingCallStore> store,
                      asio::any_io_executor executor)
        : context_(std::move(context)), store_(std::move(store)), executor_(std::move(executor)) {}
    KeepPendingOnExit(const KeepPendingOnExit&) = delete;
    KeepPendingOnExit& operator=(const KeepPendingOnExit&) = delete;
    // Runs on a normal return, on an exception and when the coroutine is destroyed while
    // suspended. An exception must not leave a destructor, so whatever is thrown here ends here.
    ~KeepPendingOnExit() {
        try {
            keep_pending_call(context_->pending, store_, executor_);
        } catch (...) {
            // Out of memory while unwinding: the call is simply not remembered.
        }
    }

  private:
    // Shared ownership keeps the slot readable until the destructor has run, whatever the caller
    // has released by then.
    std::shared_ptr<ToolCallContext> context_;
    std::shared_ptr<PendingCallStore> store_;
    asio::any_io_executor executor_;
};

}  // namespace

std::int64_t PendingCallStore::now_seconds() const { return std::max<std::int64_t>(clock_.unix_seconds(), 0); }

bool PendingCallStore::insert(const std::string& approval_id, PendingToolCall call) {
    // Measured before the lock is taken, so that writing out a large call does not hold up the
    // other users of the store.
    const bool too_long = written_size(call) > kPendingCallBytesMax;
    std::lock_guard lock(mutex_);
    const std::int64_t now = now_seconds();
    // The purge comes before the count, so expired entries do not use up places. An entry whose
    // `expires_at` equals the current second already counts as expired.
    std::erase_if(calls_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    // With 8 live entries every insertion is refused, even one under an id that is already there.
    // A call of exactly 1048576 bytes still fits.
    if (call.expires_at <= now || too_long || calls_.size() >= kPendingCallsMax)
        return false;
    calls_.insert_or_assign(approval_id, std::move(call));
    return true;
}

std::optional<PendingToolCall> PendingCallStore::take(const std::string& approval_id) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(approval_id);
    if (found == calls_.end())
        return std::nullopt;
    // Moved out and erased under one lock, so of two concurrent takers one gets the call and the
    // other nothing.
    PendingToolCall call = std::move(found->second);
    calls_.erase(found);
    return call;
}

void PendingCallStore::expire(const std::string& approval_id, std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(approval_id);
    // If a call stored to expire at 1000 is taken and another stored under the same id until 1300,
    // the first timer finds 1300 here and leaves it alone.
    if (found != calls_.end() && found->second.expires_at == expires_at)
        calls_.erase(found);
}

std::size_t PendingCallStore::size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

bool PendingCallStore::contains(const std::string& approval_id) const {
    std::lock_guard lock(mutex_);
    return calls_.contains(approval_id);
}

void keep_pending_call(PendingSlot& slot, const std::shared_ptr<PendingCallStore>& store,
                       const asio::any_io_executor& executor) {
    // Emptied before any check, so the slot ends up empty whether or not the call is kept.
    std::optional<PendingToolCall> call = slot.take();
    if (!call || !store)
        return;
    const auto id = ct::base::json::text_member(*call->answer, "approval_id");
    if (!id)
        return;
    // The id and the expiry are copied out before the call, whose answer holds the id, is moved
    // into the store.
    std::string approval_id(*id);
    const std::int64_t expires_at = call->expires_at;
    if (!store->insert(approval_id, std::move(*call)))
        return;
    // Computed once from the wall clock and then slept on the steady clock: a later change of the
    // wall clock does not move the timer, but insert's purge follows it.
    const steady_clock::duration wait = time_until(expires_at, store->clock());
    asio::co_spawn(executor, expire_pending_call(std::move(approval_id), expires_at, wait, store), asio::detached);
}

asio::awaitable<void> expire_pending_call(std::string approval_id, std::int64_t expires_at, steady_clock::duration wait,
                                          std::weak_ptr<PendingCallStore> store) {
    if (wait > steady_clock::duration::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(wait);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The store is locked only after the sleep, so a waiting timer does not keep it alive. A wait
    // that ended with an error comes here too.
    if (const auto kept = store.lock())
        kept->expire(approval_id, expires_at);
}

asio::awaitable<ToolOutcome> run_keeping_pending(const std::shared_ptr<McpHandler>& handler,
                                                 const std::shared_ptr<ToolCallContext>& context) {
    // Constructed before the call starts and destroyed after it has ended, so the slot is read
    // once the tool can no longer write to it.
    const KeepPendingOnExit keep(context, handler->pending, co_await asio::this_coro::executor);
    co_return co_await call_tool(handler, context->tool, context->arguments, context.get());
}

asio::awaitable<std::optional<ToolOutcome>> rerun_pending_call(const std::shared_ptr<McpHandler>& handler,
                                                               const std::string& approval_id,
                                                               const Json& approved_result,
                                                               const ToolCallContext* wait_call) {
    // Taken before anything else: the entry is gone even if the re-run fails, and a second wait
    // for the same id gets nothing.
    std::optional<PendingToolCall> call = handler->pending->take(approval_id);
    if (!call)
        co_return std::nullopt;
    const Session& session = *handler->session;
    const steady_clock::duration budget = cap_to_call(client_runtime_budget(session), wait_call, session.clock());
    auto context = std::make_shared<ToolCallContext>();
    context->tool = std::move(call->tool);
    context->arguments = std::move(call->arguments);
    context->deadline = session.clock().steady_now() + budget;
    // The remembered op and params go along with the result, so that the replay can be matched to
    // the request it answers.
    context->replay.put(ReplayEntry{std::move(call->op), std::move(call->params), JsonBox(approved_result)});
    ToolOutcome outcome = co_await run_keeping_pending(handler, context);
    co_return outcome;
}

}  // namespace ct::mcp
