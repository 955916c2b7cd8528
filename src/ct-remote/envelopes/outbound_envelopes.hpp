// The envelopes/ folder owns the sealing and opening of a message for a paired device, the outbound
// envelope each part writes to the outbox, and the revocations envelopes are checked against. It
// calls state/ only; store/ and every part that sends a message call it.
//
// One message for one paired device, sealed into its envelope: the payload record's canonical
// text is the plaintext, the header comes from this device's context, and phones get a push
// hint for the three approval types. Nothing is queued here; the caller stores the envelope
// in the outbox under the runtime's state lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// A phone ("ios", "android"): such a device is woken by a push and may be told silently.
bool is_phone_device(const ct::records::DeviceRecord& device);

// What sealing needs of this device; the remote runtime supplies it.
struct OutboundContext {
    std::string device_id;   // this device
    std::string account_id;  // its account
    std::shared_ptr<const RemoteClock> clock;
    std::shared_ptr<const ct::platform::DeviceKey> identity;
};

// A fresh envelope id for each call (the fan-outs draw one per envelope or one for all).
using EnvelopeIdSource = std::function<ct::base::Result<std::string>()>;

// The `exp` of a revocation: it never expires (the largest integer the canonical form takes).
inline constexpr std::int64_t kDeviceRevokeExp = 9007199254740991;
// How long a presence hint is worth carrying.
inline constexpr std::int64_t kPresenceHintLifetime = 120;

// The sealing behind every payload type: header from the context, push hint by the
// recipient's `os` and the type (an approval request's mode read back from `plaintext`), a
// fresh ephemeral key, seal_envelope. `plaintext` is overwritten with zeros before the call
// returns, on every path.
ct::base::Result<ct::records::Envelope> seal_plaintext_for_device(const OutboundContext& context,
                                                                  const ct::records::DeviceRecord& recipient,
                                                                  ct::records::EnvelopeType type, std::string_view id,
                                                                  std::int64_t exp, std::span<std::uint8_t> plaintext);

// One message for one device: `payload`'s canonical text (its `sig` included where it has
// one) sealed as above. The text is held in wiping memory and zeroed whatever the outcome.
template <class Payload>
ct::base::Result<ct::records::Envelope> seal_for_device(const OutboundContext& context,
                                                        const ct::records::DeviceRecord& recipient,
                                                        ct::records::EnvelopeType type, std::string_view id,
                                                        std::int64_t exp, const Payload& payload) {
    auto text = ct::records::canonical_json_bytes(payload);
    if (!text)
        return std::move(text).error();
    ct::base::SecretBuffer plaintext{std::string_view(*text)};
    ct::base::secure_wipe(text->data(), text->capacity());
    return seal_plaintext_for_device(context, recipient, std::move(type), id, exp, plaintext.span());
}

// The builders the engine's operations call, one payload record each; all are the template
// above, so there is one sealing path.
inline ct::base::Result<ct::records::Envelope> seal_approval_request_for_device(
    const OutboundContext& context, const ct::records::DeviceRecord& recipient, ct::records::EnvelopeType type,
    std::string_view id, std::int64_t exp, const ct::records::ApprovalRequest& request) {
    return seal_for_device(context, recipient, std::move(type), id, exp, request);
}
// An approval notice: `approval_escalate` or `approval_cancel`.
template <class Notice>
    requires(std::is_same_v<Notice, ct::records::ApprovalCancel> ||
             std::is_same_v<Notice, ct::records::ApprovalEscalate>)
ct::base::Result<ct::records::Envelope> seal_approval_notice_for_device(const OutboundContext& context,
                                                                        const ct::records::DeviceRecord& recipient,
                                                                        ct::records::EnvelopeType type,
                                                                        std::string_view id, std::int64_t exp,
                                                                        const Notice& notice) {
    return seal_for_device(context, recipient, std::move(type), id, exp, notice);
}
inline ct::base::Result<ct::records::Envelope> seal_approval_decision_for_device(
    const OutboundContext& context, const ct::records::DeviceRecord& recipient, ct::records::EnvelopeType type,
    std::string_view id, std::int64_t exp, const ct::records::ApprovalDecision& decision) {
    return seal_for_device(context, recipient, std::move(type), id, exp, decision);
}
inline ct::base::Result<ct::records::Envelope> seal_grant_for_device(const OutboundContext& context,
                                                                     const ct::records::DeviceRecord& recipient,
                                                                     ct::records::EnvelopeType type,
                                                                     std::string_view id, std::int64_t exp,
                                                                     const ct::records::Grant& grant) {
    return seal_for_device(context, recipient, std::move(type), id, exp, grant);
}
inline ct::base::Result<ct::records::Envelope> seal_directive_result_for_device(
    const OutboundContext& context, const ct::records::DeviceRecord& recipient, ct::records::EnvelopeType type,
    std::string_view id, std::int64_t exp, const ct::records::DirectiveResult& result) {
    return seal_for_device(context, recipient, std::move(type), id, exp, result);
}

// A revocation for each peer other than this device, each with an id of its own and the
// `exp` that never passes.
// The first failure is the answer and no envelope is returned.
ct::base::Result<std::vector<ct::records::Envelope>> seal_device_revoke_to_peers(
    const OutboundContext& context, std::span<const ct::records::DeviceRecord> peers,
    const ct::records::DeviceRevoke& revoke, const EnvelopeIdSource& new_id);

// now + 120 s, held at the largest value when that overflows.
std::int64_t presence_hint_exp(std::int64_t now);

// A presence hint for each peer other than this device, all under one id and one `exp`
// (presence_hint_exp of the clock's second).
ct::base::Result<std::vector<ct::records::Envelope>> seal_presence_hint_to_peers(
    const OutboundContext& context, std::span<const ct::records::DeviceRecord> peers,
    const ct::records::PresenceHint& hint, const EnvelopeIdSource& new_id);

}  // namespace ct::remote
