// The pairing operations over the remote runtime: a join handed over by the owner's caller,
// the owner's confirmation typed here, a confirmation signed by the joined device, and the
// pairing messages the relay delivers. Every refusal but "wrong_pairing" and a lock failure
// ends the pending pairing (end_pairing_on_error).
#pragma once

#include <memory>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/pairing.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The pairing steps bound to a runtime's store under its held lock: this device's record,
// its rows, the change notice and the global grants a completed pairing sends.
class BoundPairing {
  public:
    // "state_unavailable" for a store that is not the approvals database, the record reader's
    // code for an unreadable own record.
    static ct::base::Result<std::unique_ptr<BoundPairing>> bind(RemoteRuntime& runtime, StateGuard& state);

    PairingRuntime& runtime() noexcept { return pairing_; }
    PairingSlot& slot() noexcept { return slot_; }

  private:
    BoundPairing(RemoteRuntime& runtime, store::DeviceRowsRuntime rows, ct::vault::AuthenticatedMetadataStore& metadata,
                 ct::records::DeviceRecord own, const OutboundContext& outbound, PairingSlot& slot);

    store::DeviceRowsRuntime rows_;
    ct::records::DeviceRecord own_;
    PairingSlot& slot_;
    PairingRuntime pairing_;
};

// A join as the owner's caller hands it over: {"sas": the six-digit code}, or the join's code.
// Takes the lock itself: a blocking call, for the blocking lane.
ct::base::Result<ct::base::json::Json> pair_complete_op(RemoteRuntime& runtime,
                                                        const ct::records::PairCompleteRequest& request);

// The owner's confirmation typed at this computer (no signature). Blocking, as above.
ct::base::Status pair_confirm_op(RemoteRuntime& runtime, const ct::records::PairConfirm& confirmation);

// A confirmation signed by the joined device, through apply_pair_confirm. Blocking, as above.
ct::base::Status pair_confirm_signed_op(RemoteRuntime& runtime, const ct::records::PairConfirm& confirmation);

// A `pair_accept` or `pair_confirm` envelope, the caller holding the lock: "unknown_token"
// without a pending pairing; "wrong_pairing" (the pairing goes on) for another relay pairing;
// "expired" for a pairing or envelope past its time; "invalid_pair_expiration" for an
// envelope outliving the pairing. A confirmation is opened from the joined device
// ("pair_not_accepted" before a join). An accept is at most 81,920 bytes as written
// ("payload_too_large"), opened with this device's key, sent (`from`) and signed by its
// joiner ("wrong_sender", the signature's codes); the same accept again changes nothing,
// any other one is the join. Another type: "unsupported_type".
ct::base::Status handle_pair_envelope(RemoteRuntime& runtime, StateGuard& state, const ct::records::Envelope& envelope);

}  // namespace ct::remote
