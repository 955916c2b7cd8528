// The worker: started by the helper as the vault owner with the name of a private channel. It
// proves itself on the channel, takes the launcher's Context as its own process state, and
// then serves MCP over the same connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-mcp/mcp/transport.hpp"
#include "ct-mcp/session.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::mcp {

inline constexpr std::chrono::seconds kReadyReadLimit{5};

inline constexpr std::string_view kInvalidWorkerReply = "invalid MCP worker reply";
inline constexpr std::string_view kWorkerRejected = "MCP worker was rejected";
inline constexpr std::string_view kInvalidWorkerChannel = "invalid MCP worker channel";
inline constexpr std::string_view kGrantModeName = "CORSANTH_GRANT_MODE";
inline constexpr std::string_view kLanguageName = "CORSANTH_LANG";

struct WorkerOptions {
    // Opens the channel; empty: connect_helper_pipe on the socket the name maps to.
    ct::platform::PipeConnector connect;
    std::chrono::steady_clock::duration ready_limit = kReadyReadLimit;
};

// Connects to `channel`, sends WorkerHello, reads Ready within the limit, checks it and applies
// its Context: the worker outcome with the connection, or failed. Nothing past Ready's line
// feed is read, so MCP bytes the helper relays right behind it stay on the connection.
boost::asio::awaitable<LaunchOutcome> worker_handshake(const std::string& channel, const WorkerOptions& options);

// Makes the Context the process's state: the directory (failure: its os error, nothing else
// changed), CORSANTH_SESSION_TTL_MINUTES, CORSANTH_LANG, CORSANTH_GRANT_MODE (removed when
// the Context has none), then the process language. The only place the program changes its
// environment: it must run while no other thread of the process works.
ct::base::Status apply_worker_context(const ct::platform::Context& context);

// The MCP transport on the channel connection, which it takes over.
std::shared_ptr<layer::LineTransport> make_worker_transport(ct::platform::PipeConnection& channel);

// The end of the worker's session: locked under the connection lock (waiting requests fail
// with "Credential vault is locked", the helper connection closes), private run files removed.
void finish_worker_session(Session& session);

// After the hand-shake: stale run files swept, the session's lifetime and budgets read, the
// session and the tool catalogue built, then MCP served on the channel. Returns only a
// start-up failure (the client's initialisation included); once the service ends the session
// is finished and the process exits with status 0.
boost::asio::awaitable<ct::base::Status> serve_worker(ct::platform::PipeConnection& channel);

}  // namespace ct::mcp
