/*
 * Wraps OpenSSL and the Argon2 library into digests, HMAC, AES-GCM, HKDF-SHA256, Argon2id and a
 * constant-time comparison. The public AES functions choose a GcmCipher entry and hand over to
 * gcm_seal_into, gcm_open_into or gcm_opens_to. Those three run one sequence: sizes_fit, start,
 * feed_aad, feed_text, then the final call and the tag, an order GCM requires. Decrypted bytes
 * count only once the final call has accepted the tag, so a failure wipes or withholds them. The
 * cipher, KDF and Argon2 functions report failure as a Status or Result, while the digests and
 * HMAC throw std::bad_alloc.
 */
#include "ct-base/crypto.hpp"

#include "ct-base/openssl_handles.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// The two key sizes of AES-GCM in use: the vault's AES-256 and the envelopes' AES-128.
struct GcmCipher {
    // A function pointer rather than the cipher object, because the EVP getters run only at run
    // time and the table entries below are constexpr.
    const EVP_CIPHER* (*cipher)();
    std::size_t key_size;
    // Goes into the error messages only; the cipher is chosen by the pointer above.
    const char* name;
};
constexpr GcmCipher kAes256Gcm{EVP_aes_256_gcm, kAes256KeySize, "AES-256-GCM"};
constexpr GcmCipher kAes128Gcm{EVP_aes_128_gcm, kAes128KeySize, "AES-128-GCM"};

// Has to pass before start: EVP_CipherInit_ex takes bare pointers and reads as many key and nonce
// bytes as the cipher is set for, so a short key would be read past its end.
bool sizes_fit(const GcmCipher& gcm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> text) {
    return key.size() == gcm.key_size && nonce.size() == kGcmNonceSize && aad.size() <= kGcmMaxTextBytes &&
           text.size() <= kGcmMaxTextBytes;
}

// Returns a context with key and nonce loaded, ready for the additional data, or null when a step
// fails. The direction is fixed here, so the feed functions serve both sealing and opening.
CipherCtx start(const GcmCipher& gcm, bool encrypt, std::span<const std::uint8_t> key,
                std::span<const std::uint8_t> nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return nullptr;
    // The cipher is set first without a key, because the nonce length can be changed only once the
    // cipher is known and must be settled before the nonce is loaded. The -1 in the last call
    // keeps the direction chosen in the first.
    if (EVP_CipherInit_ex(ctx.get(), gcm.cipher(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1)
        return nullptr;
    return ctx;
}

// Must run before any feed_text, since GCM authenticates the additional data ahead of the text.
// The null output pointer is what tells the library that these bytes are authenticated but not
// encrypted. Empty data makes no call and succeeds.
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
    // A slice of 2^30 bytes fits an int, whose maximum is 2^31 - 1. A text of 2.5 GiB goes through
    // as 1, 1 and 0.5 GiB, and the context carries the counter and tag state from one slice to the
    // next.
    for (std::size_t off = 0; off < in.size(); off += kSlice) {
        const std::size_t n = std::min(kSlice, in.size() - off);
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out + off, &outl, in.data() + off, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            return false;
    }
    return true;
}

struct KdfCtxFree {
    // EVP_KDF_CTX_free cleanses the key, salt and info copies it holds.
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
    // The library only reads these buffers; its parameter type has no const form.
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

// The Argon2 work area: zeroed when allocated, wiped again before it is freed (the library
// clears it itself too; the wipe here does not depend on its flags).
int allocate_zeroed(std::uint8_t** memory, std::size_t size) {
    *memory = static_cast<std::uint8_t*>(std::calloc(size, 1));
    // A refused allocation goes back to argon2_ctx as an error code, which argon2id then turns
    // into its failure Status.
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_wiped(std::uint8_t* memory, std::size_t size) {
    secure_wipe(memory, size);
    std::free(memory);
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

// The single mapping from HashAlgorithm to the library's digest: digest_size, digest and hmac all
// use it, so a buffer's size and the algorithm that fills it cannot disagree.
const EVP_MD* evp_digest(HashAlgorithm hash) noexcept {
    switch (hash) {
    case HashAlgorithm::sha1:
        return EVP_sha1();
    case HashAlgorithm::sha256:
        return EVP_sha256();
    case HashAlgorithm::sha384:
        return EVP_sha384();
    case HashAlgorithm::sha512:
        return EVP_sha512();
    }
    // Reached only by a value outside the four enumerators; it gives such a value a defined result
    // instead of running off the end of the function.
    return EVP_sha256();
}

// A read-only BIO over the caller's bytes, which are not copied: `text` must outlive the returned
// handle. The size check keeps the cast from going negative, since the library takes a negative
// length to mean a null-terminated string.
Bio memory_source(std::string_view text) {
    if (text.size() > INT_MAX)
        return nullptr;
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string sink_text(BIO* sink) {
    char* data = nullptr;
    // The pointer received here still belongs to the BIO, so the bytes are copied into the string
    // before the sink can be changed or freed. An empty sink gives an empty string.
    const long len = BIO_get_mem_data(sink, &data);
    return len > 0 && data ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// OpenSSL keeps its error queue per thread, so this affects the calling thread only.
void clear_library_errors() noexcept { ERR_clear_error(); }

std::size_t digest_size(HashAlgorithm hash) noexcept {
    return static_cast<std::size_t>(EVP_MD_get_size(evp_digest(hash)));
}

std::vector<std::uint8_t> digest(HashAlgorithm hash, std::span<const std::uint8_t> data) {
    // Sized up front because EVP_Digest writes the full digest through a bare pointer, for example
    // 48 bytes for sha384.
    std::vector<std::uint8_t> out(digest_size(hash));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, evp_digest(hash), nullptr) != 1)
        throw std::bad_alloc();
    return out;
}

SecretBuffer hmac(HashAlgorithm hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    SecretBuffer out(digest_size(hash));
    unsigned int len = 0;
    // The one-shot call refuses a null key pointer even for an empty key.
    static const std::uint8_t kNoKey = 0;
    const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
    // The length test comes first in the chain, so the cast to int is evaluated only for a key
    // length that fits.
    if (key.size() > INT_MAX ||
        HMAC(evp_digest(hash), key_bytes, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
             &len) == nullptr)
        throw std::bad_alloc();
    return out;
}

namespace {

Status gcm_seal_into(const GcmCipher& gcm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& out) {
    // Emptied before any check, so that each failure return leaves no output of an earlier call
    // behind. For the same reason `plaintext` and `aad` must not be views into `out`.
    out.clear();
    if (!sizes_fit(gcm, key, nonce, aad, plaintext))
        return Error::invalid(std::string(gcm.name) + ": key, nonce or input size out of range");
    CipherCtx ctx = start(gcm, true, key, nonce);
    // Ciphertext and tag share one buffer: a plaintext of 100 bytes gives 116, with the ciphertext
    // in bytes 0 to 99 and the tag in 100 to 115.
    out.resize(plaintext.size() + kGcmTagSize);
    int final_len = 0;
    // The tag exists only after the final call, so it is fetched last. In GCM the final call
    // produces no bytes, which is why it may point at the tag's place, and a nonzero final_len
    // counts as failure.
    if (!ctx || !feed_aad(ctx.get(), aad) || !feed_text(ctx.get(), plaintext, out.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1) {
        out.clear();
        return Error::other(std::string(gcm.name) + " encryption failed");
    }
    return {};
}

Status gcm_open_into(const GcmCipher& gcm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t> tag, SecretBuffer& out) {
    // Built once and returned from each failure branch, so a wrong size, a library failure and a
    // tag mismatch look the same to the caller.
    const Error failed = Error::invalid(std::string(gcm.name) + " decryption failed");
    out.wipe();
    if (!sizes_fit(gcm, key, nonce, aad, ciphertext) || tag.size() != kGcmTagSize)
        return failed;
    CipherCtx ctx = start(gcm, false, key, nonce);
    if (!ctx)
        return failed;
    out.resize(ciphertext.size());
    // The tag is set before the final call, which compares it in constant time.
    int final_len = 0;
    // feed_text puts plaintext into `out` before the tag has been checked, so a failure in any
    // step of this chain has to reach the wipe below.
    if (!feed_aad(ctx.get(), aad) || !feed_text(ctx.get(), ciphertext, out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext.size(), &final_len) != 1) {
        out.wipe();  // unauthenticated plaintext never leaves
        return failed;
    }
    return {};
}

// A block of the text at a time: the whole plaintext is never held, and what is compared counts
// only once the final call has checked the tag.
Result<bool> gcm_opens_to(const GcmCipher& gcm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                          std::span<const std::uint8_t> tag, std::span<const std::uint8_t> expected) {
    constexpr std::size_t kBlock = 64 * 1024;
    const Error failed = Error::invalid(std::string(gcm.name) + " decryption failed");
    if (!sizes_fit(gcm, key, nonce, aad, ciphertext) || tag.size() != kGcmTagSize)
        return failed;
    CipherCtx ctx = start(gcm, false, key, nonce);
    if (!ctx || !feed_aad(ctx.get(), aad))
        return failed;
    // Allocated once and reused for each block. A text shorter than 64 KiB gets a buffer of its
    // own size.
    SecretBuffer block(std::min(kBlock, ciphertext.size()));
    // Different lengths already settle the answer, but decryption still runs to the end: without a
    // verified tag the result must be an error and not false.
    bool same = ciphertext.size() == expected.size();
    // A ciphertext of 150000 bytes is taken as blocks of 65536, 65536 and 18928 bytes. An empty
    // one skips the loop and goes straight to the tag check.
    for (std::size_t off = 0; off < ciphertext.size(); off += kBlock) {
        const std::size_t n = std::min(kBlock, ciphertext.size() - off);
        if (!feed_text(ctx.get(), ciphertext.subspan(off, n), block.data()))
            return failed;
        // Once `same` is false the comparison is skipped, which also keeps memcmp from reading
        // past an `expected` that is shorter than the ciphertext.
        same = same && std::memcmp(block.data(), expected.data() + off, n) == 0;
    }
    int final_len = 0;
    // GCM writes nothing in its final call; the buffer is there because the call takes an output
    // pointer.
    std::uint8_t final_block[16];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) != 1)
        return failed;
    return same;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out;
    CT_TRY(aes256gcm_seal_into(key, nonce, aad, plaintext, out));
    return out;
}

Status aes256gcm_seal_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                           std::vector<std::uint8_t>& out) {
    return gcm_seal_into(kAes256Gcm, key, nonce, aad, plaintext, out);
}

Result<SecretBuffer> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> tag) {
    SecretBuffer out;
    CT_TRY(aes256gcm_open_into(key, nonce, aad, ciphertext, tag, out));
    return out;
}

Status aes256gcm_open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> tag, SecretBuffer& out) {
    return gcm_open_into(kAes256Gcm, key, nonce, aad, ciphertext, tag, out);
}

Result<bool> aes256gcm_opens_to(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> tag, std::span<const std::uint8_t> expected) {
    return gcm_opens_to(kAes256Gcm, key, nonce, aad, ciphertext, tag, expected);
}

Result<std::vector<std::uint8_t>> aes128gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out;
    CT_TRY(gcm_seal_into(kAes128Gcm, key, nonce, aad, plaintext, out));
    return out;
}

Result<SecretBuffer> aes128gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext_and_tag) {
    // Guards the subtraction below: 10 - 16 in an unsigned size would wrap to a huge length. The
    // message matches the one from gcm_open_into, so a short input is not told apart from a bad
    // tag.
    if (ciphertext_and_tag.size() < kGcmTagSize)
        return Error::invalid("AES-128-GCM decryption failed");
    // An input of 40 bytes splits into 24 of ciphertext and the 16 of the tag.
    const std::size_t text = ciphertext_and_tag.size() - kGcmTagSize;
    SecretBuffer out;
    CT_TRY(gcm_open_into(kAes128Gcm, key, nonce, aad, ciphertext_and_tag.first(text),
                         ciphertext_and_tag.subspan(text), out));
    return out;
}

Status hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    const Error failed = Error::other("HKDF-SHA256 failed");
    // Zeroed before the checks, so the early returns also leave the zeros the header promises.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // HKDF's expand step counts its blocks in one byte, so SHA-256 yields at most 255 blocks of 32
    // bytes, 8160 in all.
    if (out.empty() || out.size() > 255 * 32)
        return failed;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return failed;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    // The context holds its own reference to the algorithm, so this one can be dropped at once,
    // before the null check, and no return path leaks it.
    EVP_KDF_free(kdf);
    if (!ctx)
        return failed;
    // Room for the most that can be pushed: digest, key, salt, info and the end marker. An
    // additional parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
    // An absent salt is HashLen zero bytes (RFC 5869 section 2.2), as the library does.
    if (!salt.empty())
        params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty())
        params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    // The parameters only point at the caller's salt, key and info, so those must stay valid up to
    // this call.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        secure_wipe(out.data(), out.size());
        return failed;
    }
    return {};
}

Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, const Argon2Cost& cost,
                std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // The context stores lengths in 32 bits, and a longer input would be cut silently by the casts
    // below.
    if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || out.size() > UINT32_MAX)
        return Error::invalid("Argon2id: input too long");
    // Zero initialisation leaves the secret and associated-data pointers null and their lengths 0,
    // which means neither is used.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // The library reads the password and salt only (no clearing flag is set).
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = cost.passes;
    ctx.m_cost = cost.memory_kib;
    ctx.lanes = cost.lanes;
    // One thread per lane. The lane count changes the output, while the thread count affects only
    // how the work is spread.
    ctx.threads = cost.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = allocate_zeroed;
    ctx.free_cbk = free_wiped;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The library checks the costs and the salt and output lengths itself, so a value out of its
    // range comes back as an error code here.
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        secure_wipe(out.data(), out.size());
        return Error::other(std::string("Argon2id failed: ") + argon2_error_message(rc));
    }
    return {};
}

// The early return reveals only that the lengths differ. Equal lengths go to CRYPTO_memcmp, which
// does not stop at the first difference, and two empty inputs are equal without passing it
// possibly null pointers.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ct::base::crypto
