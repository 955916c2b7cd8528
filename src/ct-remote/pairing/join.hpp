// Pairing a helper with another device through a relay it is not bound to yet: the helper
// first binds itself to that relay (authenticating there, registering when the relay does not
// know it, or letting the relay's completion of the offer take it into the offering device's
// account), rebuilds its runtime on the account the relay named and installs it, records the
// relay, and only then runs the pairing step itself. The pairing step's failure is reported
// beside the binding that was made, since the binding is not undone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/runtime/startup_context.hpp"

namespace ct::remote {

enum class PairingJoinMode : std::uint8_t {
    offer,  // this helper offers a pairing: params {relay_url}
    join,   // this helper joins another device's offer: params {uri}
};

struct PairingJoinOptions {
    RelayControlQueue* queue = nullptr;  // null: the process's relay control queue
    RelayPullOptions task_options;       // for the pairing's relay task
};

// The `relay_url` setting a binding leaves: the link's URL without its trailing "/", set by
// "local" at the runtime's time, under the runtime's state lock; that text is returned.
boost::asio::awaitable<ct::base::Result<std::string>> record_bound_relay_url(RemoteRuntime& runtime,
                                                                            const RelayLink& link);

// The relay a pairing binds this helper to, and for a join the offer's 16 token bytes.
struct PairingRelayTarget {
    RelayLink link;
    std::optional<ct::base::SecretBuffer> token;
};
// An offer's: `relay_url` a text ("invalid_relay_url") through validate_relay_url. A join's:
// the pairing URI through parse_pair_uri. `queue` null: the process's relay control queue.
ct::base::Result<PairingRelayTarget> offer_relay_target(const ct::base::json::Json& params, RelayControlQueue* queue);
ct::base::Result<PairingRelayTarget> join_relay_target(std::string_view uri, RelayControlQueue* queue);

// The `relay_url` of a binding: the link's URL without its trailing "/".
std::string bound_relay_url(const RelayLink& link);

// The reply of a pairing step made after a binding, which the step's failure does not undo:
// the step's reply, or {sas "", pair_error} with its code ("invalid_json" for a reply that is
// no object), with `binding` {relay_url, and the device_id and account_id of `runtime`} and
// `recovery_code` when the binding registered the device and the relay issued one.
ct::base::json::Json bound_pairing_reply(ct::base::Result<ct::base::json::Json> step, std::string_view relay_url,
                                         const RemoteRuntime& runtime, std::optional<std::string_view> recovery_code);

// One binding and pairing at a time (the host's set-up lock, held across every wait), for the
// command line only ("forbidden"), on `runtime` while it is the installed one
// ("remote_identity_changed"). A join reserves the device (require_unpaired_device) before it
// talks to the relay; an offer only when the relay does not know the device or names another
// account. A failure before the binding clears that reservation; once the new runtime is
// installed it stays, whatever follows. The reply is the pairing step's (or {sas "",
// pair_error}) with `binding` {relay_url without trailing "/", device_id, account_id} and,
// when this call registered the device, the relay's `recovery_code`. No state lock is held
// across a relay job.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> join_pairing_via_relay(
    std::shared_ptr<RemoteHostState> host, RemoteCaller caller, PairingJoinMode mode, const ct::base::json::Json& params,
    std::shared_ptr<RemoteRuntime> runtime, PairingJoinOptions options = {});

}  // namespace ct::remote
