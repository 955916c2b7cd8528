/*
 * Makes, loads, exports and uses RSA keys through OpenSSL, with signatures over SHA-256 in PKCS#1
 * v1.5 padding. Public keys come in either as bare big-endian numbers, which rs256_public_key
 * checks and imports for rs256_verify, or as DER, which read_rsa_public_key and rsa_verify parse.
 * Private keys live in Rsa2048Key, where generate and from_pkcs8 both insist on the same size and
 * exponent. pkcs1_context sets up the digest for signing and verifying alike, and bn_param reads
 * numbers back out of a key.
 */
#include "ct-base/rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ct-base/openssl_handles.hpp"
#include "ct-base/protocol_error.hpp"

namespace ct::base::crypto {

namespace {

using P8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Bn = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
using RsaBldFree = FreeWith<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using RsaParamFree = FreeWith<OSSL_PARAM, OSSL_PARAM_free>;

Error failure(const char* what) { return Error::other(std::string("RSA: ") + what); }

// Gives the big-endian bytes of one key number, left-padded with zeros to `size`, or at minimal
// length when `size` is 0: 65537 becomes 01 00 01. An empty vector means failure, which includes a
// number too wide for `size`.
std::vector<std::uint8_t> bn_param(const EVP_PKEY* pkey, const char* name, int size) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1)
        return {};
    // The library allocated the number because `raw` was null, so it has to be freed here.
    SecretBn bn(raw);
    const int bytes = size > 0 ? size : BN_num_bytes(bn.get());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
    if (BN_bn2binpad(bn.get(), out.data(), bytes) != bytes)
        return {};
    return out;
}

// A failed read of the exponent gives an empty vector, which compares unequal and so refuses the
// key.
bool is_rsa_2048_f4(const EVP_PKEY* pkey) {
    return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA && EVP_PKEY_get_bits(pkey) == kRsaBits &&
           bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, 0) == std::vector<std::uint8_t>{0x01, 0x00, 0x01};
}

// A digest context set for PKCS#1 v1.5 with SHA-256, never PSS.
MdCtx pkcs1_context(EVP_PKEY* pkey, bool signing) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx)
        return nullptr;
    const int started = signing ? EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey)
                                : EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey);
    // `pctx` exists only after the init call and belongs to `ctx`, so it is neither set earlier
    // nor freed here.
    if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return nullptr;
    return ctx;
}

Error not_a_key() { return protocol_error(RemoteProtocolError::invalid_key, "not an RS256 public key"); }

// An RSA public key from big-endian numbers of the accepted shape.
Pkey import_numbers(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    const Bn modulus(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    const Bn exponent(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, RsaBldFree> bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the two numbers until the parameters are made, so they must
    // stay alive until then.
    if (!modulus || !exponent || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, RsaParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    Pkey key(raw);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != kRsaBits)
        return nullptr;
    return key;
}

}  // namespace

// Completed here, ahead of the defaulted moves and destructor, because deleting a Key needs its
// full type.
struct RsaPublicKey::Key {
    Pkey pkey;
};

RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

Result<RsaPublicKey> rs256_public_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    // The modulus must fill its whole width with the top bit set, so it has exactly kRsaBits bits.
    // The exponent is one to four bytes without a leading zero: 01 00 01 passes, 00 01 00 01 does
    // not. The size is tested before n[0] is read.
    if (n.size() != kRsaBits / 8 || (n[0] & 0x80) == 0 || e.empty() || e.size() > 4 || e[0] == 0)
        return not_a_key();
    const LibraryErrorsCleared cleared;
    Pkey pkey = import_numbers(n, e);
    if (!pkey)
        return not_a_key();
    RsaPublicKey key;
    key.key_ = std::make_unique<RsaPublicKey::Key>(RsaPublicKey::Key{std::move(pkey)});
    return key;
}

Status rs256_verify(const RsaPublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    // One error serves for a wrong length, a failed setup and a mismatch, so the caller cannot
    // tell them apart.
    const Error refused = protocol_error(RemoteProtocolError::invalid_signature);
    if (signature.size() != kRsaSignatureSize)
        return refused;
    const LibraryErrorsCleared cleared;
    MdCtx ctx = pkcs1_context(key.key().pkey.get(), false);
    // Only 1 means a match: 0 is a mismatch and other values are errors, so the result must not be
    // used as a plain truth value.
    if (!ctx || EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
        return refused;
    return {};
}

Status rs256_verify(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    // Builds the key anew on each call. Refused numbers answer invalid_key, a refused signature
    // invalid_signature.
    CT_ASSIGN_OR_RETURN(const RsaPublicKey key, rs256_public_key(n, e));
    return rs256_verify(key, message, signature);
}

struct Rsa2048Key::Key {
    Pkey pkey;
};

Rsa2048Key::Rsa2048Key(Rsa2048Key&&) noexcept = default;
Rsa2048Key& Rsa2048Key::operator=(Rsa2048Key&&) noexcept = default;
Rsa2048Key::~Rsa2048Key() = default;

Result<Rsa2048Key> Rsa2048Key::generate() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return failure("key generation failed");
    Rsa2048Key key;
    key.key_ = std::make_unique<Key>(Key{Pkey(raw)});
    // No exponent is set for the generation, so the library's default is confirmed here.
    if (!is_rsa_2048_f4(key.key_->pkey.get()))
        return failure("generated key has the wrong form");
    return key;
}

Result<Rsa2048Key> Rsa2048Key::from_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // The parser moves `p` past what it read, so a `p` short of the end means trailing bytes,
    // which are refused.
    if (!info || p != der.data() + der.size())
        return failure("not a PKCS#8 key");
    Pkey pkey(EVP_PKCS82PKEY(info.get()));
    if (!pkey || !is_rsa_2048_f4(pkey.get()))
        return failure("not an RSA-2048 key with exponent 65537");
    Rsa2048Key key;
    key.key_ = std::make_unique<Key>(Key{std::move(pkey)});
    return key;
}

Result<SecretBuffer> Rsa2048Key::pkcs8() const {
    P8Info info(EVP_PKEY2PKCS8(key_->pkey.get()));
    if (!info)
        return failure("cannot encode the private key");
    // The first call only measures; the second writes and advances `p`, which is why it gets a
    // copy of the buffer's start.
    const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (size <= 0)
        return failure("cannot encode the private key");
    SecretBuffer out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != size)
        return failure("cannot encode the private key");
    return out;
}

// The form written here is the one read_rsa_public_key and rsa_verify read.
Result<std::vector<std::uint8_t>> Rsa2048Key::public_key_der() const {
    const int size = i2d_PUBKEY(key_->pkey.get(), nullptr);
    if (size <= 0)
        return failure("cannot encode the public key");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    if (i2d_PUBKEY(key_->pkey.get(), &p) != size)
        return failure("cannot encode the public key");
    return out;
}

// The fixed width suits rs256_public_key, which refuses a modulus of any other length.
std::vector<std::uint8_t> Rsa2048Key::modulus() const {
    return bn_param(key_->pkey.get(), OSSL_PKEY_PARAM_RSA_N, kRsaBits / 8);
}

std::vector<std::uint8_t> Rsa2048Key::exponent() const { return bn_param(key_->pkey.get(), OSSL_PKEY_PARAM_RSA_E, 0); }

Result<std::vector<std::uint8_t>> Rsa2048Key::sign(std::span<const std::uint8_t> message) const {
    MdCtx ctx = pkcs1_context(key_->pkey.get(), true);
    // Goes in as the room available and comes back as the length written.
    std::size_t size = kRsaSignatureSize;
    std::vector<std::uint8_t> out(size);
    if (!ctx || EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size()) != 1 ||
        size != kRsaSignatureSize)
        return failure("signing failed");
    return out;
}

// An RSA key of another size is accepted too; `bits` lets the caller judge it.
std::optional<RsaPublicNumbers> read_rsa_public_key(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!pkey || p != der.data() + der.size() || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return std::nullopt;
    RsaPublicNumbers out;
    out.modulus = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    out.exponent = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, 0);
    out.bits = EVP_PKEY_get_bits(pkey.get());
    return out;
}

// Unreadable DER, trailing bytes, another key type and a mismatch all give the same false.
bool rsa_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> signature) {
    const unsigned char* p = public_key.data();
    Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size())));
    if (!pkey || p != public_key.data() + public_key.size() || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return false;
    MdCtx ctx = pkcs1_context(pkey.get(), false);
    return ctx && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace ct::base::crypto
