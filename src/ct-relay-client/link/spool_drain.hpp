// The spool drain: while a relay session is up, empties the spool queue in order. For the run
// of envelopes at the front of the oldest entry it first asks the helper which are stale and
// drops those, uploads the rest with the relay call of their class, tells the helper they were
// accepted and only then removes them from disk, so a failure or a kill anywhere uploads the
// same run again in a later session and loses nothing. A refusal of the relay's that no retry
// changes (a permanent 4xx) is the exception: that run is taken off with an event, and the
// entries behind it go on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"

namespace ct::relay_client {

// What the drain takes of the session it is a branch of.
struct DrainSession {
    // Set once the session's inbound delivery has delivered the initial pull; a setter that
    // goes without setting it means the session is ending.
    ct::async::ShutdownObserver initial_pull_done;
    // The session's token, sent with every upload.
    const ct::base::SecretString* session_token = nullptr;
};

// Success when shutdown ends it; else the first failure, which ends the session: the queue's
// own error, helper_unavailable or another helper call's code, helper_protocol_error for a
// retired count the helper may not give, relay_protocol_error for an upload the relay did not
// take whole, the relay call's error, or relay_unreachable when the session ended before its
// initial pull was delivered. The relay call's error ends it only when a later try may fare
// otherwise: a status outside 4xx, or 401, 408 or 429. For a decision or a cancel, 404 and 409
// say the relay has nothing to take (event 1007); any other 4xx drops the run (event 1008).
boost::asio::awaitable<RelayStatus> spool_drain(const LinkContext& context, DrainSession session,
                                                ct::async::ShutdownObserver shutdown);

}  // namespace ct::relay_client
