// ES256: ECDSA over P-256 with SHA-256, signatures as the 64 bytes r || s (the JOSE form),
// public keys as the 65-byte uncompressed point or its two 32-byte affine coordinates; private
// scalars in wiping memory with their ECDH. Also a streaming SHA-256 for inputs read in pieces.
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
using P256Point = std::array<std::uint8_t, 65>;  // 0x04 || X || Y

// A public key that passed parse_p256_point.
class P256PublicKey {
  public:
    P256PublicKey(P256PublicKey&&) noexcept;
    P256PublicKey& operator=(P256PublicKey&&) noexcept;
    ~P256PublicKey();

    const P256Point& point() const noexcept { return point_; }

    struct Key;  // the library's key, known inside ct-base only
    const Key& key() const noexcept { return *key_; }

  private:
    friend Result<P256PublicKey> parse_p256_point(std::span<const std::uint8_t> bytes);
    P256PublicKey() = default;
    std::unique_ptr<Key> key_;
    P256Point point_{};
};

// The one reader of P-256 public points: exactly 65 bytes, 0x04 first, a point of the curve.
// The compressed forms and anything else are the code "invalid_key".
Result<P256PublicKey> parse_p256_point(std::span<const std::uint8_t> bytes);

enum class Es256Check {
    valid,
    invalid_key,        // the coordinates are not a point of the curve
    invalid_signature,  // well-formed key, signature does not verify (or is malformed)
};

// The signature must be exactly 64 bytes with r and s each from 1 to n - 1 (n the group
// order); that is checked here, before the library sees it, because its DER route would
// take some other forms of the same numbers.
Es256Check es256_verify(const P256PublicKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature);
// The same over the key's two coordinates.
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

// A P-256 private scalar held in wiping memory: the one-envelope HPKE key and the scalar
// of a software device key. Its operations build the library's key for the call only and
// free it cleared. A wiped key reads as 32 zero bytes and refuses every operation.
class P256SecretKey {
  public:
    // 32 big-endian bytes from 1 to n - 1; anything else is "invalid_key".
    static Result<P256SecretKey> from_scalar(std::span<const std::uint8_t> scalar);

    P256SecretKey(const P256SecretKey&) = delete;
    P256SecretKey& operator=(const P256SecretKey&) = delete;
    P256SecretKey(P256SecretKey&&) noexcept = default;
    P256SecretKey& operator=(P256SecretKey&&) noexcept = default;
    ~P256SecretKey() = default;  // the buffer wipes itself

    std::span<const std::uint8_t> scalar() const noexcept { return scalar_.span(); }
    // Zeros the scalar where it lies.
    void wipe() noexcept;

    // scalar x G as 0x04 || X || Y.
    Result<P256Point> public_point() const;
    // ECDH: the 32-byte big-endian x-coordinate of scalar x peer.
    Result<SecretBuffer> agree(const P256PublicKey& peer) const;
    // ES256 over `message`: r || s, each left-padded to 32 bytes.
    Result<Es256Signature> sign(std::span<const std::uint8_t> message) const;

  private:
    explicit P256SecretKey(SecretBuffer scalar) : scalar_(std::move(scalar)) {}
    SecretBuffer scalar_;
};

// A fresh scalar: 32 bytes from the kernel's random source, drawn again while they read as 0
// or as a number not below n. Fails with "key_operation_failed" when no random bytes come.
Result<P256SecretKey> generate_p256_secret_key();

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
