/*
 * Hashes pairs of strings with one fetched algorithm and one digest context kept for the object's
 * lifetime. As the calls share that context, one object must not be used by two threads at once.
 */
#include "ct-base/sha256_hasher.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <new>

#include "ct-base/openssl_handles.hpp"
#include "ct-base/random.hpp"

namespace ct::base::crypto {

namespace {

// EVP_MD_fetch hands over a reference that has to be given back with EVP_MD_free.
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
    // Initialising again resets the context, so nothing of an earlier input, or of a call that
    // failed midway, enters this digest.
    if (EVP_DigestInit_ex2(ctx, state_->md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(ctx, second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size())
        throw std::bad_alloc();
    return to_hex(digest);
}

}  // namespace ct::base::crypto
