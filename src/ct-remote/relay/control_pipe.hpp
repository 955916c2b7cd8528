// The relay client's three requests on the relay job queue: collect the next job, have the
// identity key sign the relay's challenge for an authentication job, and hand a job's
// result back. Only the relay caller is served; the others are refused before their params
// are read, because whoever is served here can have any challenge signed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/state/remote_answer.hpp"

namespace ct::remote {

// Poll {"request": job or null}, sign {"sig_b64"}, complete {"ok": true}; params that do not
// read are "invalid_json"; an error answer carries its code as its message.
boost::asio::awaitable<RemoteAnswer> serve_relay_control(RelayControlQueue& queue, ct::records::RemoteOp op,
                                                         ct::base::json::Json params, RemoteCaller caller);

// The same on the process's queue.
boost::asio::awaitable<RemoteAnswer> serve_relay_control(ct::records::RemoteOp op, ct::base::json::Json params,
                                                         RemoteCaller caller);

}  // namespace ct::remote
