// The stand-in for WinVerifyTrust: a detached CMS signature (DER SignedData over the
// program's bytes, signer certificate included) checked against the install's signing
// roots. Statuses keep their Windows values because messages show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ct::platform::os {

inline constexpr std::uint32_t kTrustNoSignature = 0x800b0100;       // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;         // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kCertUntrustedRoot = 0x800b0109;      // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kTrustSubjectNotTrusted = 0x800b0004; // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr std::uint32_t kCertWrongUsage = 0x800b0110;         // CERT_E_WRONG_USAGE

struct SignatureVerdict {
    std::uint32_t status = 0;
    // The signer certificate's first common name, when the signature verified and it has one.
    std::optional<std::string> signer_common_name;
};

// Verifies `signature_der` over the bytes read from `content_fd` with a store holding only
// the certificates of `roots_pem`. Certificates inside the signature serve only as
// untrusted intermediates; time and revocation are not checked; the signer certificate
// must carry the code-signing extended key usage.
SignatureVerdict verify_cms_signature(int content_fd, std::string_view signature_der,
                                      std::string_view roots_pem);

}  // namespace ct::platform::os
