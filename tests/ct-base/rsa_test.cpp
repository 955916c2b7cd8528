// RSA-2048 for the Hello keys: deterministic PKCS#1 v1.5 signatures, the key's shape, and
// the PKCS#8 round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-base/rsa.hpp"

namespace ct::base::crypto {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Rsa, SignaturesAreDeterministicAndVerify) {
    auto key = Rsa2048Key::generate();
    ASSERT_TRUE(key) << key.error().message;
    const auto message = bytes("corsanth challenge");
    auto first = key->sign(message);
    auto second = key->sign(message);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), kRsaSignatureSize);
    EXPECT_EQ(*first, *second);

    auto public_key = key->public_key_der();
    ASSERT_TRUE(public_key);
    EXPECT_TRUE(rsa_verify(*public_key, message, *first));
    auto flipped = *first;
    flipped[100] ^= 0x01;
    EXPECT_FALSE(rsa_verify(*public_key, message, flipped));
    auto other_message = message;
    other_message[0] ^= 0x80;
    EXPECT_FALSE(rsa_verify(*public_key, other_message, *first));

    const auto n = key->modulus();
    ASSERT_EQ(n.size(), 256u);
    EXPECT_NE(n[0] & 0x80, 0);
    EXPECT_EQ(key->exponent(), (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));

    // The PKCS#8 form read back is the same key.
    auto der = key->pkcs8();
    ASSERT_TRUE(der);
    auto again = Rsa2048Key::from_pkcs8(der->span());
    ASSERT_TRUE(again) << again.error().message;
    auto third = again->sign(message);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, *first);
    EXPECT_EQ(again->modulus(), n);

    EXPECT_FALSE(Rsa2048Key::from_pkcs8(std::span<const std::uint8_t>(der->data(), der->size() - 1)));
    EXPECT_FALSE(Rsa2048Key::from_pkcs8(*public_key));
}

}  // namespace
}  // namespace ct::base::crypto
