// The transport entry: runs the relay link of one binding until shutdown or its first fatal
// error, then tells the helper once more that the link is down. The status reporter sends the
// link status to the helper at once, on every change and at every report interval.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/link/link_supervisor.hpp"

namespace ct::relay_client {

// Reports the status until shutdown; never fails, and ignores the outcome of every report.
boost::asio::awaitable<void> run_status_reporter(const LinkContext& context, ct::async::ShutdownObserver shutdown);

// What a bound transport runs beside its reporter: the outbound pump, and the connect loop over
// relay sessions that drain the spool.
LinkTasks relay_link_tasks();

// run_relay_link, then the status set to not connected (with the error when there is one) and
// reported once more (its own deadline, not raced with shutdown); the link's result unchanged.
boost::asio::awaitable<RelayStatus> run_transport(std::shared_ptr<LinkContext> context,
                                                  ct::async::ShutdownObserver shutdown,
                                                  LinkTasks tasks);

}  // namespace ct::relay_client
