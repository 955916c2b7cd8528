// The remote session: one connection's newline-delimited remote requests, served one at a
// time on the relay socket (the relay client) and on the helper socket (the owner's
// programs). Lines the session cannot take end it after their reply; every refusal of its own
// is recorded in the remote audit chain while remote approval runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/listener.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/ops/request_entry.hpp"

namespace ct::helper {

inline constexpr std::uint64_t kRemoteSessionProtocol = 4;

// {"error":{"code":code,"message":message},"ok":false}, with the request's `id` when given.
ct::base::json::Json remote_failure(std::string_view code, std::string_view message,
                                    const ct::base::json::Json* id = nullptr);

// One session's state. `runtime` is the handle taken when the session started (none while
// remote approval was not running); each request runs on it unless it has been replaced or
// poisoned since, then on the one installed at that moment.
class RemoteSession {
  public:
    // `received`: bytes already read from the connection, ahead of what it still sends.
    RemoteSession(LocalSocket socket, std::shared_ptr<remote::RemoteRuntime> runtime, remote::RemotePeer peer,
                  ct::base::SecretBuffer received = {},
                  remote::RemoteDispatcher dispatch = remote::dispatch_remote_op);

    // Serves the connection until the session stops, and never writes after it decided to;
    // the connection is closed then. How it stopped, for callers that look: the code it
    // stopped on (none at a clean end, when the client left or a write failed). Callers on
    // the sockets ignore it.
    boost::asio::awaitable<std::optional<std::string>> serve();

    // Whether an MCP client asked for approval notifications on this connection (never undone).
    bool subscribed() const { return subscribed_.load(); }

  private:
    boost::asio::awaitable<std::optional<std::string>> serve_lines();
    boost::asio::awaitable<std::shared_ptr<remote::RemoteRuntime>> runtime_for_request();

    LocalSocket socket_;
    std::shared_ptr<remote::RemoteRuntime> runtime_;
    remote::RemotePeer peer_;
    ct::base::SecretBuffer received_;
    remote::RemoteDispatcher dispatch_;
    std::atomic<bool> subscribed_{false};
};

// RemoteSession(...).serve() for the sockets' callers.
boost::asio::awaitable<std::optional<std::string>> serve_remote_session(
    LocalSocket socket, std::shared_ptr<remote::RemoteRuntime> runtime, remote::RemotePeer peer,
    ct::base::SecretBuffer received = {});

}  // namespace ct::helper
