// Codes of stored totp credentials on a real vault in a temporary folder, at times a manual
// clock sets: RFC 6238's SHA-1 vectors, the step's remaining seconds and the next code, other
// kinds, and damaged records that must fail without taking the process down.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/index.hpp"
#include "ct-protocols/totp.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/json_text.hpp"
#include "support/manual_clock.hpp"

namespace ct::protocols {
namespace {

using ct::base::json::Json;
using ct::test::parsed;
using ct::base::json::JsonBox;
using ct::vault::Kind;

// Base32 of RFC 6238's SHA-1 seed "12345678901234567890".
constexpr std::string_view kSeed = R"({"secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})";

class TotpCodes : public ::testing::Test {
  protected:
    void SetUp() override {
        ct::i18n::set_language("en");
        setup(Kind::totp, "n", R"({"digits":8,"issuer":"Example","account":"me@example"})", kSeed);
        setup(Kind::jwt, "j", R"({"algorithm":"HS256"})", R"({"key":"0123456789abcdef"})");
    }
    void TearDown() override { ct::i18n::set_language("en"); }

    void setup(Kind kind, const std::string& name, std::string_view config, std::string_view secrets) {
        ProtocolSetupRequest r;
        r.type = "t";
        r.name = name;
        r.kind = kind;
        r.config = JsonBox(parsed(config));
        r.secrets = JsonBox(parsed(secrets));
        r.overwrite = true;
        auto stored = validate_protocol_credential(vault, r);
        ASSERT_TRUE(stored.ok()) << stored.error().message;
    }
    void edit(const std::function<void(ct::vault::CredentialRecord&)>& change) {
        auto edited = ct::vault::update_vault(vault, [&](ct::vault::VaultData& data) -> ct::base::Status {
            change(data.credentials.at("t").at("n"));
            return {};
        });
        ASSERT_TRUE(edited.ok());
    }
    std::string message(std::string_view name = "n") {
        auto codes = totp_codes(vault, clock, "t", name);
        return codes.ok() ? "(codes)" : codes.error().message;
    }

    ct::vault::testing::TempDir tmp;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(tmp.path());
    ct::test::ManualClock clock;
};

TEST_F(TotpCodes, CodesRemainingSecondsAndNextCode) {
    struct Case {
        std::int64_t millis;
        std::string code;
        std::uint64_t remaining;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {59000, "94287082", 1, "37359152"},
        {1111111109000, "07081804", 1, "14050471"},
        {1111111111000, "14050471", 29, std::nullopt},
        {55000, "94287082", 5, "37359152"},  // 25 s into the step
        {54999, "94287082", 6, std::nullopt},
        {54000, "94287082", 6, std::nullopt},  // 24 s into the step
        {60000, "37359152", 30, std::nullopt},  // on a boundary
        {-5000, "84755224", 30, std::nullopt},  // before 1970 counts as 0
    };
    for (const Case& c : cases) {
        clock.set(c.millis);
        auto codes = totp_codes(vault, clock, "t", "n");
        ASSERT_TRUE(codes.ok()) << codes.error().message;
        EXPECT_EQ(codes->code, c.code) << c.millis;
        EXPECT_EQ(codes->remaining_seconds, c.remaining) << c.millis;
        EXPECT_EQ(codes->next_code, c.next) << c.millis;
        EXPECT_EQ(codes->issuer, "Example");
        EXPECT_EQ(codes->account, "me@example");
    }
}

TEST_F(TotpCodes, OtherKindsAndDamagedRecordsFail) {
    EXPECT_EQ(message("j"), "\"t/j\" is not a TOTP credential");
    EXPECT_EQ(message("none"), "Credential \"t/none\" not found");
    ct::i18n::set_language("zh");
    EXPECT_EQ(message("j"), "\"t/j\" 不是 TOTP 凭证");
    ct::i18n::set_language("en");

    const std::string corrupted = "TOTP configuration is corrupted";
    struct Case {
        std::string label;
        std::function<void(ct::vault::CredentialRecord&)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"period 0", [](auto& r) { r.config = JsonBox(parsed(R"({"digits":6,"period":0,"algorithm":"SHA1"})")); },
         corrupted},
        {"digits 2^32-1",
         [](auto& r) { r.config = JsonBox(parsed(R"({"digits":4294967295,"period":30,"algorithm":"SHA1"})")); },
         corrupted},
        {"digits 10", [](auto& r) { r.config = JsonBox(parsed(R"({"digits":10,"period":30,"algorithm":"SHA1"})")); },
         corrupted},
        {"no digits", [](auto& r) { r.config = JsonBox(parsed(R"({"period":30,"algorithm":"SHA1"})")); }, corrupted},
        {"not an object", [](auto& r) { r.config = JsonBox(parsed(R"("x")")); }, corrupted},
        {"no config", [](auto& r) { r.config.reset(); }, corrupted},
        {"no key", [](auto& r) { r.secrets.reset(); }, corrupted},
        {"key not Base32", [](auto& r) { r.secrets->at("secret") = ct::base::SecretString("1!"); },
         "TOTP secret is not valid Base32"},
    };
    for (const Case& c : cases) {
        setup(Kind::totp, "n", "{}", kSeed);
        edit(c.damage);
        EXPECT_EQ(message(), c.message) << c.label;
    }
    // Stored values are used as stored: 9 digits, beyond what setup allows, still answer.
    setup(Kind::totp, "n", "{}", kSeed);
    edit([](auto& r) { r.config = JsonBox(parsed(R"({"digits":9,"period":30,"algorithm":"SHA1"})")); });
    clock.set(59000);
    auto codes = totp_codes(vault, clock, "t", "n");
    ASSERT_TRUE(codes.ok());
    EXPECT_EQ(codes->code, "094287082");
    EXPECT_FALSE(codes->issuer.has_value());
}

}  // namespace
}  // namespace ct::protocols
