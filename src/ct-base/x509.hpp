// X.509 mechanics: certificates issued from a profile, certificate and request reading, and
// PEM with CRLF lines. What a certificate must say is the callers' business; these
// functions only build, sign and read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/signing_key.hpp"

namespace ct::base::x509 {

// A public key as a certificate or a request carries it.
class PublicKey {
  public:
    PublicKey(PublicKey&&) noexcept;
    PublicKey& operator=(PublicKey&&) noexcept;
    ~PublicKey();

    // RSA, EC P-256, EC P-384, Ed25519, or nothing for any other kind or curve.
    std::optional<crypto::KeyType> type() const;
    // The content of the subjectPublicKey BIT STRING exactly as a certificate made with this
    // key writes it (for EC keys the encoded curve point).
    std::vector<std::uint8_t> subject_public_key_bits() const;

    struct Holder;

  private:
    friend class Certificate;
    friend class CertificateRequest;
    friend Result<PublicKey> public_key_of(const crypto::PrivateKey& key);
    friend Result<class Certificate> issue_certificate(const struct CertificateProfile&, const PublicKey&,
                                                       const class Certificate*, const crypto::PrivateKey&);
    PublicKey() = default;
    // A public-only copy of the library's key (of a private key, a certificate or a request).
    static Result<PublicKey> copy_of(evp_pkey_st* key);
    std::unique_ptr<Holder> key_;
};

// The public half of a private key.
Result<PublicKey> public_key_of(const crypto::PrivateKey& key);

enum KeyUsage : unsigned {
    digital_signature = 1u << 0,
    key_cert_sign = 1u << 1,
    crl_sign = 1u << 2,
};

// What a new certificate says. Times are Unix seconds.
struct CertificateProfile {
    std::string subject_common_name;
    std::vector<std::uint8_t> serial;  // big-endian magnitude of a positive number
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    std::optional<int> ca_path_length;  // basic constraints CA:TRUE with this length; none: no extension
    unsigned key_usage = 0;             // KeyUsage bits, written critical when non-zero
    bool server_auth = false;           // extended key usage serverAuth alone
    std::vector<std::string> dns_names;  // subject alternative names
    std::vector<std::string> ip_addresses;  // subject alternative names after the DNS ones, as text
};

class Certificate {
  public:
    // The first certificate of a PEM text.
    static Result<Certificate> read_pem(std::string_view text);

    Certificate(Certificate&&) noexcept;
    Certificate& operator=(Certificate&&) noexcept;
    ~Certificate();

    std::vector<std::uint8_t> der() const;
    // PEM with LF line ends.
    std::string pem() const;
    // Whether the certificate's public key is the public half of `key`.
    bool matches(const crypto::PrivateKey& key) const;
    Result<PublicKey> public_key() const;
    // The library's hash of the subject name, by which a certificate folder names the file
    // ("%08x.0") that holds this certificate.
    std::uint32_t subject_name_hash() const;

    struct Holder;

  private:
    friend Result<Certificate> issue_certificate(const CertificateProfile&, const PublicKey&, const Certificate*,
                                                 const crypto::PrivateKey&);
    Certificate() = default;
    std::unique_ptr<Holder> cert_;
};

// Builds and signs a version 3 certificate for `subject_key`: issued by `issuer` (its
// subject name becomes the issuer name and its key identifier the authority key
// identifier), or self-signed when `issuer` is none. Signed by `signer` with SHA-256
// (ecdsa-with-SHA256 for an EC key).
Result<Certificate> issue_certificate(const CertificateProfile& profile, const PublicKey& subject_key,
                                      const Certificate* issuer, const crypto::PrivateKey& signer);

enum class AltNameKind { dns, ip, email, uri, other };

struct AltName {
    AltNameKind kind;
    std::string value;  // the name's bytes as encoded (an IP address as its 4 or 16 bytes)
};

// A PKCS#10 certificate signing request whose own signature verified.
class CertificateRequest {
  public:
    // The first request of a PEM text; fails when it does not parse or its signature does
    // not verify with the key it carries.
    static Result<CertificateRequest> read_pem(std::string_view text);

    CertificateRequest(CertificateRequest&&) noexcept;
    CertificateRequest& operator=(CertificateRequest&&) noexcept;
    ~CertificateRequest();

    Result<PublicKey> public_key() const;
    // Every name of every subject-alternative-name extension requested, in order.
    std::vector<AltName> subject_alt_names() const;

    struct Holder;

  private:
    CertificateRequest() = default;
    std::unique_ptr<Holder> req_;
};

// A PKCS#10 request for `key` (EC P-256 only) carrying exactly one subject alternative name,
// the DNS name `dns_name`, signed with ECDSA-SHA256; PEM labelled "CERTIFICATE REQUEST".
Result<std::string> certificate_request_pem(const crypto::PrivateKey& key, std::string_view dns_name);

// The PEM text with every line ending in CR LF (LF and CR LF ends alike become CR LF), in
// wiped storage since the text may be a private key.
SecretString pem_with_crlf(std::string_view pem);

}  // namespace ct::base::x509
