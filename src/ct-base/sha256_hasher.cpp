#include "ct-base/sha256_hasher.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <new>

#include "ct-base/openssl_handles.hpp"

namespace ct::base::crypto {

namespace {

struct FetchedDigestFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

}  // namespace

struct Sha256Hasher::State {
    std::unique_ptr<EVP_MD, FetchedDigestFree> md;
    MdCtx ctx;
};

Sha256Hasher::Sha256Hasher()
    : state_(std::make_unique<State>(
          State{std::unique_ptr<EVP_MD, FetchedDigestFree>(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
                MdCtx(EVP_MD_CTX_new())})) {
    // A fixed algorithm's set-up fails only when memory is exhausted.
    if (!state_->md || !state_->ctx)
        throw std::bad_alloc();
}

Sha256Hasher::~Sha256Hasher() = default;

std::string Sha256Hasher::hex_of(std::string_view first, std::string_view second) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* ctx = state_->ctx.get();
    if (EVP_DigestInit_ex2(ctx, state_->md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(ctx, second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size())
        throw std::bad_alloc();
    // Written here rather than by to_hex: at a digest a row, its general loop showed.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * digest.size(), '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace ct::base::crypto
