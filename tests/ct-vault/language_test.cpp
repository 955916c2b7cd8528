// The suite checks the English texts; one test checks that the Chinese twins are picked.
#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/vault_file.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace {

// GoogleTest runs SetUp once before the first test, so tests in the same program start with
// English texts.
class EnglishTexts : public ::testing::Environment {
  public:
    void SetUp() override { ct::i18n::set_language("en"); }
};

// The initializer registers the environment before main runs the tests; the variable is there only
// to make that call happen. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishTexts);

TEST(VaultTexts, ChineseTwinsArePickedInChinese) {
    ct::i18n::set_language("zh");
    auto name = ct::vault::validate_type_name("Bad");
    // 1001 characters is one more than the limit that the message names.
    auto attrs = ct::vault::validate_attributes(ct::vault::TextMap{{"k", std::string(1001, 'x')}});
    ct::vault::EncryptedFile file{2, "aes-256-gcm", "", "", "", std::nullopt};
    auto format = ct::vault::check_encrypted_file(file);
    // The errors keep the text they were made with, so English can return before the checks and
    // does not leak Chinese into later tests.
    ct::i18n::set_language("en");
    EXPECT_EQ(name.error().message,
              "非法的凭证类型 \"Bad\"：只允许小写字母、数字、_ . -，以字母或数字开头，最长 64");
    EXPECT_EQ(attrs.error().message, "attribute \"k\" 必须是不超过 1000 字符的字符串");
    EXPECT_EQ(format.error().message, "不支持的凭证库格式");
}

TEST(VaultTexts, HandleAndOperationTextsInChinese) {
    using namespace ct::vault;
    ct::vault::testing::TempDir tmp;
    Vault vault = ct::vault::testing::make_unlocked_vault(tmp.path());
    // A second handle on the same folder, opened with the last argument true; save_vault refuses
    // this one as read-only.
    Vault read_only = ct::vault::testing::open_vault(tmp.path(), 0x42, ct::vault::testing::valid_metadata(KeyProvider::software_key), true);
    ct::i18n::set_language("zh");
    const auto description = validate_description(std::string(501, 'd'));
    const auto value = validate_value(std::nullopt);
    const auto locked = load_vault(build_data_dir_paths(tmp.path()));
    const auto refused = save_vault(read_only, VaultData{});
    // No type was ever added, so the answer names the missing type and not the missing credential.
    const auto missing_type = get_credential(vault, "mail", "work");
    ProtocolCredentialInput in;
    in.type = "mail";
    in.name = "work";
    // The type and name are valid here, which leaves the static kind as the reason for the
    // refusal.
    in.kind = Kind::static_;
    const auto kind = add_protocol_credential(vault, in);
    ct::i18n::set_language("en");
    EXPECT_EQ(description.error().message, "description 必须是不超过 500 字符的字符串");
    EXPECT_EQ(value.error().message, "凭证值必须是 1~65536 字符的字符串");
    EXPECT_EQ(locked.error().message, "凭证库未初始化");
    EXPECT_EQ(refused.error().message, "恢复口令访问为只读；修改请用硬件解锁，或运行 corsanth recover-vault");
    EXPECT_EQ(missing_type.error().message, "凭证类型 \"mail\" 不存在");
    EXPECT_EQ(kind.error().message, "非法的协议种类 static");
}

}  // namespace
