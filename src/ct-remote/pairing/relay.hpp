// The relay side of a pairing: the pairing URI one device shows and the other is given, and
// the pull loop that fetches the other device's pairing messages from the relay while the
// relay client is not delivering them itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::size_t kPairTokenBytes = 16;

struct PairUri {
    RelayLink link;
    ct::base::SecretBuffer token;  // the 16 token bytes
};

// "ct-pair://" authority "/" token: the relay is reached over http only for a loopback
// address with an explicit port, over https otherwise; the token is 26 upper-case RFC 4648
// base32 characters without padding, canonical, of exactly 16 bytes. A URI that does not
// read so is "invalid_pair_uri"; a relay validate_relay_url refuses keeps its code.
ct::base::Result<PairUri> parse_pair_uri(std::string_view text, RelayControlQueue& queue);
// The same, its link on the process's queue.
ct::base::Result<PairUri> parse_pair_uri(std::string_view text);

// The waiting envelopes of a `pending` result; "invalid_remote_response" for any other kind.
ct::base::Result<std::vector<ct::records::Envelope>> pending_envelopes(ct::records::RelayControlResult result);

// Applies one inbound envelope to the runtime; a blocking call.
using InboundEnvelopeHandler = std::function<ct::base::Status(RemoteRuntime&, const ct::records::Envelope&)>;

struct RelayPullOptions {
    std::shared_ptr<const ct::base::Sleeper> sleeper;  // null: real timers
    std::chrono::milliseconds pause{1000};             // between passes, and before a retry
    InboundEnvelopeHandler handler;                    // empty: handle_inbound_envelope
    // Told when a loop begins and when it ends (nothing is told when none is started).
    std::function<void()> started;
    std::function<void()> ended;
};

// With a pending pairing that runs through the relay, starts its pull loop as a detached
// task on the caller's executor and returns at once; otherwise starts nothing. The loop holds
// the runtime only during a pass, and ends once the runtime is gone, the pairing is no longer
// the one it was started for or has expired, or the relay answers that the pairing is over
// ("replay", "expired", "forbidden", "pair_sas_mismatch", which fail the pairing). Every
// other failure is retried after a pause, with a fresh authentication.
boost::asio::awaitable<void> spawn_relay_task(std::shared_ptr<RemoteRuntime> runtime, RelayLink link,
                                              RelayPullOptions options = {});

}  // namespace ct::remote
