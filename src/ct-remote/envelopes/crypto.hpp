// Sealing and opening of envelopes: the payload encrypted with HPKE to the recipient
// device's `dk_pub`, the canonical header bound as the AEAD's associated data, and AAD ||
// ciphertext signed by the sending device's identity key. Opening runs the routing checks
// before any decoding and the sender's signature before any key agreement, so an envelope
// the expected sender did not sign never reaches the identity key.
//
// Every failure is one remote protocol code and nothing partial: no plaintext, no half-built
// envelope. The ephemeral key and every derived secret live in wiping memory; the ephemeral
// scalar is zeroed whenever sealing returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/ec_p256.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/strict_parsers.hpp"

namespace ct::remote {

// The HPKE `info` of every envelope.
inline constexpr std::string_view kEnvelopeInfo = "corsanth/envelope/v1";
inline constexpr std::size_t kEnvelopePlaintextLimit = 65536;
inline constexpr std::size_t kEnvelopeCiphertextLimit = kEnvelopePlaintextLimit + 16;  // and the tag
// The compact text of a whole envelope, when sealing and when opening.
inline constexpr std::size_t kEnvelopeTextLimit = 81920;

// The 65-byte point of the ephemeral key's public half, by way of its public JWK.
ct::base::Result<ct::base::crypto::P256Point> ephemeral_public_point(const ct::base::crypto::P256SecretKey& ephemeral);

struct SealedPayload {
    ct::base::crypto::P256Point enc{};
    std::vector<std::uint8_t> ct;  // ciphertext || 16-byte tag
};

// The HPKE half of sealing: plaintext over 65536 bytes is "payload_too_large"; the recipient
// bytes and `enc` must be uncompressed points of the curve ("invalid_key").
ct::base::Result<SealedPayload> envelope_seal(const ct::base::crypto::P256SecretKey& ephemeral,
                                              std::span<const std::uint8_t> recipient_point,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext);

// The HPKE half of opening, through the identity key's agreement: a ciphertext over 65552
// bytes is "payload_too_large", under 16 "decryption_failed"; `enc` and the key's own point
// must be points of the curve ("invalid_key"); a tag that does not verify is
// "decryption_failed". The key's codes pass through.
ct::base::Result<ct::base::SecretBuffer> open_envelope_hpke(const ct::platform::DeviceKey& identity,
                                                             std::span<const std::uint8_t> enc,
                                                             std::span<const std::uint8_t> aad,
                                                             std::span<const std::uint8_t> ct);

// The AAD of an envelope: the canonical text of its header (the eight header members and its
// extra keys); "invalid_json" when an extra key takes one of the envelope's own names.
inline constexpr auto& envelope_aad = ct::records::envelope_header_canonical_text;

// AAD || the decoded `ct`: what the sender signs. A `ct` that is not unpadded base64url is
// "invalid_encoding".
ct::base::Result<std::vector<std::uint8_t>> envelope_signed_bytes(const ct::records::Envelope& envelope);

// The compact text of an envelope, as it travels.
ct::base::json::String envelope_wire_bytes(const ct::records::Envelope& envelope);

// Seals `plaintext` into the header's envelope for the recipient key, signed by `identity`.
// The header's `enc`, `ct` and `sig` are not read. `ephemeral` is used for this envelope only
// and reads as zeros when the call returns, on every path.
//
// The finished envelope's size is known before signing (an ES256 `sig` is always 86
// characters), so an envelope over the limit is refused before the identity key is asked:
// no key operation is spent on an envelope that could not be sent.
ct::base::Result<ct::records::Envelope> seal_envelope(const ct::records::Envelope& header,
                                                      std::span<const std::uint8_t> plaintext,
                                                      const ct::records::PublicJwk& recipient,
                                                      const ct::platform::DeviceKey& identity,
                                                      ct::base::crypto::P256SecretKey& ephemeral);

// The plaintext of an envelope addressed to `own_device_id` and sent by `sender`, not past
// its `exp` at `now` (an `exp` equal to now is accepted).
ct::base::Result<ct::base::SecretBuffer> open_envelope(const ct::records::Envelope& envelope,
                                                        std::string_view own_device_id,
                                                        const ct::platform::DeviceKey& identity,
                                                        const ct::records::DeviceRecord& sender, std::int64_t now);

// The parameters of a pairing completion read as a `PairAccept`: strict reader, an object,
// the record's reader; every failure is "invalid_json".
inline constexpr auto& parse_pair_accept_params = ct::records::parse_pair_accept_json;

}  // namespace ct::remote
