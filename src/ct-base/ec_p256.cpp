#include "ct-base/ec_p256.hpp"

#include "ct-base/openssl_handles.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <new>
#include <vector>

namespace ct::base::crypto {

namespace {

using Sig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG, ECDSA_SIG_free>>;
using BldFree = FreeWith<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamFree = FreeWith<OSSL_PARAM, OSSL_PARAM_free>;

char kGroup[] = "prime256v1";

// The public key from its coordinates; null when they are not a point of the curve.
Pkey public_key(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    if (x.size() != 32 || y.size() != 32)
        return nullptr;
    std::uint8_t point[65];
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point + 1);
    std::copy(y.begin(), y.end(), point + 33);
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    Pkey key(raw);
    // Importing parses the point; the explicit check also refuses the point at infinity.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return nullptr;
    return key;
}

// r || s as DER, or empty for a signature whose halves are not both in 1..n-1 form.
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> signature) {
    Sig sig(ECDSA_SIG_new());
    if (!sig)
        return {};
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0)
        return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != len)
        return {};
    return der;
}

}  // namespace

Es256Check es256_verify(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                        std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    const Pkey key = public_key(x, y);
    if (!key)
        return Es256Check::invalid_key;
    if (signature.size() != 64)
        return Es256Check::invalid_signature;
    const std::vector<std::uint8_t> der = der_signature(signature);
    if (der.empty())
        return Es256Check::invalid_signature;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return Es256Check::invalid_signature;
    return EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1
               ? Es256Check::valid
               : Es256Check::invalid_signature;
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
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65 || point[0] != 0x04)
        return Error::other("P-256 public key unavailable");
    P256KeyPair pair;
    pair.key_ = std::make_unique<Key>(Key{std::move(pkey)});
    std::copy(point + 1, point + 33, pair.x_.begin());
    std::copy(point + 33, point + 65, pair.y_.begin());
    return pair;
}

Result<Es256Signature> P256KeyPair::sign(std::span<const std::uint8_t> message) const {
    const Error failed = Error::other("ES256 signing failed");
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1 ||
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
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        return failed;
    return out;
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

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
        throw std::bad_alloc();
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1)
        throw std::bad_alloc();
    return out;
}

}  // namespace ct::base::crypto
