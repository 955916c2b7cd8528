// The presence loop of one relay session: four branches side by side — the WebSocket keeper,
// the inbound delivery, the spool drain and the session's lifetime — the first to finish
// deciding the session's result and the others dropped with it. Everything here runs on the
// session's one strand (the executor of the task that awaits it).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/inbound_ledger.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/transport/ws_session.hpp"

namespace ct::relay_client {

// Envelopes the keeper took off the socket for the inbound delivery, each its raw JSON text.
using InboundChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
inline constexpr std::size_t kInboundBacklog = 8;

// What the branches of one session share.
struct PresenceSession {
    const LinkContext& context;
    ct::async::ShutdownObserver shutdown;
    WsSession& socket;
    const ct::base::SecretString& token;
    InboundChannel& inbound;
    // Set once the initial pull is delivered; the spool drain waits for it. The session owns
    // the flag, so its end closes the cell for anyone still waiting.
    ct::async::ShutdownFlag& initial_pull_done;
    std::chrono::steady_clock::duration lifetime;
    // What the session has taken off the socket for the helper: the keeper lets only new
    // envelopes and acknowledgements not already waiting into the backlog.
    InboundLedger ledger{};
};

// The spool drain's branch: success only after shutdown, else its error.
using SpoolDrainBranch = std::function<boost::asio::awaitable<RelayStatus>(PresenceSession&)>;

// Waits until the awaiting task is dropped.
boost::asio::awaitable<void> until_dropped();

// A drain with nothing to drain: it never finishes by itself.
boost::asio::awaitable<RelayStatus> no_spool_drain(PresenceSession& session);

// The keeper: reads every message the relay pushes, answers its keep-alive traffic, pings the
// relay every ping interval and declares the link dead after two silent ones, and hands
// envelope frames to the inbound channel without waiting. A new envelope that finds the
// channel full or closed ends the session; a copy of one already waiting there is dropped, and
// a copy of one the helper took goes in as an acknowledgement, or is dropped when there is no
// room (the relay sends it again). Shutdown sends a Close frame and finishes with success.
boost::asio::awaitable<RelayStatus> websocket_keeper(PresenceSession& session);

// The four branches until the first finishes; the lifetime's end is success. A failure is
// reported as event 1006 with the branch that ended the session.
boost::asio::awaitable<RelayStatus> presence_loop(PresenceSession& session, const SpoolDrainBranch& drain);

// Event 1006: the session ended in `part` (sign_in, keeper, inbound, spool_drain) with `error`.
void report_session_end(const LinkContext& context, std::string_view part, const RelayClientError& error);

}  // namespace ct::relay_client
