/*
 * Pins down the two base64 codecs and the device key name check by what they accept as much as by
 * what they produce. Each byte string has exactly one accepted text: wrong padding, characters of
 * the other alphabet and non-zero leftover bits are refused. The standard form is also checked
 * through its appending, secret and check-only variants, which must agree with the plain encoder
 * and decoder, and with inputs sized around block edges. The tests share no state beyond the small
 * bytes() helper.
 */
#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/device_key_name.hpp"

#include <gtest/gtest.h>

namespace ct::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    // The last pair reaches the end of the alphabet: fb ff splits into the six-bit values 62, 63
    // and 60, giving '+', '/' and '8'.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    // Carried through the whole loop, so each append starts from a longer text that has to survive
    // unchanged.
    std::string appended = "prefix:";
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes(plain)), text);
        // Appending keeps what the text held and adds exactly the encoding.
        const std::string before = appended;
        base64_encode_append(bytes(plain), appended);
        EXPECT_EQ(appended, before + std::string(text));
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes(plain));
        auto secret = base64_decode_secret(text);
        ASSERT_TRUE(secret.has_value());
        EXPECT_EQ(secret->view(), plain);
    }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
    // Two characters carry 12 bits for one byte, so four are left over. In "Zh==" the 'h' is 33,
    // binary 100001, and leaves 0001; a lenient decoder would read it as "f", the same as "Zg==".
    for (std::string_view text : {
             "Zg",        // padding left out
             "Zg=",       // padding cut short
             "Zh==",      // trailing bits not zero
             "Zm9=",      // trailing bits not zero (two bytes)
             "Zg==Zg==",  // padding in the middle
             "Z===", "====", "Zm=v",
             "Zm9v\n",    // white space
             " Zm9v", "Zm9-", "Zm9_",  // URL-safe alphabet
             "Zm9\xc3\xa9",
         })
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

// The check without decoding accepts exactly what the decoder accepts.
TEST(Base64, TheCanonicalCheckAgreesWithTheDecoder) {
    std::vector<std::string> texts = {"",     "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "+/8=", "Zg",   "Zg=",  "Zh==",
                                      "Zm9=", "Zg==Zg==", "Z===", "====", "Zm=v", "Zm9v\n", " Zm9v", "Zm9-",
                                      "Zm9_", "Zm9\xc3\xa9", "Zm9vZm9vZg==", "Zm9vZm9vZh==", "Zm9vZ=9v"};
    texts.push_back(base64_encode(std::vector<std::uint8_t>(100000, 0xa5)));
    // 100000 bytes leave one byte for the final group, so the text ends in a padded group of four.
    // Swapping it for "Zh==" puts the only fault at the very end of a long text, where a check
    // working in blocks could miss it.
    texts.push_back(texts.back().substr(0, texts.back().size() - 4) + "Zh==");
    for (const std::string& text : texts)
        EXPECT_EQ(is_canonical_base64(text), base64_decode(text).has_value()) << text.substr(0, 20);
}

// Long inputs are written in blocks: texts across block edges, of every final group length,
// decode back to their bytes.
TEST(Base64, LongTextsRoundTripAcrossTheEncodersBlocks) {
    // Modulo 3 these sizes leave 2, 0, 1, 2, 0 and 1 bytes, so both padded endings and the
    // unpadded one occur.
    for (const std::size_t size : {3071u, 3072u, 3073u, 3074u, 6144u, 100000u}) {
        std::vector<std::uint8_t> plain(size);
        // i * 131 alone repeats every 256 bytes; the shifted term makes successive stretches
        // differ, so a block written twice or out of place shows up.
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
        const std::string text = base64_encode(plain);
        // Rounds up to whole groups: 3073 bytes give 1025 groups, 4100 characters.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), plain) << size;
    }
}

// The run of alphabet characters ends at the first other byte wherever it stands in a block
// of 16, for every byte value.
TEST(Base64, AlphabetRunEndsAtTheFirstOtherByte) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (int k = 0; k < 3; ++k)
        text += alphabet;
    EXPECT_EQ(base64_alphabet_run(text), text.size());
    EXPECT_EQ(base64_alphabet_run(""), 0u);
    for (int byte = 0; byte < 256; ++byte) {
        if (alphabet.find(static_cast<char>(byte)) != std::string::npos)
            continue;
        // The text is 192 characters, twelve blocks of 16: these are both ends of the first block,
        // the start of the second, places inside later ones and the very last character.
        for (const std::size_t at : {0u, 1u, 15u, 16u, 17u, 40u, 191u}) {
            std::string changed = text;
            changed[at] = static_cast<char>(byte);
            EXPECT_EQ(base64_alphabet_run(changed), at) << byte << " at " << at;
        }
    }
}

TEST(Base64Url, UnpaddedAndStrict) {
    const std::vector<std::uint8_t> data{0xfb, 0xff, 0xbf, 0x01};
    EXPECT_EQ(base64url_encode(data), "-_-_AQ");
    EXPECT_EQ(base64url_decode("-_-_AQ"), data);
    EXPECT_EQ(base64url_decode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(base64url_decode("AA"), std::vector<std::uint8_t>{0});
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0}), "AA");
    // Besides padding and the other alphabet, this covers a lone final character ("A", "-_-_A"),
    // whose six bits cannot fill a byte, and leftover bits: 'R' is 17, binary 010001, so "-_-_AR"
    // leaves 0001 where 'Q' leaves zeros.
    for (const char* refused : {"-_-_AQ==", "+/+/AQ", "-_-_AR", "A", "-_-_A", "ab cd", "ab\ncd", "AB", "AA==",
                                "AAAAAB", "AAAAA="})
        EXPECT_FALSE(base64url_decode(refused)) << refused;
}

TEST(Base64Url, LengthsOfTheFinalGroup) {
    // 4 characters per 3 bytes, 2 or 3 for a final group of 1 or 2.
    for (std::size_t n = 0; n < 8; ++n) {
        const std::vector<std::uint8_t> data(n, 0xA5);
        const std::string text = base64url_encode(data);
        // For n = 5 this is 4 for the full group plus 3 for the two bytes left, 7 in all; padded
        // text would have 8.
        EXPECT_EQ(text.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
        EXPECT_EQ(base64url_decode(text), data) << n;
    }
}

TEST(DeviceKeyName, PrefixOfTheRoleAndExactly32HexDigits) {
    // Mixed case on purpose: both cases of hex digit are accepted, while the prefix is
    // case-sensitive, as the "Corsanth" row shows.
    const std::string digits = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        std::string name;
        std::string_view role;
        bool accepted;
    };
    const Case cases[] = {
        {"corsanth.remote.identity." + digits, "identity", true},
        {"corsanth.remote.quick." + digits, "quick", true},
        {"corsanth.remote.strong." + digits, "strong", true},
        {"corsanth.remote.identity.0123456789ABCDEF0123456789ABCDEF", "identity", true},
        {"corsanth.remote.identity." + digits.substr(1), "identity", false},  // 31 digits
        {"corsanth.remote.identity." + digits + "0", "identity", false},      // 33 digits
        {"corsanth.remote.quick." + digits, "identity", false},               // another role's prefix
        {"corsanth.remote.identity." + digits, "quick", false},
        {"corsanth.remote.identity." + digits + ".key", "identity", false},   // something after
        {"corsanth.remote.identity." + digits + "\n", "identity", false},
        {"corsanth.remote.identity." + digits.substr(1) + "g", "identity", false},
        {"corsanth.remote.identity" + digits, "identity", false},
        {"Corsanth.remote.identity." + digits, "identity", false},
        {"", "identity", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_device_key_name(c.name, c.role), c.accepted) << c.name << " as " << c.role;
}

}  // namespace
}  // namespace ct::base
