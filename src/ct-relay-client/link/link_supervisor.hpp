// The relay link's three long-running activities, which live and die together: the outbound
// pump, the status reporter and the connect loop. The connect loop runs one relay session
// after another, reports the link as down after each, and between failed sessions waits a
// back-off that doubles from the link's initial delay up to its ceiling, or longer when the
// relay asked for it. Every wait ends early at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/link/outbound_pump.hpp"

namespace ct::relay_client {

// A task of the link beside the reporter: success only after `shutdown`, else its fatal error.
using LinkTask = std::function<boost::asio::awaitable<RelayStatus>(const LinkContext&, ct::async::ShutdownObserver)>;

// A task that only waits for shutdown (where the link has nothing else to run).
boost::asio::awaitable<RelayStatus> idle_link_task(const LinkContext& context, ct::async::ShutdownObserver shutdown);

// The two tasks the link runs beside its status reporter, both always given: a link without its
// connect loop would never drain the spool.
struct LinkTasks {
    LinkTask pump;
    LinkTask connect;
};

// The pump, the status reporter and the connect task together: the first error of any ends
// the link at once and drops the others; success once all three ended with success.
boost::asio::awaitable<RelayStatus> run_relay_link(const LinkContext& context, ct::async::ShutdownObserver shutdown,
                                                   const LinkTasks& tasks);

// One relay session: it sets `connected_at` to `context.monotonic()` the moment its presence
// socket opens, and ends with success when its token's lifetime is over, else with its error.
using RelaySessionRun = std::function<boost::asio::awaitable<RelayStatus>(
    const LinkContext& context, ct::async::ShutdownObserver shutdown,
    std::optional<std::chrono::steady_clock::time_point>& connected_at)>;

enum class BackoffEnd { elapsed, shut_down };

// `delay` on the context's sleeper, raced against shutdown.
boost::asio::awaitable<BackoffEnd> wait_backoff(const LinkContext& context, std::chrono::steady_clock::duration delay,
                                                ct::async::ShutdownObserver shutdown);

// Sessions one after another until shutdown; never fails.
boost::asio::awaitable<RelayStatus> connect_loop(const LinkContext& context, ct::async::ShutdownObserver shutdown,
                                                 const RelaySessionRun& session);

// The connect loop over `session`, as a task of the link.
LinkTask connect_loop_task(RelaySessionRun session);

}  // namespace ct::relay_client
