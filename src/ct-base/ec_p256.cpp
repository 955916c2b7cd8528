/*
 * Handles P-256 keys on top of OpenSSL: ES256 signing and verification, key agreement, key
 * generation and an incremental SHA-256. Outside bytes are checked before the library gets them:
 * points through on_curve, scalars and signature halves through in_scalar_range. P256KeyPair keeps
 * a library key for its lifetime, whereas P256SecretKey keeps only the scalar and has private_key
 * build a library key for each operation. Both sign through es256_sign_with, which turns the
 * library's DER into the fixed 64-byte r || s, and es256_verify goes the other way through
 * der_signature.
 */
#include "ct-base/ec_p256.hpp"

#include "ct-base/openssl_handles.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"

namespace ct::base::crypto {

namespace {

using Sig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG, ECDSA_SIG_free>>;
using BldFree = FreeWith<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamFree = FreeWith<OSSL_PARAM, OSSL_PARAM_free>;

// OpenSSL's name for P-256, used both when a key is built from its parts and when one is
// generated.
char kGroup[] = "prime256v1";

// The group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

// 1 <= v <= n - 1 for a 32-byte big-endian v.
bool in_scalar_range(std::span<const std::uint8_t> v) {
    // An empty span counts as zero here and is refused too.
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    // For big-endian numbers of equal length, byte order is numeric order. A value equal to n is
    // refused, while n - 1, which ends in 0x50 instead of 0x51, passes. The callers must ensure
    // the 32 bytes, since a shorter value would be compared wrongly.
    return !zero && std::lexicographical_compare(v.begin(), v.end(), kOrder.begin(), kOrder.end());
}

// One error for each way parse_p256_point can refuse its input, so the caller does not learn which
// check failed.
Error not_a_point() { return protocol_error(RemoteProtocolError::invalid_key, "not a P-256 public point"); }

// Whether the 65 bytes decode to a finite point of the curve.
bool on_curve(std::span<const std::uint8_t> bytes) {
    // Group, point and context are made for this call and freed by their handles. A failed
    // allocation gives false, so it is treated like a bad point.
    const EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BnCtx ctx(BN_CTX_new());
    if (!group || !ctx)
        return false;
    const EcPoint point(EC_POINT_new(group.get()));
    return point && EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), ctx.get()) == 1 &&
           EC_POINT_is_at_infinity(group.get(), point.get()) == 0 &&
           EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) == 1;
}

// The library's key for a point already checked by on_curve, with its private scalar when
// `scalar` is given. A scalar's number is marked secure, so the parameter builder copies it
// into the secure heap, which is cleared when the parameter array is freed.
Pkey ec_key(std::span<const std::uint8_t> point, const BIGNUM* scalar = nullptr) {
    // The builder keeps pointers to what is pushed and copies it only in OSSL_PARAM_BLD_to_param,
    // so `point` and `scalar` must stay valid until then.
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (scalar && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(raw);
}

// r || s as DER (r and s already checked to lie in 1..n-1).
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> signature) {
    Sig sig(ECDSA_SIG_new());
    if (!sig)
        return {};
    // Until ECDSA_SIG_set0 succeeds the two numbers belong to this function; afterwards `sig`
    // frees them. Hence the explicit frees in the failure branch, where BN_free accepts a null.
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // A null output only asks for the length. The second call advances the pointer it is given, so
    // it gets the copy `out`. An empty vector stands for failure, as a real DER signature is never
    // empty.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0)
        return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != len)
        return {};
    return der;
}

// ECDSA's DER signature as r || s, each left-padded to 32 bytes.
Result<Es256Signature> es256_sign_with(EVP_PKEY* pkey, std::span<const std::uint8_t> message) {
    const Error failed = protocol_error(RemoteProtocolError::key_operation_failed, "ES256 signing failed");
    const LibraryErrorsCleared cleared;
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // The call with a null buffer yields an upper bound for the DER length. The second call sets
    // `len` to the real length, which can be smaller, so the parsing below goes by `len` and not
    // by der.size().
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return failed;
    std::vector<std::uint8_t> der(len);
    if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1)
        return failed;
    const unsigned char* in = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(len)));
    if (!sig)
        return failed;
    Es256Signature out{};
    // DER drops leading zero bytes, so r may take 31 bytes or fewer. Padding to 32 keeps s at
    // offset 32 in each signature.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        return failed;
    return out;
}

Error scalar_refused() { return protocol_error(RemoteProtocolError::invalid_key, "not a P-256 private scalar"); }

// scalar x G, uncompressed, for a scalar already in range.
bool multiply_base(std::span<const std::uint8_t> scalar, P256Point& out) {
    const EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BnCtx ctx(BN_CTX_secure_new());
    const SecretBn d(BN_secure_new());
    if (!group || !ctx || !d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()))
        return false;
    // Asks the library for its constant-time code paths, because the number is a private scalar.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    const EcPoint point(EC_POINT_new(group.get()));
    // The scalar is passed as the generator's factor and the other point and factor are null, so
    // the result is d x G alone.
    return point && EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) == 1 &&
           EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                              ctx.get()) == out.size();
}

// The library's key pair for a scalar in range, for one call.
Pkey private_key(std::span<const std::uint8_t> scalar) {
    // ec_key wants the public point together with the scalar, so the point is computed afresh from
    // the scalar and the two halves always match.
    P256Point point{};
    const SecretBn d(BN_secure_new());
    if (!multiply_base(scalar, point) || !d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()))
        return nullptr;
    return ec_key(point, d.get());
}

}  // namespace

struct P256PublicKey::Key {
    Pkey pkey;
};

// The special members are defaulted here, after Key is complete, because destroying the owned Key
// needs its full definition.
P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;

Result<P256PublicKey> parse_p256_point(std::span<const std::uint8_t> bytes) {
    const LibraryErrorsCleared cleared;
    // Only the uncompressed form is taken: 0x04, then 32 bytes of x and 32 of y. The length test
    // comes first, so bytes[0] is not read from an empty span.
    if (bytes.size() != 65 || bytes[0] != 0x04 || !on_curve(bytes))
        return not_a_point();
    Pkey pkey = ec_key(bytes);
    if (!pkey)
        return not_a_point();
    P256PublicKey key;
    key.key_ = std::make_unique<P256PublicKey::Key>(P256PublicKey::Key{std::move(pkey)});
    std::copy(bytes.begin(), bytes.end(), key.point_.begin());
    return key;
}

Es256Check es256_verify(const P256PublicKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
    // The input must be the raw r || s; a DER signature is refused unless it happened to have this
    // shape. The length is tested before the two halves are cut out, and a zero r or s is refused
    // without calling the library.
    if (signature.size() != 64 || !in_scalar_range(signature.first(32)) || !in_scalar_range(signature.subspan(32)))
        return Es256Check::invalid_signature;
    const LibraryErrorsCleared cleared;
    const std::vector<std::uint8_t> der = der_signature(signature);
    if (der.empty())
        return Es256Check::invalid_signature;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.key().pkey.get()) != 1)
        return Es256Check::invalid_signature;
    // The library returns 1 only for a match; 0 for a mismatch and negative values for errors both
    // become invalid_signature.
    return EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1
               ? Es256Check::valid
               : Es256Check::invalid_signature;
}

Es256Check es256_verify(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                        std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    if (x.size() != 32 || y.size() != 32)
        return Es256Check::invalid_key;
    // Rebuilds the 65-byte form, with x in bytes 1 to 32 and y in 33 to 64, so that raw
    // coordinates pass the same checks as an encoded point. A failure there is invalid_key,
    // distinct from a bad signature.
    P256Point point{};
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 33);
    const auto key = parse_p256_point(point);
    if (!key)
        return Es256Check::invalid_key;
    return es256_verify(*key, message, signature);
}

struct P256KeyPair::Key {
    Pkey pkey;
};

P256KeyPair::P256KeyPair(P256KeyPair&&) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&&) noexcept = default;
P256KeyPair::~P256KeyPair() = default;

Result<P256KeyPair> P256KeyPair::generate() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
    if (!pkey)
        return Error::other("P-256 key generation failed");
    std::uint8_t point[65];
    std::size_t len = 0;
    // The length and the 0x04 prefix are checked because the copies below split the buffer at
    // fixed offsets.
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65 || point[0] != 0x04)
        return Error::other("P-256 public key unavailable");
    P256KeyPair pair;
    pair.key_ = std::make_unique<Key>(Key{std::move(pkey)});
    std::copy(point + 1, point + 33, pair.x_.begin());
    std::copy(point + 33, point + 65, pair.y_.begin());
    return pair;
}

// Uses the key held by the pair, so it must not be called on a pair that has been moved from.
Result<Es256Signature> P256KeyPair::sign(std::span<const std::uint8_t> message) const {
    return es256_sign_with(key_->pkey.get(), message);
}

Result<P256SecretKey> P256SecretKey::from_scalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != 32 || !in_scalar_range(scalar))
        return scalar_refused();
    return P256SecretKey(SecretBuffer(scalar));
}

// Leaves the scalar all zeros, which in_scalar_range refuses, so public_point, agree and sign
// answer with scalar_refused afterwards instead of using a zero key.
void P256SecretKey::wipe() noexcept { secure_wipe(scalar_.data(), scalar_.size()); }

Result<P256Point> P256SecretKey::public_point() const {
    if (!in_scalar_range(scalar()))
        return scalar_refused();
    const LibraryErrorsCleared cleared;
    P256Point point{};
    if (!multiply_base(scalar(), point))
        return protocol_error(RemoteProtocolError::key_operation_failed, "P-256 public point unavailable");
    return point;
}

// Returns the raw shared secret, the 32-byte x coordinate of the common point, with no key
// derivation applied. The peer's point was already checked against the curve by parse_p256_point.
Result<SecretBuffer> P256SecretKey::agree(const P256PublicKey& peer) const {
    if (!in_scalar_range(scalar()))
        return scalar_refused();
    const Error failed = protocol_error(RemoteProtocolError::key_operation_failed, "P-256 key agreement failed");
    const LibraryErrorsCleared cleared;
    const Pkey own = private_key(scalar());
    if (!own)
        return failed;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // On input this is the room in `out`, on return the number of bytes written; anything but 32
    // is a failure.
    std::size_t length = 32;
    SecretBuffer out(32);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.key().pkey.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32)
        return failed;
    return out;
}

Result<Es256Signature> P256SecretKey::sign(std::span<const std::uint8_t> message) const {
    if (!in_scalar_range(scalar()))
        return scalar_refused();
    const Pkey own = private_key(scalar());
    if (!own)
        return protocol_error(RemoteProtocolError::key_operation_failed, "ES256 signing failed");
    return es256_sign_with(own.get(), message);
}

Result<P256SecretKey> generate_p256_secret_key() {
    SecretBuffer candidate(32);
    // A draw is refused with a chance of about 2^-32; the bound only stops a broken source
    // from looping for ever.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (!fill_random(candidate.span()))
            break;
        // Drawing again instead of reducing modulo n keeps the scalars evenly distributed. A
        // failed random source leaves the loop at once and ends in the error below.
        if (in_scalar_range(candidate.span()))
            return P256SecretKey::from_scalar(candidate.span());
    }
    return protocol_error(RemoteProtocolError::key_operation_failed, "no random P-256 scalar");
}

struct Sha256Stream::State {
    MdCtx ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>(State{MdCtx(EVP_MD_CTX_new())})) {
    // A fixed algorithm's initialisation fails only when memory is exhausted.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() = default;

// Feeding the data in pieces gives the same digest as feeding it whole, wherever it is split.
void Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
        throw std::bad_alloc();
}

// Ends the stream: a finalised context takes no more data until it is initialised again, which
// only the constructor does. Call it once, after the last update.
Sha256Digest Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1)
        throw std::bad_alloc();
    return out;
}

}  // namespace ct::base::crypto
