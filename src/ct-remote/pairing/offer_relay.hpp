// An offer made on this helper and registered at a relay, so that the relay can match the
// device that later presents its token. When this device holds a strong approval key the
// owner confirms the start at the strong level first, and the key proves it can still sign.
// The helper never talks to the relay itself: each exchange is a relay control job.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// This device's strong approval key and the runtime's signer for it, as every pairing step
// that signs at the strong level takes them.
struct StrongPairingSigner {
    ct::records::ApprovalKey key;
    RemoteSigner* signer = nullptr;
};

// The key's codes ("unsupported_authority", "invalid_key"), then "key_unavailable" when the
// runtime holds no strong signer.
ct::base::Result<StrongPairingSigner> strong_pairing_signer(const RemoteRuntime& runtime,
                                                            const ct::records::DeviceRecord& own);

// A new offer for the relay of `target` ("https://" and the target's host, whatever its
// scheme), registered there under the relay's pairing id; the reply exactly as
// create_pair_offer made it. "invalid_relay_url" for a target without "://"; the offer's own
// codes; "invalid_pair_expiration", "unknown_token", "invalid_encoding" for an offer that does
// not read (the offer stays). With a strong key: the owner's refusal or "insufficient_level",
// then the key's codes, "key_unavailable" without a strong signer, the signature's codes;
// each of these ends the offer with "pair_rejected". The relay's and the queue's codes,
// "invalid_json" and "invalid_remote_response" leave the offer unregistered. Once the relay
// answered: "unknown_token" when no offer is pending any more, "wrong_pairing" when another
// replaced it (that one is left alone). On success the pairing's relay task is started with
// `task_options`. No state lock is held across the owner's answer or a relay job.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> register_pair_offer_at_relay(
    std::shared_ptr<RemoteRuntime> runtime, RelayLink target, RelayPullOptions task_options = {});

}  // namespace ct::remote
