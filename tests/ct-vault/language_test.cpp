// The suite checks the English texts; one test checks that the Chinese twins are picked.
#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/vault_file.hpp"

namespace {

class EnglishTexts : public ::testing::Environment {
  public:
    void SetUp() override { ct::i18n::set_language("en"); }
};

[[maybe_unused]] ::testing::Environment* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishTexts);

TEST(VaultTexts, ChineseTwinsArePickedInChinese) {
    ct::i18n::set_language("zh");
    auto name = ct::vault::validate_type_name("Bad");
    auto attrs = ct::vault::validate_attributes(ct::vault::TextMap{{"k", std::string(1001, 'x')}});
    ct::vault::EncryptedFile file{2, "aes-256-gcm", "", "", "", std::nullopt};
    auto format = ct::vault::check_encrypted_file(file);
    ct::i18n::set_language("en");
    EXPECT_EQ(name.error().message,
              "非法的凭证类型 \"Bad\"：只允许小写字母、数字、_ . -，以字母或数字开头，最长 64");
    EXPECT_EQ(attrs.error().message, "attribute \"k\" 必须是不超过 1000 字符的字符串");
    EXPECT_EQ(format.error().message, "不支持的凭证库格式");
}

}  // namespace
