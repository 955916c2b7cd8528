/*
 * Two coroutines share one LinkContext. The reporter turns its link status into reports to the
 * helper, and run_transport awaits the supervised link and sends the closing report. The link's
 * work arrives as a LinkTasks value, which relay_link_tasks builds from the outbound pump and the
 * connect loop.
 */
#include "ct-relay-client/link/transport_entry.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-relay-client/link/relay_session.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::shutdown_wait;
using ct::async::ShutdownObserver;

asio::awaitable<void> run_status_reporter(const LinkContext& context, ShutdownObserver shutdown) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // A first tick that is already due makes the first report go out without waiting for a change.
    auto next_tick = std::chrono::steady_clock::now();
    std::uint64_t seen = context.status->snapshot().version;
    for (;;) {
        // Whichever is ready first wins and the others are asked again next time, so none starves.
        tick.expires_at(next_tick);
        auto woken = co_await (shutdown_wait(shutdown) || tick.async_wait(asio::use_awaitable) ||
                               context.status->changed_after(seen));
        if (woken.index() == 0)
            co_return;
        // Counted from the last due time, not from now, so the rhythm does not drift: with an
        // interval of 10 s, a tick due at 100 s and handled at 103 s is followed by one at 110 s.
        if (woken.index() == 1)
            next_tick += context.settings.report_interval;  // a missed tick fires at once
        const LinkStatusSnapshot snapshot = context.status->snapshot();
        // Taken from the very snapshot that is reported, so a change made during the send has a
        // newer version and wakes the next wait.
        seen = snapshot.version;
        const RelayStatusParams report = status_report(snapshot);
        auto sent = co_await (shutdown_wait(shutdown) || context.helper.status(report));
        if (sent.index() == 0)
            co_return;
    }
}

LinkTasks relay_link_tasks() {
    RelaySessionRun session = [](const LinkContext& context, ShutdownObserver shutdown,
                                 std::optional<std::chrono::steady_clock::time_point>& connected_at) {
        return run_session(context, std::move(shutdown), connected_at);
    };
    return LinkTasks{run_outbound_pump, connect_loop_task(std::move(session))};
}

asio::awaitable<RelayStatus> run_transport(std::shared_ptr<LinkContext> context, ShutdownObserver shutdown,
                                           LinkTasks tasks) {
    RelayStatus result = co_await run_relay_link(*context, std::move(shutdown), tasks);
    // Set before the snapshot below, which would otherwise still carry the old state.
    context->status->set(false, result.ok() ? nullptr : &result.error());
    const RelayStatusParams last = status_report(context->status->snapshot());
    (void)co_await context->helper.status(last);
    co_return result;
}

}  // namespace ct::relay_client
