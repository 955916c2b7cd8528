// Pairing as the way a helper without remote approval sets it up: the owner's command line
// names a relay (an offer) or another device's pairing URI (a join); the first set-up then
// makes this helper's remote identity and binds it to that relay (a registration, or the
// relay's completion of the offer, which takes the new device into the offering account), and
// the pairing step follows on the runtime that set-up installed. The binding stays whatever
// the pairing step does, so the answer reports both.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/runtime/startup_context.hpp"

namespace ct::remote {

struct BootstrapPairingOptions {
    RelayControlQueue* queue = nullptr;  // null: the process's relay control queue
    RelayPullOptions task_options;       // for the pairing's relay task
};

// `op` is remote.pair.start ({relay_url}) or remote.pair.complete ({uri}), asked with no
// runtime installed. "remote_unavailable" without the start-up state; "forbidden" for a
// caller other than the command line; the target: `relay_url` a text ("invalid_relay_url")
// through validate_relay_url, or the params a PairJoinIntent ("invalid_json") through
// parse_pair_uri (their codes). Then, one set-up or recovery at a time (the host's set-up
// lock), the first set-up on the blocking lane with the relay enrollment as its registrar:
// one that did not finish is "remote_metadata_unavailable"; one that failed starts the
// runtime of a vault it may have left and answers its own code. After it the answer is a
// success: the pairing step's reply (an offer registered at the relay, or the join finished
// with the offering device), or {sas "", pair_error} with the step's code, with `binding`
// {relay_url without trailing "/", device_id, account_id} of the installed runtime and the
// relay's `recovery_code` when it issued one.
boost::asio::awaitable<RemoteAnswer> bootstrap_pairing(std::shared_ptr<RemoteHostState> host,
                                                       ct::records::RemoteOp op, const ct::base::json::Json& params,
                                                       RemotePeer peer, BootstrapPairingOptions options = {});

}  // namespace ct::remote
