// The relay client's reports on the sealed envelopes it collected from the outbox: spooled,
// taken by the relay, or to be given up where no longer needed. An envelope the relay took or
// that was given up leaves the outbox; each report is one store transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ct-base/result.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::size_t kOutboxReceiptLimit = 64;

// Applies one report under the state lock and answers how many envelopes it gave up:
// "invalid_outbox_receipt" for none or more than 64 envelopes, "unknown_outbox_receipt" for
// an envelope neither queued nor reported before, "not_waiting" when an approval envelope
// under inspection has no approval, the lock's codes, "state_unavailable" for the store. All
// or nothing, its audit entry included. Blocking: run it on the blocking lane.
ct::base::Result<std::uint64_t> apply_outbox_receipt(RemoteRuntime& runtime,
                                                     const ct::records::RelayOutboundAckParams& params);

}  // namespace ct::remote
