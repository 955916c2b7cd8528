// The transport entry: runs the relay link of one binding until shutdown or its first fatal
// error, then tells the helper once more that the link is down. The status reporter sends the
// link status to the helper at once, on every change and at every report interval.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"

namespace ct::relay_client {

// A task of the link beside the reporter (the outbound pump and the connect loop): success
// only after `shutdown`, else its fatal error.
using LinkTask = std::function<boost::asio::awaitable<RelayStatus>(const LinkContext&, ct::async::ShutdownObserver)>;

// A task that only waits for shutdown (where the link has nothing else to run).
boost::asio::awaitable<RelayStatus> idle_link_task(const LinkContext& context, ct::async::ShutdownObserver shutdown);

// Reports the status until shutdown; never fails, and ignores the outcome of every report.
boost::asio::awaitable<void> run_status_reporter(const LinkContext& context, ct::async::ShutdownObserver shutdown);

// The reporter and `tasks` together: the first task's error, dropping the rest, or success
// once shutdown ended them.
boost::asio::awaitable<RelayStatus> run_relay_link(const LinkContext& context, ct::async::ShutdownObserver shutdown,
                                                   const LinkTask& tasks);

// run_relay_link, then the status set to not connected (with the error when there is one) and
// reported once more (its own deadline, not raced with shutdown); the link's result unchanged.
boost::asio::awaitable<RelayStatus> run_transport(std::shared_ptr<LinkContext> context,
                                                  ct::async::ShutdownObserver shutdown,
                                                  LinkTask tasks = idle_link_task);

}  // namespace ct::relay_client
