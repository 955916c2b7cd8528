/*
 * Composes HPKE from HMAC-SHA256, P-256 agreement and AES-128-GCM. Encap and decap reach the same
 * shared secret through hpke_extract_and_expand; hpke_key_schedule turns it and `info` into a
 * context, which seal and open then use. The sequence number is the only part of a context that
 * seal and open change, so the two ends must each keep their own context and handle messages in
 * the same order.
 */
#include "ct-base/hpke.hpp"

#include <limits>

#include "ct-base/crypto.hpp"
#include "ct-base/protocol_error.hpp"

namespace ct::base::crypto {

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The per-message nonce; the sequence goes big-endian into the last 8 bytes.
SecretBuffer message_nonce(const HpkeContext& context) {
    SecretBuffer nonce(context.base_nonce.span());
    // For sequence 258 (0x0102), i = 0 XORs 0x02 into byte 11 and i = 1 XORs 0x01 into byte 10.
    // Bytes 0 to 3 keep their base value.
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kHpkeNonceSize - 1 - i] ^= static_cast<std::uint8_t>(context.sequence >> (8 * i));
    return nonce;
}

// What both context calls check before the cipher runs.
Status context_usable(const HpkeContext& context) {
    // Refusing the last value keeps the later increment from wrapping to 0, which would repeat the
    // first nonce under the same key; GCM loses both secrecy and integrity then.
    if (context.sequence == std::numeric_limits<std::uint64_t>::max())
        return protocol_error(RemoteProtocolError::payload_too_large, "HPKE sequence number exhausted");
    // Must pass before message_nonce runs, since that indexes the nonce up to byte 11. A
    // default-made context stops here.
    if (context.key.size() != kHpkeKeySize || context.base_nonce.size() != kHpkeNonceSize)
        return protocol_error(RemoteProtocolError::invalid_key, "HPKE context key refused");
    return {};
}

}  // namespace

SecretBuffer hpke_labeled_extract(std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> salt,
                                  std::string_view label, std::span<const std::uint8_t> ikm) {
    SecretBuffer labeled;
    labeled.reserve(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
    labeled.append(bytes_of(kVersionLabel));
    labeled.append(suite_id);
    labeled.append(bytes_of(label));
    labeled.append(ikm);
    return hmac(HashAlgorithm::sha256, salt, labeled.span());
}

SecretBuffer hpke_labeled_expand(std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> prk,
                                 std::string_view label, std::span<const std::uint8_t> info, std::size_t length) {
    SecretBuffer labeled;
    labeled.reserve(2 + kVersionLabel.size() + suite_id.size() + label.size() + info.size());
    // The output length is part of the hashed input, so asking for 16 bytes (00 10) is not a
    // prefix of asking for 32 (00 20).
    labeled.push_back(static_cast<std::uint8_t>(length >> 8));
    labeled.push_back(static_cast<std::uint8_t>(length));
    labeled.append(bytes_of(kVersionLabel));
    labeled.append(suite_id);
    labeled.append(bytes_of(label));
    labeled.append(info);

    // HKDF-Expand (RFC 5869 section 2.3): T(i) = HMAC(prk, T(i-1) || info || i).
    SecretBuffer out;
    // A length out of range gives an empty buffer, not an error, so callers that vary the length
    // must check the size. The bound, 8160 bytes, is where the one-byte counter runs out.
    if (length == 0 || length > 255 * kHpkeSecretSize)
        return out;
    out.reserve(length);
    SecretBuffer block;
    // A length of 40 takes two rounds: all 32 bytes of the first block, then 8 of the second. In
    // the first round `block` is empty and adds nothing. At 8160 bytes the loop ends after round
    // 255, before a wrapped counter is used.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        SecretBuffer input;
        input.reserve(block.size() + labeled.size() + 1);
        input.append(block.span());
        input.append(labeled.span());
        input.push_back(counter);
        block = hmac(HashAlgorithm::sha256, prk, input.span());
        out.append(block.span().first(std::min(block.size(), length - out.size())));
    }
    return out;
}

SecretBuffer hpke_extract_and_expand(std::span<const std::uint8_t> dh, const P256Point& enc,
                                     const P256Point& recipient) {
    std::array<std::uint8_t, 130> kem_context{};
    std::copy(enc.begin(), enc.end(), kem_context.begin());
    // Both ends must write `enc` first and the recipient second; the other order gives a different
    // secret with no error.
    std::copy(recipient.begin(), recipient.end(), kem_context.begin() + 65);
    const SecretBuffer eae_prk = hpke_labeled_extract(kHpkeKemSuiteId, {}, "eae_prk", dh);
    return hpke_labeled_expand(kHpkeKemSuiteId, eae_prk.span(), "shared_secret", kem_context, kHpkeSecretSize);
}

Result<HpkeEncapsulation> hpke_encap(const P256SecretKey& ephemeral, const P256PublicKey& recipient) {
    HpkeEncapsulation out;
    CT_ASSIGN_OR_RETURN(out.enc, ephemeral.public_point());
    // The ephemeral scalar times the recipient's point equals the recipient's scalar times `enc`,
    // which is why hpke_decap arrives at the same `dh`.
    CT_ASSIGN_OR_RETURN(const SecretBuffer dh, ephemeral.agree(recipient));
    out.shared_secret = hpke_extract_and_expand(dh.span(), out.enc, recipient.point());
    return out;
}

Result<SecretBuffer> hpke_decap(const P256PublicKey& enc, const P256PublicKey& recipient, const HpkeAgree& agree) {
    CT_ASSIGN_OR_RETURN(const SecretBuffer dh, agree(enc));
    // `agree` comes from the caller, and the hash below would take an input of any length without
    // complaint.
    if (dh.size() != kHpkeSecretSize)
        return protocol_error(RemoteProtocolError::invalid_key, "the key agreement gave no 32-byte secret");
    return hpke_extract_and_expand(dh.span(), enc.point(), recipient.point());
}

std::vector<std::uint8_t> hpke_key_schedule_context(std::span<const std::uint8_t> info) {
    // With empty input this hash is the same for every call; only info_hash varies with `info`.
    const SecretBuffer psk_id_hash = hpke_labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
    const SecretBuffer info_hash = hpke_labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
    std::vector<std::uint8_t> context;
    context.reserve(1 + psk_id_hash.size() + info_hash.size());
    context.push_back(0x00);
    context.insert(context.end(), psk_id_hash.span().begin(), psk_id_hash.span().end());
    context.insert(context.end(), info_hash.span().begin(), info_hash.span().end());
    return context;
}

HpkeContext hpke_key_schedule(std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> info) {
    const std::vector<std::uint8_t> context = hpke_key_schedule_context(info);
    // The shared secret goes in as the salt, that is the HMAC key, and the empty PSK as the input.
    // Swapping them would derive other keys.
    const SecretBuffer secret = hpke_labeled_extract(kHpkeSuiteId, shared_secret, "secret", {});
    HpkeContext out;
    out.key = hpke_labeled_expand(kHpkeSuiteId, secret.span(), "key", context, kHpkeKeySize);
    out.base_nonce = hpke_labeled_expand(kHpkeSuiteId, secret.span(), "base_nonce", context, kHpkeNonceSize);
    return out;
}

Result<std::vector<std::uint8_t>> hpke_context_seal(HpkeContext& context, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> plaintext) {
    CT_TRY(context_usable(context));
    const SecretBuffer nonce = message_nonce(context);
    auto sealed = aes128gcm_seal(context.key.span(), nonce.span(), aad, plaintext);
    if (!sealed)
        return protocol_error(RemoteProtocolError::decryption_failed, "AES-128-GCM sealing failed");
    ++context.sequence;
    return std::move(*sealed);
}

Result<SecretBuffer> hpke_context_open(HpkeContext& context, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> ciphertext) {
    CT_TRY(context_usable(context));
    const SecretBuffer nonce = message_nonce(context);
    auto opened = aes128gcm_open(context.key.span(), nonce.span(), aad, ciphertext);
    if (!opened)
        return protocol_error(RemoteProtocolError::decryption_failed);
    // A failed open leaves the sequence alone, so a forged message does not stop the genuine next
    // one from opening. Nothing is skipped or searched for: a message sealed at 5 opens only while
    // this context stands at 5.
    ++context.sequence;
    return std::move(*opened);
}

}  // namespace ct::base::crypto
