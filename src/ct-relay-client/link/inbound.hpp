// The inbound delivery of a relay session: the envelopes the relay holds for this device are
// pulled once at the start, then those the keeper takes off the socket follow; each goes to
// the helper first and is acknowledged to the relay only once the helper has it. Nothing is
// kept on disk: an envelope not acknowledged stays with the relay.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/presence.hpp"

namespace ct::relay_client {

// The pull raced against shutdown (which ends the branch with success), its envelopes
// delivered in order, the initial-pull flag raised, then the channel until shutdown (success)
// or its closing (relay_unreachable). The first failed delivery ends the branch with its code.
boost::asio::awaitable<RelayStatus> inbound_delivery(PresenceSession& session);

// One envelope to the helper, then its acknowledgement. An envelope whose `id` and `type` do
// not read still reaches the helper, and ends with relay_protocol_error unacknowledged. One the
// helper already took in this session is acknowledged again without a helper call. The
// helper decides what a refusal means: it answers success for an envelope it refuses for good
// (acknowledged, so it is dropped), and an error only where a later try may fare otherwise
// (it is busy, its store unavailable), which ends the session with the envelope left to the
// relay.
boost::asio::awaitable<RelayStatus> deliver_inbound(PresenceSession& session, std::string envelope);

}  // namespace ct::relay_client
