/*
 * Builds one byte string from a label, a token, two identity items and the approval keys, hashes
 * it with SHA-256 and cuts a short decimal code from the digest. compute_pairing_sas picks which
 * record supplies the approval keys and which of two item forms is used; both forms end in
 * sas_of_input, so the byte layout is set in one place. The two verify functions handle the
 * answer: one compares a confirmed code with the expected one the caller passes in, then hands
 * over to the other for the signature. Nothing is kept between calls.
 */
#include "ct-remote/pairing/sas.hpp"

#include <algorithm>
#include <array>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"

namespace ct::remote {

namespace {

using ct::base::protocol_error;
using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::records::ApprovalKey;
using ct::records::DeviceRecord;
using ct::records::PublicJwk;

// The old size is read before the resize, since it is the offset where the new text starts; the
// bytes already in the buffer must survive the growth.
void append_bytes(ct::base::SecretBuffer& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize(at + text.size());
    std::copy(text.begin(), text.end(), out.data() + at);
}

// Unsigned bytewise order, a prefix before the longer text; equal items keep their order.
void append_ordered_items(ct::base::SecretBuffer& out, const std::string& first, const std::string& second) {
    // True only when `second` sorts strictly first, so the hashed order does not depend on which
    // device is passed first. The casts matter where char is signed: byte 0xC3 would compare as
    // -61 and sort before "z" (122) instead of after it, and two platforms could then hash
    // different orders.
    const bool swap = std::lexicographical_compare(
        second.begin(), second.end(), first.begin(), first.end(),
        [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
    append_bytes(out, swap ? second : first);
    append_bytes(out, swap ? first : second);
}

// Hashes label, token, the lower item, the higher item, quick key, strong key, with no separators
// or lengths between them. Both items must already be canonical text. Moving or reformatting any
// part changes the resulting code.
Result<std::string> sas_of_input(std::string_view label, std::span<const std::uint8_t> token, const std::string& first,
                                 const std::string& second, const ApprovalKey* quick, const ApprovalKey& strong) {
    if (token.size() != kPairingTokenBytes)
        return protocol_error(RemoteProtocolError::invalid_encoding, "pairing token is not 16 bytes");
    std::string quick_item = "null";
    if (quick) {
        CT_ASSIGN_OR_RETURN(quick_item, ct::records::to_canonical_json(*quick));
    }
    CT_ASSIGN_OR_RETURN(const std::string strong_item, ct::records::to_canonical_json(strong));
    // The input holds the token: it lives in a wiping buffer.
    ct::base::SecretBuffer input;
    append_bytes(input, label);
    const std::size_t at = input.size();
    // The token is raw bytes, not text, so it is copied here instead of through append_bytes. With
    // the 16-character standard label, `at` is 16 and the token fills offsets 16 to 31.
    input.resize(at + token.size());
    std::copy(token.begin(), token.end(), input.data() + at);
    append_ordered_items(input, first, second);
    append_bytes(input, quick_item);
    append_bytes(input, strong_item);
    return sas_digits(ct::base::crypto::sha256(std::span<const std::uint8_t>(input.data(), input.size())));
}

}  // namespace

std::string sas_digits(const ct::base::crypto::Sha256Digest& digest) {
    // Schoolbook division by ten of the big-endian number; the remainders are the decimal
    // digits from the least significant one.
    std::array<std::uint8_t, 32> number{};
    // The division below overwrites its operand, so it works on a copy of the digest.
    std::copy(digest.begin(), digest.end(), number.begin());
    std::string reversed;
    bool zero = false;
    // Each pass divides the whole number by ten and yields one digit, until the quotient is zero.
    // A number whose last two bytes are 0x01 0x02 and the rest zero is 258: the passes leave 25, 2
    // and 0 with remainders 8, 5 and 2, giving "852" reversed. At least one pass runs, so a zero
    // number still yields "0".
    while (!zero) {
        unsigned remainder = 0;
        zero = true;
        for (std::uint8_t& byte : number) {
            // The remainder is at most 9, so `value` is at most 9 * 256 + 255 = 2559 and the
            // quotient, at most 255, fits back into the byte.
            const unsigned value = (remainder << 8) | byte;
            byte = static_cast<std::uint8_t>(value / 10);
            remainder = value % 10;
            if (byte != 0)
                zero = false;
        }
        reversed.push_back(static_cast<char>('0' + remainder));
    }
    std::string decimal(reversed.rbegin(), reversed.rend());
    // Reached only for numbers below 100000; 258 becomes "000258". It also keeps the substr below
    // from returning fewer than six characters.
    if (decimal.size() < 6)
        decimal.insert(0, 6 - decimal.size(), '0');
    return decimal.substr(0, 6);
}

Result<std::string> pairing_sas_from_keys(std::span<const std::uint8_t> token, const PublicJwk& first_dk_pub,
                                          const PublicJwk& second_dk_pub, const ApprovalKey* quick,
                                          const ApprovalKey& strong) {
    // Tested before the keys are serialised, so a token of the wrong length is reported ahead of a
    // key that has no canonical form.
    if (token.size() != kPairingTokenBytes)
        return protocol_error(RemoteProtocolError::invalid_encoding, "pairing token is not 16 bytes");
    CT_ASSIGN_OR_RETURN(const std::string first, ct::records::to_canonical_json(first_dk_pub));
    CT_ASSIGN_OR_RETURN(const std::string second, ct::records::to_canonical_json(second_dk_pub));
    return sas_of_input(kPairingSasLabel, token, first, second, quick, strong);
}

Result<std::string> split_identity_item(const DeviceRecord& device) {
    ct::base::json::Json item = ct::base::json::Json::object();
    item["dk_pub"] = ct::records::to_value(device.dk_pub);
    // The member is written even without a signature, as null, so the item has the same two
    // members for every device.
    item["dk_sig"] = device.dk_sig.has_value() ? ct::records::to_value(*device.dk_sig) : ct::base::json::Json(nullptr);
    return ct::records::canonical_text_of(item);
}

Result<std::string> compute_pairing_sas(std::span<const std::uint8_t> token, const DeviceRecord& first,
                                        const DeviceRecord& second) {
    // The loaded points are not used; the loop only makes a bad identity key of either device fail
    // here, before the approval keys or the token length are looked at.
    for (const DeviceRecord* device : {&first, &second}) {
        CT_ASSIGN_OR_RETURN(const PublicJwk signing, ct::records::device_signing_jwk(*device));
        CT_TRY(ct::records::jwk_to_p256_point(signing));
    }
    // Quick and strong key come from the same record and are never mixed: if `second` has a strong
    // key but no quick key, the quick item is "null" even when `first` has a quick key.
    const DeviceRecord& source = second.ak_s ? second : first;
    if (!source.ak_s)
        return protocol_error(RemoteProtocolError::insufficient_level, "no strong approval key on either device");
    const ApprovalKey* quick = source.ak_q ? &*source.ak_q : nullptr;
    // One record with the member is enough to leave the standard form; the other record's item
    // then carries null for its signature. The two forms hash under different labels.
    if (first.dk_sig.absent() && second.dk_sig.absent())
        return pairing_sas_from_keys(token, first.dk_pub, second.dk_pub, quick, *source.ak_s);
    if (token.size() != kPairingTokenBytes)
        return protocol_error(RemoteProtocolError::invalid_encoding, "pairing token is not 16 bytes");
    CT_ASSIGN_OR_RETURN(const std::string first_item, split_identity_item(first));
    CT_ASSIGN_OR_RETURN(const std::string second_item, split_identity_item(second));
    return sas_of_input(kPairingSasSplitLabel, token, first_item, second_item, quick, *source.ak_s);
}

ct::base::Status verify_pair_confirm_signature(const ct::records::PairConfirm& confirmation, std::string_view sig,
                                               const ApprovalKey& key) {
    // `sig` is a separate argument and the signed text leaves the record's own signature out, so
    // the caller decides which signature is tested against this confirmation.
    auto input = ct::records::record_signing_input(confirmation);
    if (!input)
        return protocol_error(RemoteProtocolError::invalid_json, "confirmation has no canonical form");
    return ct::records::verify_signed_record(*input, sig, key);
}

ct::base::Status verify_pair_confirmation(const ct::records::PairConfirm& confirmation, std::string_view expected,
                                          const ApprovalKey& strong_key) {
    const std::string& sas = confirmation.sas;
    // The form is tested before the value: "12345" is an encoding error, while "123457" against
    // "123456" is a mismatch. The plain range test does not depend on the locale and simply fails
    // for negative char values.
    if (sas.size() != 6 || !std::all_of(sas.begin(), sas.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return protocol_error(RemoteProtocolError::invalid_encoding, "confirmed code is not six digits");
    if (sas != expected)
        return protocol_error(RemoteProtocolError::digest_mismatch, "confirmed code differs");
    return verify_pair_confirm_signature(confirmation, confirmation.sig, strong_key);
}

}  // namespace ct::remote
