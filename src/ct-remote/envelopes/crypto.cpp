/*
 * Turns a header and a plaintext into an encrypted, signed envelope, and back into the plaintext.
 * On the way out, seal_envelope derives the AAD from the header, has envelope_seal encrypt under
 * it, then signs AAD and ciphertext together. On the way in, open_envelope rebuilds the AAD from
 * the received header, checks that signature and hands over to open_envelope_hpke. Both directions
 * must arrive at identical AAD bytes and the same kEnvelopeInfo, or the tag does not verify.
 * Nothing is kept between calls.
 */
#include "ct-remote/envelopes/crypto.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "ct-base/base64url.hpp"
#include "ct-base/hpke.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/state/device_key_signer.hpp"

namespace ct::remote {

namespace crypto = ct::base::crypto;
using ct::base::Error;
using ct::base::protocol_error;
using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::records::Envelope;

namespace {

// An ES256 signature in base64url without padding.
constexpr std::size_t kSigTextSize = 86;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error invalid_encoding(std::string_view what) {
    return protocol_error(RemoteProtocolError::invalid_encoding, std::string(what) + " is not unpadded base64url");
}

// Zeros the ephemeral scalar however sealing ends.
class WipeOnReturn {
  public:
    // Holds a reference, not a copy: the wipe has to reach the caller's own key object, which must
    // therefore outlive this guard.
    explicit WipeOnReturn(crypto::P256SecretKey& key) : key_(key) {}
    WipeOnReturn(const WipeOnReturn&) = delete;
    WipeOnReturn& operator=(const WipeOnReturn&) = delete;
    ~WipeOnReturn() { key_.wipe(); }

  private:
    crypto::P256SecretKey& key_;
};

// The device's own public point, derived from the key's JWK. HPKE decapsulation needs it beside
// the sender's point, because both enter the derivation of the shared secret.
Result<crypto::P256Point> identity_point(const ct::platform::DeviceKey& identity) {
    CT_ASSIGN_OR_RETURN(const ct::records::PublicJwk jwk, device_key_public_jwk(identity));
    return ct::records::jwk_to_p256_point(jwk);
}

// AAD || ct, nothing between them.
std::vector<std::uint8_t> aad_then_ct(std::string_view aad, std::span<const std::uint8_t> ct) {
    std::vector<std::uint8_t> out;
    out.reserve(aad.size() + ct.size());
    out.insert(out.end(), aad.begin(), aad.end());
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

// A type can carry text outside the named set; named() is then empty and the envelope is refused
// in both directions.
bool routable_type(const ct::records::EnvelopeType& type) { return type.named().has_value(); }

}  // namespace

Result<crypto::P256Point> ephemeral_public_point(const crypto::P256SecretKey& ephemeral) {
    CT_ASSIGN_OR_RETURN(const crypto::P256Point point, ephemeral.public_point());
    CT_ASSIGN_OR_RETURN(const ct::base::json::Json value, ct::platform::p256_point_to_jwk(point));
    auto jwk = ct::records::from_value<ct::records::PublicJwk>(value);
    // A JWK that does not read is reported as a key error, so callers see one protocol code and
    // not the record reader's own.
    if (!jwk)
        return protocol_error(RemoteProtocolError::invalid_key, "the ephemeral key's JWK does not read");
    return ct::records::jwk_to_p256_point(*jwk);
}

Result<SealedPayload> envelope_seal(const crypto::P256SecretKey& ephemeral,
                                    std::span<const std::uint8_t> recipient_point, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > kEnvelopePlaintextLimit)
        return protocol_error(RemoteProtocolError::payload_too_large, "envelope plaintext over 65536 bytes");
    CT_ASSIGN_OR_RETURN(const crypto::P256Point enc, ephemeral_public_point(ephemeral));
    CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey recipient, crypto::parse_p256_point(recipient_point));
    // Our own point gets the same curve check as the recipient's before either enters the
    // encapsulation.
    CT_TRY(crypto::parse_p256_point(enc));
    CT_ASSIGN_OR_RETURN(const crypto::HpkeEncapsulation encap, crypto::hpke_encap(ephemeral, recipient));
    // The info text separates these keys from any other use of HPKE with the same device key.
    // Changing it makes envelopes sealed earlier impossible to open.
    crypto::HpkeContext context = crypto::hpke_key_schedule(encap.shared_secret.span(), bytes_of(kEnvelopeInfo));
    SealedPayload out;
    out.enc = encap.enc;
    CT_ASSIGN_OR_RETURN(out.ct, crypto::hpke_context_seal(context, aad, plaintext));
    return out;
}

Result<SecretBuffer> open_envelope_hpke(const ct::platform::DeviceKey& identity, std::span<const std::uint8_t> enc,
                                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ct) {
    if (ct.size() > kEnvelopeCiphertextLimit)
        return protocol_error(RemoteProtocolError::payload_too_large, "envelope ciphertext over 65552 bytes");
    // The tag alone takes 16 bytes: 15 bytes are refused here without using the identity key,
    // while exactly 16 go on and stand for an empty plaintext.
    if (ct.size() < crypto::kGcmTagSize)
        return protocol_error(RemoteProtocolError::decryption_failed, "envelope ciphertext shorter than its tag");
    CT_ASSIGN_OR_RETURN(const crypto::P256Point own_point, identity_point(identity));
    CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey enc_key, crypto::parse_p256_point(enc));
    CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey own, crypto::parse_p256_point(own_point));
    // hpke_decap takes the key agreement as a callback, so this code only asks the identity key
    // for the result and does not handle its private half. Capturing by reference is fine because
    // the callback is used within this call.
    const crypto::HpkeAgree agree = [&identity](const crypto::P256PublicKey& peer) -> Result<SecretBuffer> {
        CT_ASSIGN_OR_RETURN(std::vector<std::uint8_t> dh, identity.agree(peer.point()));
        SecretBuffer secret(std::span<const std::uint8_t>(dh.data(), dh.size()));
        // The agreement arrives in an ordinary vector, which would leave the shared secret in
        // freed memory. It is copied to wiping memory first, then the vector is cleared over its
        // whole capacity, not just its size.
        ct::base::secure_wipe(dh.data(), dh.capacity());
        return secret;
    };
    CT_ASSIGN_OR_RETURN(const SecretBuffer shared_secret, crypto::hpke_decap(enc_key, own, agree));
    crypto::HpkeContext context = crypto::hpke_key_schedule(shared_secret.span(), bytes_of(kEnvelopeInfo));
    return crypto::hpke_context_open(context, aad, ct);
}

// Gives the same bytes that open_envelope checks the signature over, so the two must change
// together.
Result<std::vector<std::uint8_t>> envelope_signed_bytes(const Envelope& envelope) {
    CT_ASSIGN_OR_RETURN(const std::string aad, envelope_aad(envelope));
    const auto ct = ct::base::base64url_decode(envelope.ct);
    if (!ct)
        return invalid_encoding("ct");
    return aad_then_ct(aad, *ct);
}

ct::base::json::String envelope_wire_bytes(const Envelope& envelope) { return ct::records::to_json(envelope); }

Result<Envelope> seal_envelope(const Envelope& header, std::span<const std::uint8_t> plaintext,
                               const ct::records::PublicJwk& recipient, const ct::platform::DeviceKey& identity,
                               crypto::P256SecretKey& ephemeral) {
    // Stands before the first check, so that even a refused version or type leaves the key zeroed.
    // A caller that retries needs a new ephemeral key.
    const WipeOnReturn wipe(ephemeral);
    if (header.v != 1)
        return protocol_error(RemoteProtocolError::unsupported_version);
    if (!routable_type(header.type))
        return protocol_error(RemoteProtocolError::unsupported_type);
    // The AAD comes from the header as passed in; filling `enc`, `ct` and `sig` later does not
    // alter it, since it covers only header members and extra keys.
    CT_ASSIGN_OR_RETURN(const std::string aad, envelope_aad(header));
    CT_ASSIGN_OR_RETURN(const crypto::P256Point recipient_point, ct::records::jwk_to_p256_point(recipient));
    if (plaintext.size() > kEnvelopePlaintextLimit)
        return protocol_error(RemoteProtocolError::payload_too_large, "envelope plaintext over 65536 bytes");
    CT_ASSIGN_OR_RETURN(const SealedPayload sealed, envelope_seal(ephemeral, recipient_point, bytes_of(aad), plaintext));

    Envelope out = header;
    out.enc = ct::base::base64url_encode(sealed.enc);
    out.ct = ct::base::base64url_encode(sealed.ct);
    out.sig.assign(kSigTextSize, 'A');  // the length the signature will have
    // Base64url needs no JSON escaping, so the filler measures the same as a real signature. This
    // limit can bite before the plaintext limit: 65536 bytes of plaintext give 65552 of
    // ciphertext, which is 87403 characters in base64url, already over 81920.
    if (envelope_wire_bytes(out).size() > kEnvelopeTextLimit)
        return protocol_error(RemoteProtocolError::payload_too_large, "envelope over 81920 bytes");

    const std::vector<std::uint8_t> signed_bytes = aad_then_ct(aad, sealed.ct);
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sig,
                        identity.sign(ct::platform::SignatureAlgorithm::of(ct::platform::SignatureAlgorithm::es256),
                                      signed_bytes));
    // 64 bytes encode to 86 characters (512 bits at 6 per character, rounded up), which is the
    // length the size check above counted on.
    if (sig.size() != 64)
        return protocol_error(RemoteProtocolError::key_operation_failed, "the identity key gave no ES256 signature");
    out.sig = ct::base::base64url_encode(sig);
    return out;
}

Result<SecretBuffer> open_envelope(const Envelope& envelope, std::string_view own_device_id,
                                   const ct::platform::DeviceKey& identity, const ct::records::DeviceRecord& sender,
                                   std::int64_t now) {
    if (envelope.v != 1)
        return protocol_error(RemoteProtocolError::unsupported_version);
    if (!routable_type(envelope.type))
        return protocol_error(RemoteProtocolError::unsupported_type);
    if (envelope.to != own_device_id)
        return protocol_error(RemoteProtocolError::wrong_recipient);
    // The signature is checked below with the key from `sender`, so the header has to name that
    // same record.
    if (envelope.from != sender.device_id)
        return protocol_error(RemoteProtocolError::wrong_sender);
    if (envelope.exp < now)
        return protocol_error(RemoteProtocolError::expired);
    // Measures the envelope written out again as compact text, the same measure sealing uses, and
    // not the bytes as they were received.
    if (envelope_wire_bytes(envelope).size() > kEnvelopeTextLimit)
        return protocol_error(RemoteProtocolError::payload_too_large, "envelope over 81920 bytes");

    CT_ASSIGN_OR_RETURN(const std::string aad, envelope_aad(envelope));
    const auto ct = ct::base::base64url_decode(envelope.ct);
    if (!ct)
        return invalid_encoding("ct");
    // Built over the decoded ciphertext, as in seal_envelope, not over its base64url text.
    const std::vector<std::uint8_t> signed_bytes = aad_then_ct(aad, *ct);
    const auto sig = ct::base::base64url_decode(envelope.sig);
    if (!sig)
        return invalid_encoding("sig");
    CT_TRY(ct::records::verify_device_signature(sender, signed_bytes, *sig));

    const auto enc = ct::base::base64url_decode(envelope.enc);
    if (!enc)
        return invalid_encoding("enc");
    return open_envelope_hpke(identity, *enc, bytes_of(aad), *ct);
}

}  // namespace ct::remote
