/*
 * Checks ECDSA P-256 signing and verifying, the parsing of curve points, and SHA-256 fed in
 * pieces. Coordinates are raw 32-byte values and a signature is r and s joined, 64 bytes. A
 * published signature ties verification to the standard; freshly generated keys, which have no
 * fixed expected output, then show that signing and verifying agree. Verification tells a bad key
 * from a bad signature, and the tests hold it to that difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"

namespace {

using namespace ct::base;
using crypto::Es256Check;

// A function that returns a value cannot use ASSERT, so bad text is recorded as a failure and an
// empty vector returned in place of reading a failed result.
std::vector<std::uint8_t> b64u(std::string_view text) {
    auto bytes = base64url_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// The span only points into the text, which must outlive it. A temporary such as input + "." lasts
// until the end of the full expression, long enough for the call it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 7515, appendix A.3: the ES256 example.
TEST(Es256, VerifiesThePublishedExampleAndNothingElse) {
    const auto x = b64u("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU");
    const auto y = b64u("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
    // The signature covers the encoded text itself, header, dot and payload, so it is passed on
    // undecoded.
    const std::string input =
        "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    auto sig = b64u("DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::valid);
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input + "."), sig), Es256Check::invalid_signature);
    sig[5] ^= 1;
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::invalid_signature);
    sig.pop_back();
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::invalid_signature);
    // For one x the curve has at most two y values, y and p - y, so changing the lowest bit of
    // this y leaves the curve.
    auto off_curve = y;
    off_curve[31] ^= 1;
    // By now the signature is both altered and 63 bytes long, yet the answer is about the key: a
    // bad key is reported ahead of a bad signature.
    EXPECT_EQ(crypto::es256_verify(x, off_curve, bytes_of(input), sig), Es256Check::invalid_key);
    EXPECT_EQ(crypto::es256_verify(std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0), bytes_of(input),
                                   sig),
              Es256Check::invalid_key);
}

TEST(Es256, GeneratedKeysSignWhatTheyVerify) {
    auto pair = crypto::P256KeyPair::generate();
    ASSERT_TRUE(pair);
    const auto sig = pair->sign(bytes_of("document"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(crypto::es256_verify(pair->x(), pair->y(), bytes_of("document"), *sig), Es256Check::valid);
    EXPECT_EQ(crypto::es256_verify(pair->x(), pair->y(), bytes_of("documenT"), *sig), Es256Check::invalid_signature);
}

// r || s halves with a leading zero byte must stay 32 bytes each on both sides of the DER
// conversion; such signatures come about once in 256, so a few hundred tries find one.
TEST(Es256, HalvesWithLeadingZeroBytesSignAndVerify) {
    auto pair = crypto::P256KeyPair::generate();
    ASSERT_TRUE(pair);
    // Byte 0 is the first of r and byte 32 the first of s, so each half gets its own search.
    for (const std::size_t half : {std::size_t{0}, std::size_t{32}}) {
        bool found = false;
        // At 1 in 256, 8192 tries give about 32 hits; the chance of finding none is around e^-32,
        // so the random key does not make the test flaky.
        for (int i = 0; i < 8192 && !found; ++i) {
            const std::string message = "message " + std::to_string(i);
            const auto sig = pair->sign(bytes_of(message));
            ASSERT_TRUE(sig);
            // DER stores integers without needless leading zeros, so such a half comes out shorter
            // and has to be padded back to 32 bytes; otherwise s would start at the wrong place.
            if ((*sig)[half] != 0)
                continue;
            found = true;
            EXPECT_EQ(crypto::es256_verify(pair->x(), pair->y(), bytes_of(message), *sig), Es256Check::valid) << half;
        }
        EXPECT_TRUE(found) << "no signature with a short half at byte " << half;
    }
}

// Builds the 65-byte uncompressed form: the marker 0x04, x in bytes 1 to 32, y in bytes 33 to 64.
crypto::P256Point point_of(const crypto::P256KeyPair& pair) {
    crypto::P256Point point{};
    point[0] = 0x04;
    std::copy(pair.x().begin(), pair.x().end(), point.begin() + 1);
    std::copy(pair.y().begin(), pair.y().end(), point.begin() + 33);
    return point;
}

TEST(P256Point, OnlyTheUncompressedFormOfACurvePointParses) {
    auto pair = crypto::P256KeyPair::generate();
    ASSERT_TRUE(pair);
    const crypto::P256Point point = point_of(*pair);
    const auto parsed = crypto::parse_p256_point(point);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->point(), point);
    const auto sig = pair->sign(bytes_of("document"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(crypto::es256_verify(*parsed, bytes_of("document"), *sig), Es256Check::valid);

    std::vector<std::uint8_t> compressed(point.begin(), point.begin() + 33);
    // The marker carries the parity of y, 0x02 for even and 0x03 for odd, read from its last byte.
    // This is a correct encoding of the same point, so its refusal is about the form alone.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
    std::vector<std::uint8_t> marked_compressed(point.begin(), point.end());
    marked_compressed[0] = 0x02;
    // (x, y + 1), carried over the bytes.
    std::vector<std::uint8_t> next_y(point.begin(), point.end());
    // Adds one to a big-endian number inside the loop condition: a byte that wraps to 0 carries
    // into the one before it, so 12 ff becomes 13 00. Stopping at 32 keeps the carry out of x.
    for (std::size_t i = 64; i > 32 && ++next_y[i] == 0; --i) {
    }
    std::vector<std::uint8_t> zeros(65, 0);
    zeros[0] = 0x04;
    std::vector<std::uint8_t> longer(point.begin(), point.end());
    longer.push_back(0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } refused[] = {
        {"33-byte compressed form", compressed},
        {"65 bytes marked compressed", marked_compressed},
        {"(x, y + 1)", next_y},
        {"(0, 0)", zeros},
        {"64 bytes", std::vector<std::uint8_t>(point.begin(), point.end() - 1)},
        {"66 bytes", longer},
        {"the point at infinity's one byte", {0x00}},
        {"empty", {}},
    };
    for (const auto& c : refused) {
        const auto r = crypto::parse_p256_point(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, "invalid_key") << c.name;
    }
}

TEST(Sha256Stream, PiecesHashLikeTheWhole) {
    crypto::Sha256Stream stream;
    stream.update(bytes_of("ab"));
    // An empty piece between two others must leave the running hash as it was.
    stream.update(bytes_of(""));
    stream.update(bytes_of("c"));
    EXPECT_EQ(stream.finish(), crypto::sha256(bytes_of("abc")));
}

}  // namespace
