/*
 * Creates the worker's session and gives its tasks access to the state they share, mostly one
 * field at a time under that field's own mutex. record_client_info sets the client budget, which
 * in_call_wait and tool_wait later apply as an upper limit. An approved result enters through
 * store_resolved_result and leaves either through take_resolved_result or through the expiry task
 * started with it, whichever comes first. Where a function needs two of the locks, it takes them
 * one after the other, copying the value out in between, so the order of locking cannot cause a
 * deadlock.
 */
#include "ct-mcp/session.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/random.hpp"
#include "ct-mcp/continuation.hpp"
#include "ct-mcp/held_requests.hpp"
#include "ct-platform/identity.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::chrono::steady_clock::time_point SessionClock::steady_now() const {
    return steady ? steady() : steady_clock::now();
}

std::chrono::system_clock::time_point SessionClock::wall_now() const {
    return wall ? wall() : std::chrono::system_clock::now();
}

// The cast drops the fraction of a second: a wall clock at 1700000000.9 s gives 1700000000.
std::int64_t SessionClock::unix_seconds() const {
    return std::chrono::duration_cast<seconds>(wall_now().time_since_epoch()).count();
}

Result<std::shared_ptr<Session>> create_session(std::chrono::milliseconds ttl, RuntimeBudgets budgets,
                                                SessionOptions options) {
    // Drawn before anything is allocated, so a failure here leaves no half-made session behind.
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, ct::base::random_bytes(6));
    auto session = std::make_shared<Session>();
    session->id = ct::base::to_hex(bytes);
    session->ttl = ttl;
    session->shared = std::make_shared<SessionShared>(std::move(budgets), std::move(options.clock));
    session->endpoint = std::move(options.endpoint);
    session->hooks = std::move(options.hooks);
    return session;
}

void record_client_info(Session& session, const Json& client_info, std::shared_ptr<ClientPeer> peer) {
    SessionShared& shared = *session.shared;
    const auto text_of = [&](std::string_view key) {
        return std::string(ct::base::json::text_member(client_info, key).value_or(""));
    };
    std::uint64_t budget = 0;
    {
        std::lock_guard lock(shared.budgets_mutex);
        budget = runtime_budget_for_client(shared.budgets, text_of("name"), text_of("version"));
    }
    // Once the flag is set, a repeated initialize leaves client_budget as it stands; the client's
    // info and peer are still replaced below.
    if (!shared.client_timeout_observed.load()) {
        std::lock_guard lock(shared.client_budget_mutex);
        shared.client_budget = seconds(budget);
    }
    {
        std::lock_guard lock(shared.client_info_mutex);
        shared.client_info = JsonBox(client_info);
    }
    // Declared outside the locked block so that the replaced peer, if this was its last reference,
    // is destroyed after peer_mutex is released.
    std::shared_ptr<ClientPeer> old;
    {
        std::lock_guard lock(shared.peer_mutex);
        old = std::exchange(shared.peer, std::move(peer));
    }
}

seconds client_runtime_budget(const Session& session) {
    std::lock_guard lock(session.shared->client_budget_mutex);
    return session.shared->client_budget;
}

seconds in_call_wait(const Session& session) {
    // The budget is copied out so that budgets_mutex is free before client_runtime_budget takes
    // its own lock. With wait_in_call at 40 s and the default client budget of 50 s the result is
    // 40 s.
    seconds wait_in_call{};
    {
        std::lock_guard lock(session.shared->budgets_mutex);
        wait_in_call = session.shared->budgets.wait_in_call;
    }
    return std::min(wait_in_call, client_runtime_budget(session));
}

seconds tool_wait(const Session& session, std::optional<std::uint64_t> requested_seconds) {
    seconds wait_tool_max{};
    {
        std::lock_guard lock(session.shared->budgets_mutex);
        wait_tool_max = session.shared->budgets.wait_tool_max;
    }
    const std::uint64_t requested = requested_seconds.value_or(kWaitToolCeiling.count());
    const seconds smaller = std::min(client_runtime_budget(session), wait_tool_max);
    // The comparison is made on unsigned numbers before a duration is built, so a huge request
    // cannot turn into a negative one. With a limit of 50 s, a request for 30 gives 30 s, one for
    // 90 gives 50 s, and 0 gives no wait. This relies on the limit itself not being negative.
    return requested < static_cast<std::uint64_t>(smaller.count()) ? seconds(requested) : smaller;
}

seconds progress_interval(const Session& session) {
    std::lock_guard lock(session.shared->budgets_mutex);
    return session.shared->budgets.progress_interval;
}

seconds approval_lifetime(const Session& session) {
    std::lock_guard lock(session.shared->budgets_mutex);
    return session.shared->budgets.approval_lifetime;
}

void store_resolved_result(const std::shared_ptr<SessionShared>& shared, const asio::any_io_executor& executor,
                           const std::string& approval_id, const Json& result) {
    // A missing status compares unequal too, so such a result is not kept.
    if (ct::base::json::text_member(result, "status") != std::optional<std::string_view>("ok"))
        return;
    std::int64_t expiry = 0;
    const Json* expires_at = ct::base::json::find_member(result, "expires_at");
    // The unsigned case comes first because nlohmann's is_number_integer is also true for unsigned
    // numbers. Values above the signed 64-bit maximum are cut to it instead of wrapping to a
    // negative time. A negative number is taken as it is and counts as already expired, while a
    // string or a fraction falls through to the default lifetime.
    if (expires_at != nullptr && expires_at->is_number_unsigned())
        expiry = static_cast<std::int64_t>(
            std::min<std::uint64_t>(expires_at->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    else if (expires_at != nullptr && expires_at->is_number_integer())
        expiry = expires_at->get<std::int64_t>();
    else
        expiry = shared->clock.unix_seconds() + kResolvedResultLifetimeSeconds;
    {
        std::lock_guard lock(shared->resolved_mutex);
        // A full store refuses the newcomer rather than dropping an older entry. Returning here
        // also skips the spawn below, so each stored entry gets exactly one expiry task.
        if (shared->resolved_results.contains(approval_id) || shared->resolved_results.size() >= kResolvedResultsMax)
            return;
        shared->resolved_results.emplace(approval_id, ResolvedResult{expiry, JsonBox(result)});
    }
    // Spawned after the lock has ended, since the task takes resolved_mutex itself. The
    // coroutine's parameter is a weak pointer, so a long wait does not keep the shared state
    // alive.
    asio::co_spawn(executor, expire_resolved_result(shared, approval_id, expiry), asio::detached);
}

bool owes_given_up_answers(Session& session) {
    {
        std::lock_guard lock(session.connection_mutex);
        if (!session.connection.given_up.empty())
            return true;
    }
    // connection_mutex is already released here, so the callee is free to take it; std::mutex is
    // not recursive. The two checks are therefore not one snapshot.
    return owes_held_answers(session);
}

std::optional<JsonBox> take_resolved_result(SessionShared& shared, const std::string& approval_id) {
    std::lock_guard lock(shared.resolved_mutex);
    const auto found = shared.resolved_results.find(approval_id);
    if (found == shared.resolved_results.end())
        return std::nullopt;
    // Moving the result out and erasing the entry happen under one lock, so of two callers with
    // the same id only one receives it. The expiry task keeps running and later finds nothing to
    // remove.
    JsonBox result = std::move(found->second.result);
    shared.resolved_results.erase(found);
    return result;
}

asio::awaitable<void> expire_resolved_result(std::weak_ptr<SessionShared> weak, std::string approval_id,
                                             std::int64_t expiry) {
    std::int64_t wait = 0;
    // The strong reference lives only for this if statement and is gone before the coroutine
    // suspends.
    if (const auto shared = weak.lock())
        wait = std::max<std::int64_t>(expiry - shared->clock.unix_seconds(), 0);
    else
        co_return;
    if (wait > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The cap of 2147483647 s, about 68 years, keeps the conversion to the clock's ticks from
        // overflowing. An entry with a later expiry is removed when the cap runs out.
        timer.expires_after(seconds(std::min<std::int64_t>(wait, std::numeric_limits<std::int32_t>::max())));
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (const auto shared = weak.lock()) {
        std::lock_guard lock(shared->resolved_mutex);
        const auto found = shared->resolved_results.find(approval_id);
        // The id alone is not enough: a result stored with expiry 1000 may have been taken and
        // another stored under the same id with 1600. The first task then sees 1600 and leaves the
        // entry to the second task.
        if (found != shared->resolved_results.end() && found->second.expiry == expiry)
            shared->resolved_results.erase(found);
    }
}

Result<steady_clock::time_point> ttl_deadline(std::chrono::milliseconds ttl, const SessionClock& clock) {
    constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::duration::max()).count();
    const steady_clock::time_point now = clock.steady_now();
    // The order matters: the first two tests keep the TTL within what the cast can represent, and
    // only then is it cast. The last test subtracts from the maximum because adding first could
    // overflow. A TTL of zero passes and yields now itself, so a caller must handle "never
    // expires" before asking for a deadline.
    if (ttl.count() < 0 || ttl.count() > max_ms ||
        now.time_since_epoch() > steady_clock::duration::max() - std::chrono::duration_cast<steady_clock::duration>(ttl))
        return Error::other("Session TTL is outside the supported clock range");
    return now + std::chrono::duration_cast<steady_clock::duration>(ttl);
}

std::optional<JsonBox> call_approval_id(const ToolCallContext* call) {
    if (call == nullptr || !call->arguments)
        return std::nullopt;
    const Json* value = ct::base::json::find_member(**call->arguments, "approval_id");
    if (value == nullptr)
        return std::nullopt;
    // The value is boxed with whatever JSON type the client sent; nothing here checks that it is a
    // string.
    return JsonBox(*value);
}

std::optional<JsonBox> call_frontend_continuation(const ToolCallContext* call, std::string_view op, const Json& params) {
    if (call == nullptr)
        return std::nullopt;
    // The builder keeps only the options the pair allows, so the call's other arguments
    // (type, name, purpose) never enter the record.
    Json candidates = call->arguments && (*call->arguments)->is_object() ? **call->arguments : Json::object();
    // Written into a copy, so the call's own arguments stay unchanged. The request's host replaces
    // a `host` argument of the call.
    if (const Json* host = ct::base::json::find_member(params, "frontend_host"))
        candidates["host"] = *host;
    auto continuation = build_frontend_continuation(call->tool, op, candidates);
    if (!continuation)
        return std::nullopt;
    return JsonBox(frontend_continuation_json(*continuation));
}

steady_clock::duration cap_to_call(steady_clock::duration wait, const ToolCallContext* call, const SessionClock& clock) {
    if (call == nullptr || !call->deadline)
        return wait;
    const steady_clock::time_point now = clock.steady_now();
    // Tested before the subtraction so that the result is never a negative time left. A 30 s wait
    // with 12 s to the deadline becomes 12 s.
    if (*call->deadline <= now)
        return steady_clock::duration::zero();
    return std::min(wait, *call->deadline - now);
}

Result<std::uint32_t> parent_process_id(std::uint32_t pid) { return ct::platform::parent_process_id(pid); }

}  // namespace ct::mcp
