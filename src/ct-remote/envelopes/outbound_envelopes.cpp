/*
 * Addresses messages to paired devices and seals them. seal_plaintext_for_device picks the push
 * hint, fills the header from the context and passes a new ephemeral key to seal_envelope. The two
 * fan-outs run through seal_to_each, which calls seal_for_device once per peer; the payload is
 * serialised anew each time because sealing zeros the plaintext it is given. The context's clock
 * and identity must be set before any sealing.
 */
#include "ct-remote/envelopes/outbound_envelopes.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/envelopes/crypto.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::records::DeliveryMode;
using ct::records::DeviceOsName;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::EnvelopeType;
using ct::records::EnvelopeTypeName;

namespace {

// Zeros the caller's plaintext however sealing ends.
class ZeroOnReturn {
  public:
    // Keeps a view of the caller's buffer, which must stay alive and in place until the guard is
    // gone.
    explicit ZeroOnReturn(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    ZeroOnReturn(const ZeroOnReturn&) = delete;
    ZeroOnReturn& operator=(const ZeroOnReturn&) = delete;
    ~ZeroOnReturn() { ct::base::secure_wipe(bytes_.data(), bytes_.size()); }

  private:
    std::span<std::uint8_t> bytes_;
};

// The push mode of the message, or none when the header carries no hint.
Result<std::optional<DeliveryMode>> push_mode(const DeviceRecord& recipient, const EnvelopeType& type,
                                              std::span<const std::uint8_t> plaintext) {
    const auto named = type.named();
    // Leaves before the plaintext is looked at, so a computer's approval request is not parsed
    // here.
    if (!is_phone_device(recipient) || !named)
        return std::optional<DeliveryMode>();
    switch (*named) {
        case EnvelopeTypeName::approval_cancel:
            return std::optional(DeliveryMode::silent);
        case EnvelopeTypeName::approval_escalate:
            return std::optional(DeliveryMode::banner);
        case EnvelopeTypeName::approval_request: {
            const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
            // The mode exists only inside the request, so for a phone a text that does not parse
            // fails the whole sealing.
            CT_ASSIGN_OR_RETURN(const ct::records::ApprovalRequest request,
                                ct::records::parse_stored_approval_request(text));
            return std::optional(request.delivery.mode);
        }
        default:
            return std::optional<DeliveryMode>();
    }
}

Result<std::vector<Envelope>> seal_to_each(const OutboundContext& context, std::span<const DeviceRecord> peers,
                                           const auto& seal_one) {
    std::vector<Envelope> out;
    for (const DeviceRecord& peer : peers) {
        // With this device A and peers A, B and C, the result holds envelopes for B and C, in that
        // order. An empty list gives an empty result, not an error.
        if (peer.device_id == context.device_id)
            continue;
        CT_ASSIGN_OR_RETURN(Envelope envelope, seal_one(peer));
        out.push_back(std::move(envelope));
    }
    return out;
}

}  // namespace

Result<Envelope> seal_plaintext_for_device(const OutboundContext& context, const DeviceRecord& recipient,
                                           EnvelopeType type, std::string_view id, std::int64_t exp,
                                           std::span<std::uint8_t> plaintext) {
    // Set up ahead of push_mode, so a request that fails to parse is zeroed too.
    const ZeroOnReturn zero(plaintext);
    CT_ASSIGN_OR_RETURN(const std::optional<DeliveryMode> mode, push_mode(recipient, type, plaintext));

    Envelope header;
    header.v = 1;
    // Moved only now: push_mode above still had to read the type.
    header.type = std::move(type);
    header.id = std::string(id);
    header.account = context.account_id;
    header.from = context.device_id;
    header.to = recipient.device_id;
    header.created_at = context.clock->now_unix_secs();
    header.exp = exp;
    if (mode) {
        ct::base::json::Json push = ct::base::json::Json::object();
        push["mode"] = ct::base::json::text(ct::records::enum_text(*mode));
        // Extra keys are part of the AAD, so the hint must be in place before sealing; it is then
        // signed with the header. An approval_cancel for a phone carries the silent mode here.
        header.extra_fields["push"] = std::move(push);
    }

    CT_ASSIGN_OR_RETURN(ct::base::crypto::P256SecretKey ephemeral, ct::base::crypto::generate_p256_secret_key());
    return seal_envelope(header, plaintext, recipient.dk_pub, *context.identity, ephemeral);
}

std::int64_t presence_hint_exp(std::int64_t now) {
    // Compares before adding, because signed overflow is undefined. A now of 1000 gives 1120; a
    // now less than 120 below the maximum gives the maximum.
    return now > std::numeric_limits<std::int64_t>::max() - kPresenceHintLifetime
               ? std::numeric_limits<std::int64_t>::max()
               : now + kPresenceHintLifetime;
}

Result<std::vector<Envelope>> seal_device_revoke_to_peers(const OutboundContext& context,
                                                          std::span<const DeviceRecord> peers,
                                                          const ct::records::DeviceRevoke& revoke,
                                                          const EnvelopeIdSource& new_id) {
    return seal_to_each(context, peers, [&](const DeviceRecord& peer) -> Result<Envelope> {
        // Drawn inside the callback, so the skipped own device uses up no id.
        CT_ASSIGN_OR_RETURN(const std::string id, new_id());
        return seal_for_device(context, peer, EnvelopeTypeName::device_revoke, id, kDeviceRevokeExp, revoke);
    });
}

Result<std::vector<Envelope>> seal_presence_hint_to_peers(const OutboundContext& context,
                                                          std::span<const DeviceRecord> peers,
                                                          const ct::records::PresenceHint& hint,
                                                          const EnvelopeIdSource& new_id) {
    // Drawn once before the loop, even when no peer is left to tell; a failing id source ends the
    // call here.
    CT_ASSIGN_OR_RETURN(const std::string id, new_id());
    const std::int64_t exp = presence_hint_exp(context.clock->now_unix_secs());
    return seal_to_each(context, peers, [&](const DeviceRecord& peer) {
        return seal_for_device(context, peer, EnvelopeTypeName::presence_hint, id, exp, hint);
    });
}

bool is_phone_device(const DeviceRecord& device) {
    // An `os` without a known name yields an empty optional, which equals neither value, so such a
    // device counts as no phone.
    const auto os = device.os.named();
    return os == DeviceOsName::ios || os == DeviceOsName::android;
}

}  // namespace ct::remote
