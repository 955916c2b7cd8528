// One-time codes against RFC 6238's table and the Base32 reader's rules.
#include "ct-protocols/totp.hpp"

#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"

namespace ct::protocols {
namespace {

std::span<const std::uint8_t> totp_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string decoded_base32(std::string_view base32) {
    auto key = decode_totp_secret(base32);
    EXPECT_TRUE(key.ok()) << base32;
    return key.ok() ? std::string(key->view()) : std::string("<error>");
}

TEST(TotpCode, ReproducesRfc6238AppendixB) {
    const std::string sha1 = "12345678901234567890";
    const std::string sha256 = "12345678901234567890123456789012";
    const std::string sha512 = "1234567890123456789012345678901234567890123456789012345678901234";
    struct Row {
        double time;
        const char *sha1, *sha256, *sha512;
    };
    const Row rows[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.time);
        EXPECT_EQ(totp_code(totp_bytes(sha1), r.time, 8, 30, "SHA1"), r.sha1);
        EXPECT_EQ(totp_code(totp_bytes(sha256), r.time, 8, 30, "SHA256"), r.sha256);
        EXPECT_EQ(totp_code(totp_bytes(sha512), r.time, 8, 30, "SHA512"), r.sha512);
    }
    // Any other algorithm text is SHA-1; six digits are the last six of the eight.
    EXPECT_EQ(totp_code(totp_bytes(sha1), 59, 8, 30, "sha256"), "94287082");
    EXPECT_EQ(totp_code(totp_bytes(sha1), 59, 6, 30, "SHA1"), "287082");
}

TEST(TotpCode, CounterSaturatesAtBothEnds) {
    const std::string key = "12345678901234567890";
    // Counter 0 and counter 2^64 - 1 (codes computed independently from RFC 4226's steps).
    EXPECT_EQ(totp_code(totp_bytes(key), 0, 8, 30, "SHA1"), "84755224");
    EXPECT_EQ(totp_code(totp_bytes(key), -1e9, 8, 30, "SHA1"), "84755224");
    EXPECT_EQ(totp_code(totp_bytes(key), 29.999, 8, 30, "SHA1"), "84755224");
    EXPECT_EQ(totp_code(totp_bytes(key), 1e30, 8, 30, "SHA1"), "63094451");
    EXPECT_EQ(totp_code(totp_bytes(key), 1.8446744073709552e19, 8, 1, "SHA1"), "63094451");
    EXPECT_EQ(totp_code(totp_bytes(key), 100, 0, 30, "SHA1"), "0");
    EXPECT_EQ(totp_code(totp_bytes(key), 100, 8, 0, "SHA1").size(), 8u);  // no division fault
}

TEST(TotpCode, Base32ReaderFollowsRfc4648AndItsLooseForms) {
    ct::i18n::set_language("en");
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"MY======", "f"},
        {"MZXQ====", "fo"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI======", "foobar"},
        {"gezd gnbv-gy3t qojq==", "1234567890"},  // as GEZDGNBVGY3TQOJQ
        {"GEZD\u3000GNBV\tGY3T\nQOJQ", "1234567890"},
    };
    for (const auto& [text, totp_bytes] : vectors)
        EXPECT_EQ(decoded_base32(text), totp_bytes) << text;
    for (const char* bad : {"MZ=XW", "MZXW1", "MZXW\u00e9", "MZXW6YTB\xff", "0000"}) {
        auto key = decode_totp_secret(bad);
        ASSERT_FALSE(key.ok()) << bad;
        EXPECT_EQ(key.error().message, "TOTP secret is not valid Base32");
    }
    ct::i18n::set_language("zh");
    EXPECT_EQ(decode_totp_secret("1").error().message, "TOTP 密钥不是合法的 Base32");
}

}  // namespace
}  // namespace ct::protocols
