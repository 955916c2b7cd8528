#include <gtest/gtest.h>

#include <string>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"

namespace {

using namespace ct::base;
using crypto::Es256Check;

std::vector<std::uint8_t> b64u(std::string_view text) {
    auto bytes = base64url_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 7515, appendix A.3: the ES256 example.
TEST(Es256, VerifiesThePublishedExampleAndNothingElse) {
    const auto x = b64u("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU");
    const auto y = b64u("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
    const std::string input =
        "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    auto sig = b64u("DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::valid);
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input + "."), sig), Es256Check::invalid_signature);
    sig[5] ^= 1;
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::invalid_signature);
    sig.pop_back();
    EXPECT_EQ(crypto::es256_verify(x, y, bytes_of(input), sig), Es256Check::invalid_signature);
    auto off_curve = y;
    off_curve[31] ^= 1;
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

TEST(Sha256Stream, PiecesHashLikeTheWhole) {
    crypto::Sha256Stream stream;
    stream.update(bytes_of("ab"));
    stream.update(bytes_of(""));
    stream.update(bytes_of("c"));
    EXPECT_EQ(stream.finish(), crypto::sha256(bytes_of("abc")));
}

}  // namespace
