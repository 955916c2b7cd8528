// Setting up protocol credentials on real vaults in temporary folders: the static refusal,
// the client-secret reuse and its rebind guard, the MFA reference and what is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/index.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/json_text.hpp"
#include "support/openssl_cli.hpp"

namespace {

using ct::base::json::Json;
using ct::test::parsed;
using ct::test::compact;
using ct::base::json::JsonBox;
using ct::protocols::ProtocolSetupRequest;
using ct::protocols::validate_protocol_credential;
using ct::vault::Kind;

ProtocolSetupRequest request(Kind kind, std::string_view config, std::string_view secrets, std::string type = "t",
                             std::string name = "n") {
    ProtocolSetupRequest r;
    r.type = std::move(type);
    r.name = std::move(name);
    r.kind = kind;
    r.config = JsonBox(parsed(config));
    r.secrets = JsonBox(parsed(secrets));
    r.overwrite = true;
    return r;
}

constexpr std::string_view kOAuth2 =
    R"({"client_id":"c","token_url":"https://idp/token","authorization_url":"https://idp/auth","scopes":["a"]})";
constexpr std::string_view kTotpKey = R"({"secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})";
constexpr std::string_view kJwtKey = R"({"key":"0123456789abcdef"})";

class ProtocolValidation : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
    void TearDown() override { ct::i18n::set_language("en"); }

    ct::vault::CredentialRecord stored(const std::string& type, const std::string& name) const {
        return ct::vault::testing::read_stored_vault(tmp.path()).credentials.at(type).at(name);
    }
    std::string stored_secret(const std::string& type, const std::string& name, const std::string& field) const {
        return std::string(stored(type, name).secrets->at(field).view());
    }
    std::string message(const ProtocolSetupRequest& r) const {
        auto result = validate_protocol_credential(vault, r);
        return result.ok() ? "(stored)" : result.error().message;
    }

    ct::vault::testing::TempDir tmp;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(tmp.path());
};

TEST_F(ProtocolValidation, RefusalsBeforeAndAroundTheVault) {
    EXPECT_EQ(message(request(Kind::static_, "{}", "{}")), "Unknown protocol kind static");

    ct::vault::testing::TempDir empty;
    const ct::vault::Vault locked = ct::vault::build_data_dir_paths(empty.path());
    auto reuse_jwt = request(Kind::jwt, "{}", kJwtKey);
    reuse_jwt.reuse_client_secret = true;
    auto refused = validate_protocol_credential(locked, reuse_jwt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Only oauth2 credentials can reuse the client secret");

    auto reuse_missing = request(Kind::oauth2, kOAuth2, "{}");
    reuse_missing.reuse_client_secret = true;
    EXPECT_EQ(message(reuse_missing), "Credential type \"t\" not found");
    ASSERT_EQ(message(request(Kind::totp, "{}", kTotpKey, "t", "other")), "(stored)");
    EXPECT_EQ(message(reuse_missing), "Credential \"t/n\" not found");

    ASSERT_EQ(message(request(Kind::totp, "{}", kTotpKey)), "(stored)");
    EXPECT_EQ(message(reuse_missing), "The existing credential is not oauth2; cannot reuse the client secret");

    // Secrets that are not an object are no secrets: the kind's own check refuses.
    EXPECT_EQ(message(request(Kind::jwt, R"({"algorithm":"HS256"})", R"(["0123456789abcdef"])")),
              "key must be a string of 1-10000 characters");

    ct::i18n::set_language("zh");
    EXPECT_EQ(message(request(Kind::static_, "{}", "{}")), "未知的协议种类 static");
}

TEST_F(ProtocolValidation, ClientSecretReuse) {
    ASSERT_EQ(message(request(Kind::oauth2, kOAuth2, R"({"client_secret":"old"})")), "(stored)");
    const auto generation = stored("t", "n").generation;

    // New scopes keep the stored secret, whatever secret the request sends.
    auto rescoped = request(Kind::oauth2,
                            R"({"client_id":"c","token_url":"HTTPS://IDP/token","authorization_url":"https://idp/auth","scopes":["a","b"]})",
                            R"({"client_secret":"other"})");
    rescoped.reuse_client_secret = true;
    ASSERT_EQ(message(rescoped), "(stored)");
    EXPECT_EQ(stored_secret("t", "n", "client_secret"), "old");
    EXPECT_EQ(compact(**stored("t", "n").config), R"({"authorization_url":"https://idp/auth","client_id":"c",)"
                                                 R"("extra_auth_params":{},"flow":"authorization_code","provider":"custom",)"
                                                 R"("scopes":["a","b"],"token_auth_method":"client_secret_post","token_url":"https://idp/token"})");
    EXPECT_NE(stored("t", "n").generation, generation);

    struct Case {
        std::string config;
        std::string member;
    };
    const Case changed[] = {
        {R"({"client_id":"c","token_url":"https://evil/token","authorization_url":"https://idp/auth"})", "token_url"},
        {R"({"client_id":"d","token_url":"https://idp/token","authorization_url":"https://idp/auth"})", "client_id"},
        {R"({"client_id":"c","token_url":"https://idp/token","authorization_url":"https://idp/auth","token_auth_method":"client_secret_basic"})",
         "token_auth_method"},
    };
    for (const auto& c : changed) {
        auto r = request(Kind::oauth2, c.config, "{}");
        r.reuse_client_secret = true;
        EXPECT_EQ(message(r), "[SECRET_REBIND] " + c.member +
                                  " has changed; the old client secret cannot be reused, please enter it again");
    }
    ct::i18n::set_language("zh");
    auto zh = request(Kind::oauth2, changed[0].config, "{}");
    zh.reuse_client_secret = true;
    EXPECT_EQ(message(zh), "[SECRET_REBIND] token_url 已变化，不能沿用旧的 client secret，请重新输入");
    ct::i18n::set_language("en");
    EXPECT_EQ(stored_secret("t", "n", "client_secret"), "old");

    // A device-code credential reused for the browser flow gains authorization_url.
    ASSERT_EQ(message(request(Kind::oauth2,
                              R"({"flow":"device_code","client_id":"c","token_url":"https://idp/token","device_authorization_url":"https://idp/device"})",
                              R"({"client_secret":"d"})", "t", "dev")),
              "(stored)");
    auto to_browser = request(Kind::oauth2, kOAuth2, "{}", "t", "dev");
    to_browser.reuse_client_secret = true;
    EXPECT_EQ(message(to_browser),
              "[SECRET_REBIND] authorization_url has changed; the old client secret cannot be reused, please enter it again");

    // Without a stored secret the request's own is used.
    ASSERT_EQ(message(request(Kind::oauth2, kOAuth2, "{}", "t", "public")), "(stored)");
    EXPECT_FALSE(stored("t", "public").secrets.has_value() && stored("t", "public").secrets->count("client_secret"));
    auto add_secret = request(Kind::oauth2, std::string(kOAuth2.substr(0, kOAuth2.size() - 1)) +
                                                R"(,"token_auth_method":"none"})",
                              R"({"client_secret":"fresh","unused":"x"})", "t", "public");
    add_secret.reuse_client_secret = true;
    ASSERT_EQ(message(add_secret), "(stored)");
    EXPECT_EQ(stored_secret("t", "public", "client_secret"), "fresh");
    EXPECT_EQ(stored("t", "public").secrets->size(), 1u);
}

TEST_F(ProtocolValidation, MfaReferenceAndStoredRecord) {
    ASSERT_EQ(message(request(Kind::totp, R"({"issuer":"ACME"})", kTotpKey)), "(stored)");
    ASSERT_EQ(message(request(Kind::jwt, R"({"algorithm":"HS256"})", kJwtKey, "t", "j")), "(stored)");

    const std::string aws_head =
        R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","mfa_serial":"GAHT1","mfa_totp":{"type":")";
    const std::string secret = R"({"secret_access_key":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY","extra":"x"})";
    EXPECT_EQ(message(request(Kind::aws, aws_head + R"(t","name":"j"}})", secret, "cloud", "a")),
              "\"t/j\" referenced by mfa_totp is not a TOTP credential");
    EXPECT_EQ(message(request(Kind::aws, aws_head + R"(t","name":"gone"}})", secret, "cloud", "a")),
              "Credential \"t/gone\" not found");
    ASSERT_EQ(message(request(Kind::aws, aws_head + R"( t ","name":" n "}})", secret, "cloud", "a")), "(stored)");

    const auto record = stored("cloud", "a");
    EXPECT_EQ(record.kind, Kind::aws);
    EXPECT_EQ(compact(**record.config),
              R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"mfa_serial":"GAHT1",)"
              R"("mfa_totp":{"name":"n","type":"t"},"region":"us-east-1","role_session_name":"corsanth"})");
    EXPECT_EQ(compact(**record.state), "{}");
    ASSERT_TRUE(record.generation);
    EXPECT_EQ(record.generation->size(), 24u);
    ASSERT_EQ(record.secrets->size(), 1u);
    EXPECT_EQ(std::string(record.secrets->at("secret_access_key").view()), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");

    const auto totp = stored("t", "n");
    EXPECT_EQ(compact(**totp.config), R"({"algorithm":"SHA1","digits":6,"issuer":"ACME","period":30})");
    EXPECT_EQ(std::string(totp.secrets->at("secret").view()), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

    ct::i18n::set_language("zh");
    EXPECT_EQ(message(request(Kind::aws, aws_head + R"(t","name":"j"}})", secret, "cloud", "b")),
              "mfa_totp 指向的 \"t/j\" 不是 TOTP 凭证");
}

TEST_F(ProtocolValidation, ServiceAccountKeyFileIsNeverStored) {
    const std::string key = ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    Json file = Json::object();
    file["type"] = "service_account";
    file["private_key"] = ct::base::json::String(key.data(), key.size());
    file["private_key_id"] = "kid-1";
    file["client_email"] = "sa@p.iam.gserviceaccount.com";
    file["marker_only_in_the_file"] = "zq-file-marker";
    const std::string file_text = compact(file);
    Json secrets = Json::object();
    secrets["key_json"] = ct::base::json::String(file_text.data(), file_text.size());
    ASSERT_EQ(message(request(Kind::google_service_account, R"({"subject":"u@x"})", compact(secrets), "g", "sa")),
              "(stored)");

    const std::string record =
        ct::base::json::to_std(ct::base::json::write_compact(ct::vault::serialize_credential_record(stored("g", "sa"))));
    EXPECT_EQ(record.find(file_text), std::string::npos);
    EXPECT_EQ(record.find("zq-file-marker"), std::string::npos);
    EXPECT_EQ(stored_secret("g", "sa", "private_key_id"), "kid-1");
    EXPECT_EQ(stored_secret("g", "sa", "private_key"), key);
    EXPECT_EQ(stored("g", "sa").secrets->size(), 2u);
}

TEST_F(ProtocolValidation, StoredOAuth2CredentialReadsBack) {
    ASSERT_EQ(message(request(Kind::oauth2, kOAuth2, R"({"client_secret":"s"})")), "(stored)");
    auto loaded = ct::protocols::load_oauth2_credential(vault, " t ", "n");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->config.token_url, "https://idp/token");
    EXPECT_EQ(std::string(loaded->secrets.at("client_secret").view()), "s");
    EXPECT_FALSE(loaded->state.access_token);
    EXPECT_EQ(loaded->record.generation, stored("t", "n").generation);

    ASSERT_EQ(message(request(Kind::totp, "{}", kTotpKey, "t", "code")), "(stored)");
    auto other = ct::protocols::load_oauth2_credential(vault, "t", "code");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "\"t/code\" is not an OAuth 2.0 credential");
    EXPECT_EQ(ct::protocols::load_oauth2_credential(vault, "t", "none").error().message,
              "Credential \"t/none\" not found");
}

}  // namespace
