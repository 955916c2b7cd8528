// RSA-2048 for the Hello keys: deterministic PKCS#1 v1.5 signatures, the key's shape, and
// the PKCS#8 round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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

std::string code_of(const Status& status) { return status ? "ok" : status.error().code.value_or("no code"); }

TEST(Rs256Verify, SignaturesOfTheAgentKeyShapeVerifyUnderTheirNumbers) {
    auto key = Rsa2048Key::generate();
    ASSERT_TRUE(key);
    const auto message = bytes("signed record");
    const auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    const auto n = key->modulus();
    const auto e = key->exponent();
    EXPECT_EQ(code_of(rs256_verify(n, e, message, *signature)), "ok");

    auto flipped = *signature;
    flipped[0] ^= 0x01;
    auto longer = *signature;
    longer.push_back(0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> signature;
    } refused[] = {
        {"another message", bytes("signed recorD"), *signature},
        {"a flipped bit", message, flipped},
        {"255 bytes", message, std::vector<std::uint8_t>(signature->begin(), signature->end() - 1)},
        {"257 bytes", message, longer},
        {"empty", message, {}},
    };
    for (const auto& c : refused)
        EXPECT_EQ(code_of(rs256_verify(n, e, c.message, c.signature)), "invalid_signature") << c.name;
}

TEST(Rs256Verify, OnlyA2048BitModulusAndAShortExponentMakeAKey) {
    auto key = Rsa2048Key::generate();
    ASSERT_TRUE(key);
    const auto n = key->modulus();
    const auto e = key->exponent();
    ASSERT_TRUE(rs256_public_key(n, e));
    EXPECT_TRUE(rs256_public_key(n, std::vector<std::uint8_t>{0x03}));  // any short odd exponent is a key

    auto top_bit_clear = n;
    top_bit_clear[0] &= 0x7F;
    std::vector<std::uint8_t> n4096(512, 0xC5);
    n4096.back() |= 1;
    const struct {
        const char* name;
        std::vector<std::uint8_t> n;
        std::vector<std::uint8_t> e;
    } refused[] = {
        {"n of 255 bytes", std::vector<std::uint8_t>(n.begin() + 1, n.end()), e},
        {"n of 4096 bits", n4096, e},
        {"n of 256 bytes with the top bit clear", top_bit_clear, e},
        {"n with a leading zero byte", [&] {
             std::vector<std::uint8_t> padded{0x00};
             std::copy(n.begin(), n.end(), std::back_inserter(padded));
             return padded;
         }(), e},
        {"e of 5 bytes", n, {0x01, 0x00, 0x00, 0x00, 0x01}},
        {"e with a leading zero byte", n, {0x00, 0x01, 0x00, 0x01}},
        {"e empty", n, {}},
    };
    const auto message = bytes("m");
    const auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    for (const auto& c : refused) {
        const auto made = rs256_public_key(c.n, c.e);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().code, "invalid_key") << c.name;
        EXPECT_EQ(code_of(rs256_verify(c.n, c.e, message, *signature)), "invalid_key") << c.name;
    }
}

}  // namespace
}  // namespace ct::base::crypto
