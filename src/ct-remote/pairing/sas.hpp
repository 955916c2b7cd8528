// The six-digit code both devices of a pairing show: it binds the offer's one-time token to
// both identity keys and to the approval keys the pairing will trust. The other device
// computes the same bytes by the same rules, so every byte below is wire-fixed.
//
// Known weakness, kept because peers must agree on the code: nothing in the pairing URI
// commits to either key, so a relay that sees the token and both records can pick substitute
// keys (varying a non-private extra member of a JWK) until both screens show the same code;
// about 10^6 tries. The six leading decimal digits are also not uniform (a little under 20
// bits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/crypto.hpp"
#include "ct-base/result.hpp"
#include "ct-records/device.hpp"

namespace ct::remote {

inline constexpr std::size_t kPairingTokenBytes = 16;
inline constexpr std::string_view kPairingSasLabel = "corsanth-pair-v1";
inline constexpr std::string_view kPairingSasSplitLabel = "corsanth-pair-v1-split-identity";

// The digest read as one unsigned big-endian 256-bit number, written in decimal, padded on
// the left with "0" to six characters: its first six characters (the leading digits, not the
// value modulo 10^6).
std::string sas_digits(const ct::base::crypto::Sha256Digest& digest);

// The standard form: the token (16 bytes, else "invalid_encoding"), both `dk_pub`s as
// canonical JSON in byte order, the quick key item ("null" without one), the strong key item.
ct::base::Result<std::string> pairing_sas_from_keys(std::span<const std::uint8_t> token,
                                                    const ct::records::PublicJwk& first_dk_pub,
                                                    const ct::records::PublicJwk& second_dk_pub,
                                                    const ct::records::ApprovalKey* quick,
                                                    const ct::records::ApprovalKey& strong);

// The canonical JSON of {"dk_pub": …, "dk_sig": … or null}.
ct::base::Result<std::string> split_identity_item(const ct::records::DeviceRecord& device);

// The code of a pairing between the offering device (`first`) and the joining one
// (`second`); both sides pass them in this order. Both identity signing keys must load; the
// approval keys come from the joiner when it has a strong key, else from the offering device
// ("insufficient_level" when that one has none either); a `dk_sig` member in either record
// selects the split-identity form.
ct::base::Result<std::string> compute_pairing_sas(std::span<const std::uint8_t> token,
                                                  const ct::records::DeviceRecord& first,
                                                  const ct::records::DeviceRecord& second);

// A confirmation's signature: the canonical JSON of the confirmation without `sig` (every
// extra member kept), checked with the key's `pub` under its own `alg`.
ct::base::Status verify_pair_confirm_signature(const ct::records::PairConfirm& confirmation, std::string_view sig,
                                               const ct::records::ApprovalKey& key);

// `sas` six ASCII digits ("invalid_encoding"), equal to `expected` ("digest_mismatch", with no
// signature work), then the signature under `strong_key`.
ct::base::Status verify_pair_confirmation(const ct::records::PairConfirm& confirmation, std::string_view expected,
                                          const ct::records::ApprovalKey& strong_key);

}  // namespace ct::remote
