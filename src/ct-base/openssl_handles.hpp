// Owning handles for the cryptographic library's objects, shared by the ct-base sources
// that call it. Internal to ct-base: no other module includes OpenSSL headers.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/crypto.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/signing_key.hpp"

namespace ct::base::crypto {

template <typename T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* p) const noexcept { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnCtx = std::unique_ptr<BN_CTX, FreeWith<BN_CTX, BN_CTX_free>>;
// Big numbers that may hold secrets are cleared before release.
using SecretBn = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_clear_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP, EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, FreeWith<EC_POINT, EC_POINT_clear_free>>;
using X509Cert = std::unique_ptr<X509, FreeWith<X509, X509_free>>;
using X509Req = std::unique_ptr<X509_REQ, FreeWith<X509_REQ, X509_REQ_free>>;

struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A read-only memory source over `text` (which must outlive the handle).
Bio memory_source(std::string_view text);

// Everything written to a memory sink so far.
std::string sink_text(BIO* sink);

const EVP_MD* evp_digest(HashAlgorithm hash) noexcept;

// The first PEM block of a text: its label and DER bytes (kept in wiped storage, as they may
// be a key). None when there is no block, its Base64 is broken, or it carries headers
// (Proc-Type/DEK-Info mark an encrypted block). Only decodes: never asks for a password.
struct PemDer {
    std::string label;
    SecretBuffer der;
};
std::optional<PemDer> read_pem_block(std::string_view text);

// The key type of a private or public key: RSA of any size, the named curves P-256 and
// P-384, Ed25519; none for anything else.
std::optional<KeyType> key_type_of(const EVP_PKEY* key);

// Forgets the library's queued error records, so a refused input leaves nothing behind for
// an unrelated later call to report.
void clear_library_errors() noexcept;

// Clears them when the scope ends, however it ends: for checks of peer input.
struct LibraryErrorsCleared {
    LibraryErrorsCleared() = default;
    LibraryErrorsCleared(const LibraryErrorsCleared&) = delete;
    LibraryErrorsCleared& operator=(const LibraryErrorsCleared&) = delete;
    ~LibraryErrorsCleared() { clear_library_errors(); }
};

}  // namespace ct::base::crypto
