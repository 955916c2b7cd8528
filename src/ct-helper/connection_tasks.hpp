// The two tasks a helper-pipe listener spawns per admitted connection. Each holds one
// connection permit for its whole life; the body it runs is given by the caller (the
// first-message router, or the local session).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-helper/connection_limits.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::helper {

// Runs the router until it ends, then gives the permit back (also when it is cancelled).
boost::asio::awaitable<void> router_task(async::ConnectionPermit permit,
                                         boost::asio::awaitable<void> router);

// One local session: counts it as active and registers `duplicate` (a second descriptor of
// its socket) under the next session number, runs `session`, writes
// "corsanth-helper: session protocol error: <text>" as one line when it fails, then takes
// the registry entry out (closing the duplicate), uncounts it and gives the permit back.
// The releases happen on every path, cancellation included; nothing is sent to the client.
boost::asio::awaitable<void> session_task(ListenerCells cells, SessionBook book,
                                          async::ConnectionPermit permit, base::UniqueFd duplicate,
                                          boost::asio::awaitable<base::Status> session);

}  // namespace ct::helper
