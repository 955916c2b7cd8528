// The owner's confirmation of a pairing that runs through the relay: the code compared, the
// owner asked (in the agent's pairing dialog, or confirming at this computer), the confirmation
// signed with the strong key, sealed for the other device and handed to the relay, and the
// pairing completed once both sides confirmed. The state lock is never held across the owner,
// the signing or a relay job; the pending pairing is checked again before each change.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The `pair_confirm` message for the other device of a relay pairing: id the pairing id, exp
// the pairing's expiry, the confirmation (its `sig` included) as plaintext. Nothing is queued.
ct::base::Result<ct::records::Envelope> enqueue_pair_confirm_envelope(const OutboundContext& outbound,
                                                                      const ct::records::DeviceRecord& peer,
                                                                      std::string_view pairing_id,
                                                                      std::int64_t expires_at,
                                                                      const ct::records::PairConfirm& confirmation);

// `intent` for the pending relay pairing; {} once this side's confirmation is recorded and the
// relay took it (the pairing completes when the other side's is there too). "user_cancelled"
// for confirmed false; "unknown_token", "expired", "pair_sas_mismatch", "pair_not_accepted";
// "confirmation_changed" when a recorded confirmation had the other `exclude_global` (an equal
// one is sent again without asking); "strong_key_required" on the joining side when neither
// device has a strong key; the owner's codes, "insufficient_level", "invalid_remote_response";
// the key's codes, "key_unavailable", the signature's and the sealing's codes; "wrong_pairing"
// when the pairing changed meanwhile; the relay's codes; "expired" when the code changed or
// the pairing expired before the end. A relay pairing is never ended here.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> confirm_relay_pairing(
    std::shared_ptr<RemoteRuntime> runtime, ct::records::PairConfirmIntent intent);

}  // namespace ct::remote
