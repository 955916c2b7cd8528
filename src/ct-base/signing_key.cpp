/*
 * Reads private keys from PEM, signs with them and writes them back as PKCS#8. A key that is read
 * or generated passes through adopt_private_key, which takes ownership and fixes its type and
 * size; the signing methods then rely on that type. RSA and Ed25519 go through the library's
 * one-shot signing, while ECDSA is computed here step by step with a nonce derived from key and
 * message. Failures come back as a few general errors, and the library's error queue is cleared so
 * that old entries do not confuse later calls.
 */
#include "ct-base/signing_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "ct-base/openssl_handles.hpp"
#include "ct-base/secret.hpp"

namespace ct::base::crypto {

// A moved-from key has no holder: native_handle then gives null, but signing and writing
// dereference it and need a key that still has one.
struct PrivateKey::Holder {
    Pkey pkey;
};

namespace {

Error unreadable() { return Error::invalid("unreadable private key"); }
Error signing_failed() { return Error::other("signing failed"); }

// PKCS#8 PrivateKeyInfo with nothing after it.
EVP_PKEY* decode_pkcs8(const unsigned char* der, long len) {
    const unsigned char* p = der;
    // The structure's own free clears the private key octets it holds.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    // The decoder moves p past what it has parsed, so p falls short of the end when bytes follow
    // the structure.
    if (!info || p != der + len)
        return nullptr;
    return EVP_PKCS82PKEY(info.get());
}

// The caller owns the key returned, as with decode_pkcs8; null means unreadable input or trailing
// bytes.
EVP_PKEY* decode_pkcs1_rsa(const unsigned char* der, long len) {
    const unsigned char* p = der;
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key || p != der + len)
        return nullptr;
    return key.release();
}

// bits2int of RFC 6979 section 2.3.2: the leftmost qlen bits of the octets as an integer.
SecretBn bits_to_int(std::span<const std::uint8_t> bytes, int qlen) {
    SecretBn out(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!out)
        return nullptr;
    const int blen = static_cast<int>(bytes.size()) * 8;
    // Only a digest longer than the order is shortened: SHA-384 with P-256 shifts 384 bits right
    // by 128. SHA-256 with P-384 is left as the 256-bit number it is.
    if (blen > qlen && BN_rshift(out.get(), out.get(), blen - qlen) != 1)
        return nullptr;
    return out;
}

// The joined parts include the private key, so they are gathered in a buffer that wipes itself.
SecretBuffer concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    SecretBuffer out;
    for (const auto& part : parts)
        out.append(part);
    return out;
}

// The HMAC-DRBG of RFC 6979 section 3.2, seeded with the private key and the digest.
class NonceGenerator {
  public:
    // K starts as zeros, which SecretBuffer's size constructor gives, and V as 0x01 bytes. The
    // caller passes x and h already padded to the order's length; other widths would seed a
    // different nonce sequence.
    NonceGenerator(HashAlgorithm hash, std::span<const std::uint8_t> x, std::span<const std::uint8_t> h)
        : hash_(hash), k_(digest_size(hash)), v_(digest_size(hash)) {
        std::fill(v_.data(), v_.data() + v_.size(), std::uint8_t{0x01});
        const std::uint8_t zero = 0x00, one = 0x01;
        // The order is fixed by the RFC: each new K is computed under the old one, and V is then
        // renewed under the new K. The bytes 0x00 and 0x01 keep the two rounds apart.
        k_ = mac(concat({v_.span(), {&zero, 1}, x, h}));
        v_ = mac(v_.span());
        k_ = mac(concat({v_.span(), {&one, 1}, x, h}));
        v_ = mac(v_.span());
    }

    // The next candidate's octets, qlen bits rounded up to whole hash outputs.
    SecretBuffer next(int qlen) {
        SecretBuffer t;
        // P-256 with SHA-256 needs one round. P-384 with SHA-256 needs two, giving 512 bits of
        // which bits_to_int keeps the leftmost 384.
        while (static_cast<int>(t.size()) * 8 < qlen) {
            v_ = mac(v_.span());
            t.append(v_.span());
        }
        return t;
    }

    // Moves on after a candidate that was out of range or gave a zero r or s.
    void reseed() {
        const std::uint8_t zero = 0x00;
        // Starts from the V that next() left behind, so the following candidate continues the
        // sequence and does not repeat the refused one.
        k_ = mac(concat({v_.span(), {&zero, 1}}));
        v_ = mac(v_.span());
    }

  private:
    SecretBuffer mac(const SecretBuffer& data) const { return hmac(hash_, k_.span(), data.span()); }
    SecretBuffer mac(std::span<const std::uint8_t> data) const { return hmac(hash_, k_.span(), data); }

    HashAlgorithm hash_;
    SecretBuffer k_;
    SecretBuffer v_;
};

Result<std::vector<std::uint8_t>> sign_with_digest(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> message,
                                                   int padding) {
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is not freed separately.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1)
        return signing_failed();
    // Padding 0 stands for a key that is not RSA, on which the RSA settings would fail.
    if (padding != 0) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1)
            return signing_failed();
        // PSS takes a salt as long as the digest and the same hash for its mask; a verifier has to
        // expect both.
        if (padding == RSA_PKCS1_PSS_PADDING &&
            (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
            return signing_failed();
    }
    std::size_t len = 0;
    // The first call only asks for the length, which may be an upper bound, so the buffer is cut
    // to the real length after the second. The one-shot call is used because Ed25519 has no
    // piecewise form.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return signing_failed();
    std::vector<std::uint8_t> out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
        return signing_failed();
    out.resize(len);
    return out;
}

}  // namespace

std::optional<PemDer> read_pem_block(std::string_view text) {
    Bio source = memory_source(text);
    if (!source)
        return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int read = PEM_read_bio(source.get(), &name, &header, &data, &len);
    clear_library_errors();
    std::optional<PemDer> out;
    // Encrypted PKCS#1 carries its cipher in PEM header lines, so a block with a header that is
    // not empty is turned away here.
    if (read == 1 && name && data && len > 0 && (!header || header[0] == '\0'))
        out = PemDer{name, SecretBuffer(data, static_cast<std::size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The decoded bytes may be a private key, so they are zeroed as they are freed.
    if (data)
        OPENSSL_clear_free(data, static_cast<std::size_t>(len > 0 ? len : 0));
    return out;
}

std::optional<KeyType> key_type_of(const EVP_PKEY* key) {
    if (!key)
        return std::nullopt;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return KeyType::rsa;
    case EVP_PKEY_ED25519:
        return KeyType::ed25519;
    // The base id says only that the key is elliptic; the curve comes from the group name. A curve
    // without a name, or one other than these two, gives no type.
    case EVP_PKEY_EC: {
        char name[64] = {};
        std::size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
            return std::nullopt;
        const std::string_view group(name, len);
        if (group == SN_X9_62_prime256v1)
            return KeyType::ec_p256;
        if (group == SN_secp384r1)
            return KeyType::ec_p384;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

Result<PrivateKey> adopt_private_key(evp_pkey_st* raw) {
    // Ownership passes here at once, so the raw key is freed on the error returns as well and
    // callers must not free it. Null is allowed, which lets them hand over a failed decode
    // directly.
    Pkey key(raw);
    if (!key)
        return unreadable();
    const auto type = key_type_of(key.get());
    if (!type)
        return unreadable();
    PrivateKey out;
    out.type_ = *type;
    out.bits_ = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()));
    if (*type == KeyType::rsa && (out.bits_ < kMinRsaBits || out.bits_ > kMaxRsaBits))
        return unreadable();
    out.key_ = std::make_unique<PrivateKey::Holder>(PrivateKey::Holder{std::move(key)});
    return out;
}

Result<PrivateKey> PrivateKey::read_pem(std::string_view text, PemForms forms) {
    // "ENCRYPTED PRIVATE KEY", SEC1 "EC PRIVATE KEY" and encrypted PKCS#1 never get here.
    const std::optional<PemDer> block = read_pem_block(text);
    // The decoders take their length as a long, so a larger size must be refused before the cast.
    if (!block || block->der.size() > LONG_MAX)
        return unreadable();
    const auto len = static_cast<long>(block->der.size());
    // Stays null for a label that is not accepted, and adopt_private_key turns that into the same
    // error as a damaged key.
    EVP_PKEY* key = nullptr;
    if (block->label == PEM_STRING_PKCS8INF)
        key = decode_pkcs8(block->der.data(), len);
    else if (forms == PemForms::pkcs8_or_pkcs1_rsa && block->label == PEM_STRING_RSA)
        key = decode_pkcs1_rsa(block->der.data(), len);
    clear_library_errors();
    return adopt_private_key(key);
}

PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
// EVP_PKEY_free clears the key's secret numbers before it releases them.
PrivateKey::~PrivateKey() = default;

evp_pkey_st* PrivateKey::native_handle() const noexcept { return key_ ? key_->pkey.get() : nullptr; }

Result<std::vector<std::uint8_t>> PrivateKey::sign_rsa_pkcs1(HashAlgorithm hash,
                                                             std::span<const std::uint8_t> message) const {
    return sign_as(KeyType::rsa, evp_digest(hash), message, RSA_PKCS1_PADDING);
}

Result<std::vector<std::uint8_t>> PrivateKey::sign_rsa_pss(HashAlgorithm hash,
                                                           std::span<const std::uint8_t> message) const {
    return sign_as(KeyType::rsa, evp_digest(hash), message, RSA_PKCS1_PSS_PADDING);
}

Result<std::vector<std::uint8_t>> PrivateKey::sign_ed25519(std::span<const std::uint8_t> message) const {
    // Ed25519 hashes the message itself: no digest is named.
    return sign_as(KeyType::ed25519, nullptr, message, 0);
}

Result<std::vector<std::uint8_t>> PrivateKey::sign_as(KeyType type, const evp_md_st* md,
                                                      std::span<const std::uint8_t> message, int padding) const {
    // The type check comes before the library sees the key, so an RSA padding is not applied to
    // another kind of key.
    if (type_ != type)
        return signing_failed();
    auto out = sign_with_digest(key_->pkey.get(), md, message, padding);
    clear_library_errors();
    return out;
}

// Returns r followed by s as raw numbers of equal width, not as DER: 64 bytes for P-256 and 96 for
// P-384. The nonce depends on nothing but the key, the hash and the message, so signing the same
// message again gives the same bytes.
Result<std::vector<std::uint8_t>> PrivateKey::sign_ecdsa_deterministic(HashAlgorithm hash,
                                                                       std::span<const std::uint8_t> message) const {
    if (type_ != KeyType::ec_p256 && type_ != KeyType::ec_p384)
        return signing_failed();
    const LibraryErrorsCleared cleared;
    const EcGroup group(EC_GROUP_new_by_curve_name(type_ == KeyType::ec_p256 ? NID_X9_62_prime256v1 : NID_secp384r1));
    const BnCtx ctx(BN_CTX_secure_new());
    if (!group || !ctx)
        return signing_failed();
    const BIGNUM* q = EC_GROUP_get0_order(group.get());
    const int qlen = BN_num_bits(q);
    const int rlen = (qlen + 7) / 8;

    BIGNUM* raw_x = nullptr;
    // Given a null pointer, the library allocates the number; x takes it over on success so that
    // it is freed on the later returns.
    if (EVP_PKEY_get_bn_param(key_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_x) != 1)
        return signing_failed();
    const SecretBn x(raw_x);
    // The flag asks the library for its constant-time routines where it has them, since timing
    // could reveal the key. The nonce gets it too, as one known nonce gives away the key.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);

    const std::vector<std::uint8_t> h1 = digest(hash, message);
    const SecretBn e = bits_to_int(h1, qlen);
    const SecretBn z2(BN_new());
    SecretBuffer x_octets(static_cast<std::size_t>(rlen));
    SecretBuffer h_octets(static_cast<std::size_t>(rlen));
    // The nonce seed takes the digest reduced mod q, while the signature below uses e itself,
    // which the modular addition reduces. Both seed numbers are padded to rlen, so a key with
    // leading zero bytes still fills its full width.
    if (!e || !z2 || BN_nnmod(z2.get(), e.get(), q, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), x_octets.data(), rlen) != rlen || BN_bn2binpad(z2.get(), h_octets.data(), rlen) != rlen)
        return signing_failed();

    NonceGenerator nonces(hash, x_octets.span(), h_octets.span());
    const SecretBn r(BN_new()), s(BN_new()), kinv(BN_new()), t(BN_new());
    const EcPoint point(EC_POINT_new(group.get()));
    if (!r || !s || !kinv || !t || !point)
        return signing_failed();
    // A candidate is refused with probability about 2^-128 (P-256) or less; the bound only
    // keeps a broken generator from looping for ever.
    for (int attempt = 0; attempt < 64; ++attempt, nonces.reseed()) {
        const SecretBuffer candidate = nonces.next(qlen);
        const SecretBn k = bits_to_int(candidate.span(), qlen);
        if (!k)
            return signing_failed();
        // A nonce must lie in 1 to q - 1. An unsuitable one is skipped, not reduced mod q, because
        // reduction would favour small values; the loop's step then reseeds.
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), q) >= 0)
            continue;
        BN_set_flags(k.get(), BN_FLG_CONSTTIME);
        // r = x coordinate of k*G mod q; s = k^-1 (e + r x) mod q.
        if (EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), point.get(), r.get(), nullptr, ctx.get()) != 1 ||
            BN_nnmod(r.get(), r.get(), q, ctx.get()) != 1)
            return signing_failed();
        if (BN_is_zero(r.get()))
            continue;
        // t holds r x + e mod q before it is multiplied by the inverse. The inverse exists because
        // q is prime and k is neither zero nor a multiple of it.
        if (!BN_mod_inverse(kinv.get(), k.get(), q, ctx.get()) ||
            BN_mod_mul(t.get(), r.get(), x.get(), q, ctx.get()) != 1 ||
            BN_mod_add(t.get(), t.get(), e.get(), q, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), kinv.get(), t.get(), q, ctx.get()) != 1)
            return signing_failed();
        if (BN_is_zero(s.get()))
            continue;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(2 * rlen));
        // Padding to rlen keeps the border between the halves fixed even when r or s has leading
        // zero bytes.
        if (BN_bn2binpad(r.get(), out.data(), rlen) != rlen || BN_bn2binpad(s.get(), out.data() + rlen, rlen) != rlen)
            return signing_failed();
        return out;
    }
    return signing_failed();
}

namespace {

// What `write` puts into a secure-memory sink, whose buffer is cleared when it grows and
// when it is freed.
template <typename Write>
std::optional<std::string_view> write_to_secure_sink(Bio& sink, Write write) {
    // The view returned points into the sink's own buffer, so the caller holds the sink and must
    // keep it until the bytes are copied.
    sink.reset(BIO_new(BIO_s_secmem()));
    if (!sink || write(sink.get()) != 1) {
        clear_library_errors();
        return std::nullopt;
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(sink.get(), &data);
    if (len <= 0 || !data)
        return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<SecretString> PrivateKey::pkcs8_pem() const {
    Bio sink;
    const auto text = write_to_secure_sink(sink, [this](BIO* out) {
        // With no cipher named the key is written unencrypted, under the "PRIVATE KEY" label that
        // read_pem takes in either form.
        return PEM_write_bio_PrivateKey(out, key_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!text)
        return Error::other("cannot write the private key");
    // The text is copied into wiping storage before the sink goes out of scope and clears its own.
    return SecretString(*text);
}

Result<SecretBuffer> PrivateKey::pkcs8_der() const {
    Bio sink;
    const auto bytes = write_to_secure_sink(sink, [this](BIO* out) {
        return i2d_PKCS8PrivateKey_bio(out, key_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!bytes)
        return Error::other("cannot write the private key");
    return SecretBuffer(*bytes);
}

Result<PrivateKey> generate_p256_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
    clear_library_errors();
    if (!key)
        return Error::other("P-256 key generation failed");
    // The new key takes the same path as one read from PEM, so its type and bit count are set from
    // the key itself.
    return adopt_private_key(key);
}

}  // namespace ct::base::crypto
