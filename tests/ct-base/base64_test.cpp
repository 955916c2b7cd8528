#include "ct-base/base64.hpp"

#include <gtest/gtest.h>

namespace ct::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes(plain)), text);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes(plain));
        auto secret = base64_decode_secret(text);
        ASSERT_TRUE(secret.has_value());
        EXPECT_EQ(secret->view(), plain);
    }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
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

}  // namespace
}  // namespace ct::base
