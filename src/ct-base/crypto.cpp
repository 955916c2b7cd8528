#include "ct-base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace ct::base::crypto {

namespace {

struct CtxFree {
    // EVP_CIPHER_CTX_free cleanses the expanded key schedule before freeing it.
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The EVP update calls take int lengths; larger inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool sizes_fit(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> text) {
    return key.size() == kAes256KeySize && nonce.size() == kGcmNonceSize && aad.size() <= kGcmMaxTextBytes &&
           text.size() <= kGcmMaxTextBytes;
}

CipherCtx start(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1)
        return nullptr;
    return ctx;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
    for (std::size_t off = 0; off < aad.size(); off += kSlice) {
        const std::size_t n = std::min(kSlice, aad.size() - off);
        int outl = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &outl, aad.data() + off, static_cast<int>(n)) != 1)
            return false;
    }
    return true;
}

// GCM is a stream mode: each update writes exactly as many bytes as it reads.
bool feed_text(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    for (std::size_t off = 0; off < in.size(); off += kSlice) {
        const std::size_t n = std::min(kSlice, in.size() - off);
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out + off, &outl, in.data() + off, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            return false;
    }
    return true;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // One-shot EVP digest of a fixed algorithm cannot fail short of memory exhaustion.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return out;
}

Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext) {
    if (!sizes_fit(key, nonce, aad, plaintext))
        return Error::invalid("AES-256-GCM: key, nonce or input size out of range");
    CipherCtx ctx = start(true, key, nonce);
    std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
    int final_len = 0;
    if (!ctx || !feed_aad(ctx.get(), aad) || !feed_text(ctx.get(), plaintext, out.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1)
        return Error::other("AES-256-GCM encryption failed");
    return out;
}

Result<SecretBuffer> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> tag) {
    const Error failed = Error::invalid("AES-256-GCM decryption failed");
    if (!sizes_fit(key, nonce, aad, ciphertext) || tag.size() != kGcmTagSize)
        return failed;
    CipherCtx ctx = start(false, key, nonce);
    if (!ctx)
        return failed;
    SecretBuffer out(ciphertext.size());
    // The library compares the tag in constant time inside EVP_DecryptFinal_ex.
    int final_len = 0;
    if (!feed_aad(ctx.get(), aad) || !feed_text(ctx.get(), ciphertext, out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext.size(), &final_len) != 1)
        return failed;  // `out` is wiped on release: unauthenticated plaintext never leaves
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ct::base::crypto
