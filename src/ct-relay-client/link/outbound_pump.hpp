// The outbound pump: moves the envelopes the helper sealed for other devices from the helper's
// outbox into the spool queue. It long-polls the helper for a batch, spools it, wakes the spool
// drain and only then tells the helper the batch is spooled, so the helper lets go of nothing
// that is not on disk here. A batch whose acknowledgement failed comes back in a later poll;
// the queue leaves out what it holds already, and the acknowledgement is sent again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"

namespace ct::relay_client {

// Success once `shutdown` ends one of its waits; a failure to spool ends it with that error.
// Failed polls and acknowledgements are retried after a pause that doubles from the link's
// initial back-off up to its ceiling, each shown as the link status's last error.
boost::asio::awaitable<RelayStatus> run_outbound_pump(const LinkContext& context,
                                                      ct::async::ShutdownObserver shutdown);

}  // namespace ct::relay_client
