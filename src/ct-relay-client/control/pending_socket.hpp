// The envelopes a relay has pushed to a device, collected by a control job over the presence
// socket kept for the device's session token. The socket stays open between jobs, so what
// arrives in between waits in the connection for the next job; a job reads at most a few
// messages and gives up on a silent relay after a short wait, answering keep-alive pings as
// it goes. The relay's socket table stays held for each whole attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/envelope.hpp"
#include "ct-relay-client/control/relay_url_rules.hpp"

namespace ct::relay_client {

// A message or frame larger than this is a read failure.
inline constexpr std::size_t kPendingMessageLimit = 86'016;
// At most this many messages per job, each awaited at most the read wait.
inline constexpr std::size_t kPendingMessagesPerJob = 8;
inline constexpr auto kPendingReadWait = std::chrono::milliseconds(50);
inline constexpr auto kPendingConnectLimit = std::chrono::seconds(10);
inline constexpr auto kPendingSendLimit = std::chrono::seconds(10);

// The envelopes in arrival order, possibly none. A socket the relay closed (or that failed)
// before any envelope came is replaced once. Failure texts: "invalid_relay_url" when no
// presence URL can be formed, "invalid_remote_response" for a token that is no header value or
// an upgrade without the subprotocol (nothing is kept then), the frame decoder's code for a
// text that is no frame (the socket is kept), "relay_unreachable" for a connection that cannot
// be opened, an answer that cannot be sent, or a replacement closed again without envelopes.
boost::asio::awaitable<ct::base::Result<std::vector<ct::records::Envelope>>> pending_envelopes(
    RelayClientEntry& entry, const ct::base::SecretString& token,
    std::chrono::steady_clock::duration read_wait = kPendingReadWait);

}  // namespace ct::relay_client
