#include "ct-relay-client/link/link_supervisor.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-relay-client/link/presence.hpp"
#include "ct-relay-client/link/transport_entry.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::shutdown_wait;
using ct::async::ShutdownObserver;
using Duration = std::chrono::steady_clock::duration;

namespace {

bool link_shut_down(const ShutdownObserver& shutdown) { return shutdown.is_set() || shutdown.is_closed(); }

asio::awaitable<RelayStatus> reporter_task(const LinkContext& context, ShutdownObserver shutdown) {
    co_await run_status_reporter(context, std::move(shutdown));
    co_return RelayStatus{};
}

// Ends the group at the first task that failed; tasks that succeed leave the others running.
struct FirstLinkError {
    asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const RelayStatus& status) const {
        return thrown || !status.ok() ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

// Shutdown drops a session still signing in; one whose presence socket is open is left to end
// by itself, so that its Close frame goes out (its send deadline bounds that).
asio::awaitable<void> shutdown_before_connected(ShutdownObserver shutdown,
                                                const std::optional<std::chrono::steady_clock::time_point>& connected_at) {
    co_await shutdown_wait(std::move(shutdown));
    if (connected_at)
        co_await until_dropped();
}

Duration doubled(Duration value, Duration ceiling) {
    return value >= ceiling / 2 ? ceiling : value * 2;
}

}  // namespace

asio::awaitable<RelayStatus> idle_link_task(const LinkContext&, ShutdownObserver shutdown) {
    co_await shutdown_wait(std::move(shutdown));
    co_return RelayStatus{};
}

asio::awaitable<RelayStatus> run_relay_link(const LinkContext& context, ShutdownObserver shutdown,
                                            const LinkTasks& tasks) {
    // The group completes the tasks in the order they become ready, so none is always first.
    const auto executor = co_await asio::this_coro::executor;
    auto [order, pump_thrown, pump, reporter_thrown, reporter, connect_thrown, connect] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, tasks.pump(context, shutdown), asio::deferred),
            asio::co_spawn(executor, reporter_task(context, shutdown), asio::deferred),
            asio::co_spawn(executor, tasks.connect(context, shutdown), asio::deferred))
            .async_wait(FirstLinkError{}, asio::use_awaitable);
    std::exception_ptr thrown[] = {pump_thrown, reporter_thrown, connect_thrown};
    RelayStatus* results[] = {&pump, &reporter, &connect};
    for (const auto index : order) {
        if (thrown[index])
            std::rethrow_exception(thrown[index]);
        if (!results[index]->ok())
            co_return std::move(*results[index]);
    }
    co_return RelayStatus{};
}

asio::awaitable<BackoffEnd> wait_backoff(const LinkContext& context, Duration delay, ShutdownObserver shutdown) {
    if (link_shut_down(shutdown))
        co_return BackoffEnd::shut_down;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    auto woken = co_await (context.sleeper->sleep(ms) || shutdown_wait(shutdown));
    co_return woken.index() == 1 ? BackoffEnd::shut_down : BackoffEnd::elapsed;
}

asio::awaitable<RelayStatus> connect_loop(const LinkContext& context, ShutdownObserver shutdown,
                                          const RelaySessionRun& session) {
    const Duration base = context.settings.backoff_initial;
    const Duration ceiling = context.settings.backoff_max;
    Duration current = base;
    for (;;) {
        if (link_shut_down(shutdown))
            co_return RelayStatus{};
        std::optional<std::chrono::steady_clock::time_point> connected_at;
        auto ended = co_await (session(context, shutdown, connected_at) || shutdown_before_connected(shutdown, connected_at));
        if (ended.index() == 1 || link_shut_down(shutdown))
            co_return RelayStatus{};
        RelayStatus& result = std::get<0>(ended);
        if (connected_at && context.monotonic() - *connected_at >= context.settings.ping_interval)
            current = base;
        if (result.ok()) {
            context.status->set(false);
            current = base;
            continue;
        }
        // A session whose socket opened has reported the branch that ended it.
        if (!connected_at)
            report_session_end(context, "sign_in", result.error());
        context.status->set(false, &result.error());
        const Duration retry =
            result.error() == RelayClientErrorCode::relay_http ? Duration(result.error().wait()) : Duration::zero();
        const Duration delay = std::max(current, retry);
        current = std::min(ceiling, doubled(current, ceiling));
        if (co_await wait_backoff(context, delay, shutdown) == BackoffEnd::shut_down)
            co_return RelayStatus{};
    }
}

LinkTask connect_loop_task(RelaySessionRun session) {
    return [session = std::move(session)](const LinkContext& context, ShutdownObserver shutdown) {
        return connect_loop(context, std::move(shutdown), session);
    };
}

}  // namespace ct::relay_client
