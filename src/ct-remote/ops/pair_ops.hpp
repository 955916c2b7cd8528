// The owner's pairing operations as the dispatcher runs them: an offer (registered at the
// relay once this helper has a relay), a device's accept handed over by the owner, and the
// owner's or a device's confirmation.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// On the installed runtime of a helper started as a service: join_pairing_via_relay's offer.
// Otherwise `relay_url` (text, else "invalid_relay_url"): without a `relay_url` setting the
// offer is made for that URL alone; with one (any text, "" included) the URL is validated and
// the offer registered at that relay, its reply given `binding` {relay_url as given,
// device_id, account_id}.
boost::asio::awaitable<RemoteAnswer> pair_start_request_op(const ct::base::json::Json& params,
                                                           std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer);

// A joining device's accept: {sas}. Params naming `uri` join another computer's offer through
// join_pairing_via_relay ("remote_unavailable" when the helper was not started as a service).
boost::asio::awaitable<RemoteAnswer> pair_complete_request_op(const ct::base::json::Json& params,
                                                              std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer);

// Params naming `confirmed` are the owner's answer: for a relay pairing the relay confirmation,
// else the confirmation typed here (false: "user_cancelled"). Otherwise a confirmation record:
// typed by the command line, or signed by the joined device when the agent hands it over. {}.
boost::asio::awaitable<RemoteAnswer> pair_confirm_request_op(const ct::base::json::Json& params,
                                                             std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer);

}  // namespace ct::remote
