// ES256: ECDSA over P-256 with SHA-256, signatures as the 64 bytes r || s (the JOSE form),
// public keys as their two 32-byte affine coordinates. Also a streaming SHA-256 for inputs
// read in pieces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "ct-base/crypto.hpp"
#include "ct-base/result.hpp"

namespace ct::base::crypto {

using Es256Signature = std::array<std::uint8_t, 64>;
using P256Coordinate = std::array<std::uint8_t, 32>;

enum class Es256Check {
    valid,
    invalid_key,        // the coordinates are not a point of the curve
    invalid_signature,  // well-formed key, signature does not verify (or is malformed)
};

Es256Check es256_verify(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                        std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

// A P-256 key pair held by the library; the private part never leaves it.
class P256KeyPair {
  public:
    static Result<P256KeyPair> generate();
    P256KeyPair(P256KeyPair&&) noexcept;
    P256KeyPair& operator=(P256KeyPair&&) noexcept;
    ~P256KeyPair();

    const P256Coordinate& x() const noexcept { return x_; }
    const P256Coordinate& y() const noexcept { return y_; }
    Result<Es256Signature> sign(std::span<const std::uint8_t> message) const;

    struct Key;

  private:
    P256KeyPair() = default;
    std::unique_ptr<Key> key_;
    P256Coordinate x_{};
    P256Coordinate y_{};
};

class Sha256Stream {
  public:
    Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    ~Sha256Stream();
    void update(std::span<const std::uint8_t> data);
    Sha256Digest finish();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ct::base::crypto
