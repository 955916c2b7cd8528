// The joining side's step once the relay matched this helper to an offer: the offering device
// and its account are checked, both sides' six-digit code is computed, and the offering device
// is sent this device's accept, sealed for it and carried by the relay. The pending pairing it
// records then waits for the owners' confirmations.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::int64_t kRelayPairingWindowSecs = 600;

// With the relay's completion `response` of the offer whose 16 token bytes are `token`: the
// offering device's key set (its codes), its account (the runtime's, else "wrong_account", as
// for an offering device with this device's id), the code, the response's `expires_at` (a
// signed 64-bit integer, else "invalid_remote_response") within (now, now + 600] ("expired"),
// the authentication under this account, the count of active grants for all peers, the sealed
// `pair_accept` (id the pairing id, exp `expires_at`); then the pending pairing is recorded
// (joining, its relay part on `target`) before the accept goes to "v1/messages", so a failed
// delivery leaves it with its code and returns the relay's code. Finally the pairing's relay
// task starts with `task_options`. The reply: {sas, expires_at, state "waiting"}. The token is
// zeroed on every path; no state lock is held across a relay job.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> finish_pairing_with_relay(
    std::shared_ptr<RemoteRuntime> runtime, RelayLink target, ct::base::SecretBuffer token,
    ct::records::PairCompleteResponse response, RelayPullOptions task_options = {});

}  // namespace ct::remote
