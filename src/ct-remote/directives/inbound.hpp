// The directive and directive-result envelopes of a paired device, opened and parsed by the
// inbound handler under its state lock: a directive is applied and always answered, a result
// completes this device's ledger and is left for the waiting issuer.
#pragma once

#include <cstdint>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// How long the answer to a directive may wait in the relay.
inline constexpr std::int64_t kDirectiveResultLifetimeSecs = 60;

// Applies the directive `plaintext` from `sender` and queues its answer: a refusal is audited
// "directive_rejected" and answered with `ok` false and its code, which the handling does not
// fail. "invalid_directive" when the directive's id is not the envelope's; the parse code;
// the codes of the audit, the sealing and the outbox.
ct::base::Status take_directive(RemoteRuntime& runtime, StateGuard& state, const ct::records::Envelope& envelope,
                                const ct::records::DeviceRecord& sender, std::string_view plaintext);

// Records the result `plaintext` of a directive this device issued to `sender`, in one
// transaction, then leaves it in `directive_results` and wakes the waiters.
// "unexpected_directive_result" for another id, an unknown directive or another peer;
// "already_consumed" once a result was recorded; the ledger's codes.
ct::base::Status take_directive_result(RemoteRuntime& runtime, StateGuard& state,
                                       const ct::records::Envelope& envelope, const ct::records::DeviceRecord& sender,
                                       std::string_view plaintext);

}  // namespace ct::remote
