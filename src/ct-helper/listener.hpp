// One listening socket of the helper: its access list, its first-instance lock, the accept
// loop that hands every connection to the socket's handler inside the listener's task, the
// 10-second tick, and the ordered shutdown.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ct-helper/session_registry.hpp"
#include "ct-helper/shutdown_signal.hpp"
#include "ct-async/task_set.hpp"

namespace ct::helper {

using LocalSocket = boost::asio::local::stream_protocol::socket;

// What one kind of socket does with its connections. Every call runs inside the listener's
// task, one at a time.
class PipeHandler {
  public:
    virtual ~PipeHandler() = default;
    // Before the socket exists.
    virtual boost::asio::awaitable<void> start() { co_return; }
    // Each accepted connection, before anything is read from it.
    virtual boost::asio::awaitable<void> admit(LocalSocket socket) = 0;
    // Every 10 seconds, the first at once; missed ticks are skipped.
    virtual boost::asio::awaitable<void> tick() { co_return; }
    // Last step of the shutdown, after the connection tasks.
    virtual void stop() {}
};

struct ListenerSetup {
    std::filesystem::path socket_path;
    // The one user besides root who may connect; none: the access list cannot be built.
    std::optional<uid_t> client_uid;
    std::shared_ptr<ShutdownSignal> shutdown;
    std::shared_ptr<async::TaskSet> tasks;
    std::shared_ptr<SessionRegistry> sessions;  // live local sessions; may be null
};

// Returns when the listener has shut down. A socket that cannot be created ends the
// process ("cannot create <path>: …", "cannot bind <path>: …").
boost::asio::awaitable<void> run_listener(ListenerSetup setup, std::unique_ptr<PipeHandler> handler);

}  // namespace ct::helper
