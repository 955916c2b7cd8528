// The setup checks of each protocol credential kind: step order, defaults, stored forms and
// message texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/github_app.hpp"
#include "ct-protocols/google_sa.hpp"
#include "ct-protocols/jwt_kind.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/totp.hpp"
#include "support/json_text.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace {

using ct::base::json::Json;
using ct::test::parsed;
using ct::test::compact;
using namespace ct::protocols;

// A JSON string literal of the text.
std::string json_quoted(std::string_view text) { return compact(Json(ct::base::json::String(text.data(), text.size()))); }

template <typename R>
std::string message_of(const R& result) {
    return result.ok() ? std::string("(passed)") : result.error().message;
}

const std::string& rsa_key() {
    static const std::string key =
        ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    return key;
}

class KindChecks : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
    void TearDown() override { ct::i18n::set_language("en"); }
};

// ---- oauth2 ----

using OAuth2Checks = KindChecks;

constexpr std::string_view kAuthCodeBase =
    R"("client_id":"c","token_url":"https://idp/token","authorization_url":"https://idp/auth")";

auto oauth2(std::string_view config, std::string_view secrets = "{}") {
    return validate_oauth2_credential(parsed(config), parsed(secrets));
}

TEST_F(OAuth2Checks, StepOrderAndMessages) {
    struct Case {
        std::string config;
        std::string secrets;
        std::string message;
    };
    const std::string base(kAuthCodeBase);
    const Case cases[] = {
        {R"({"flow":"Authorization_Code","client_id":5})", "{}",
         "flow must be one of authorization_code / device_code / client_credentials"},
        {R"({"flow":"client_credentials","client_id":"c","token_url":"https://idp/token"})", "{}",
         "The client_credentials flow requires client_secret"},
        {R"({"flow":"client_credentials","client_id":"c","token_url":"https://idp/token","token_auth_method":"client_secret_basic"})",
         "{}", "client_secret_basic requires client_secret"},
        {R"({"flow":"client_credentials","client_id":"c","token_url":"https://idp/token"})",
         R"({"client_secret":""})", "The client_credentials flow requires client_secret"},
        {R"({"client_id":5})", R"({"client_secret":5})", "client_secret must be a string of 1-2000 characters"},
        {R"({"flow":"device_code"})", "{}", "client_id must be a string of 1-500 characters"},
        {R"({"client_id":"c","token_url":"http://idp/token"})", "{}", "token_url must use https: http://idp/token"},
        {"{" + base + R"(,"extra_auth_params":{"scope":"x"}})", "{}", "extra_auth_params must not contain scope"},
        {"{" + base + R"(,"extra_auth_params":{"prompt":"consent"}})", "{}", "(passed)"},
        {"{" + base + R"(,"token_auth_method":"None"})", "{}",
         "token_auth_method must be one of client_secret_post / client_secret_basic / none"},
        {R"({"client_id":"c","token_url":"https://idp/token"})", "{}",
         "authorization_url must be a string of 1-2000 characters"},
        {R"({"flow":"device_code","client_id":"c","token_url":"https://idp/token"})", "{}",
         "device_authorization_url must be a string of 1-2000 characters"},
        {"{" + base + R"(,"redirect_uri":"https://127.0.0.1/cb"})", "{}",
         "redirect_uri must be a local loopback address, e.g. http://127.0.0.1:8765/callback"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(oauth2(c.config, c.secrets)), c.message) << c.config << " " << c.secrets;

    ct::i18n::set_language("zh");
    EXPECT_EQ(message_of(oauth2(R"({"flow":"client_credentials","client_id":"c","token_url":"https://idp/token"})")),
              "client_credentials 流程需要 client_secret");
    EXPECT_EQ(message_of(oauth2("{" + base + R"(,"extra_auth_params":{"state":"x"}})")),
              "extra_auth_params 不能包含 state");
}

TEST_F(OAuth2Checks, StoredConfiguration) {
    auto device = oauth2(
        R"({"flow":"device_code","client_id":"c","token_url":"HTTPS://IDP/token","device_authorization_url":"https://idp/device",)"
        R"("authorization_url":"https://idp/auth","redirect_uri":"http://127.0.0.1/cb","provider":""})",
        R"({"client_secret":"s","other":"x"})");
    ASSERT_TRUE(device.ok()) << device.error().message;
    EXPECT_EQ(compact(to_json(device->config)),
              R"({"client_id":"c","device_authorization_url":"https://idp/device","extra_auth_params":{},"flow":"device_code",)"
              R"("provider":"custom","scopes":[],"token_auth_method":"client_secret_post","token_url":"https://idp/token"})");
    ASSERT_EQ(device->secrets.size(), 1u);
    EXPECT_EQ(device->secrets.at("client_secret").view(), "s");

    auto credentials = oauth2(
        R"({"flow":"client_credentials","client_id":"c","token_url":"https://idp/t","device_authorization_url":"https://idp/d","provider":"azure"})",
        R"({"client_secret":"s"})");
    ASSERT_TRUE(credentials.ok());
    EXPECT_FALSE(credentials->config.device_authorization_url);
    EXPECT_EQ(credentials->config.provider, "azure");

    auto none = oauth2("{" + std::string(kAuthCodeBase) + R"(,"redirect_uri":"http://localhost:8765"})",
                       R"({"client_secret":null})");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->config.token_auth_method, "none");
    EXPECT_EQ(*none->config.redirect_uri, "http://localhost:8765/");
    EXPECT_TRUE(none->secrets.empty());
}

TEST_F(OAuth2Checks, LoopbackRedirectAddresses) {
    const std::string loopback_message =
        "redirect_uri must be a local loopback address, e.g. http://127.0.0.1:8765/callback";
    struct Case {
        std::string value;
        std::string answer;
    };
    const Case cases[] = {
        {"http://localhost:8765", "http://localhost:8765/"},
        {"http://localhost:8765/callback", "http://localhost:8765/callback"},
        {"http://[::1]:9000/cb", "http://[::1]:9000/cb"},
        {"http://127.0.0.1/cb", "http://127.0.0.1/cb"},
        {"http://127.0.0.1:80/cb?x=1", "http://127.0.0.1/cb?x=1"},
        {"http://0x7f.1/cb", "http://127.0.0.1/cb"},
        {"https://127.0.0.1/cb", loopback_message},
        {"http://127.0.0.2/cb", loopback_message},
        {"http://127.0.0.1:0/cb", loopback_message},
        {"http://127.0.0.1/cb#x", loopback_message},
        {"http://user@127.0.0.1/cb", loopback_message},
        {"http://:pw@127.0.0.1/cb", loopback_message},
        {"not a url", loopback_message},
    };
    for (const auto& c : cases) {
        const Json value = parsed(json_quoted(c.value));
        auto checked = check_loopback_redirect_uri(&value);
        EXPECT_EQ(checked.ok() ? *checked : checked.error().message, c.answer) << c.value;
    }
    EXPECT_EQ(message_of(check_loopback_redirect_uri(nullptr)), "redirect_uri must be a string of 1-300 characters");
}

TEST_F(OAuth2Checks, ClientAuthenticationAndHelpers) {
    OAuth2Config config;
    config.client_id = "s6BhdRkqt3";
    SecretMap secrets;
    secrets.emplace("client_secret", "gX1fBat3bV");
    auto pairs = [](const std::vector<SecretField>& fields) {
        std::string out;
        for (const auto& [name, value] : fields)
            out += name + "=" + std::string(value.view()) + ";";
        return out;
    };

    config.token_auth_method = "client_secret_post";
    auto post = oauth2_client_auth(config, secrets);
    EXPECT_EQ(pairs(post.form), "client_id=s6BhdRkqt3;client_secret=gX1fBat3bV;");
    EXPECT_TRUE(post.headers.empty());

    config.token_auth_method = "client_secret_basic";
    auto basic = oauth2_client_auth(config, secrets);
    EXPECT_TRUE(basic.form.empty());
    EXPECT_EQ(pairs(basic.headers), "Authorization=Basic czZCaGRSa3F0MzpnWDFmQmF0M2JW;");
    config.client_id = "my client";
    secrets.at("client_secret") = "p%ss \xC3\xA9";
    EXPECT_EQ(pairs(oauth2_client_auth(config, secrets).headers),
              "Authorization=Basic bXkrY2xpZW50OnAlMjVzcyslQzMlQTk=;");

    config.token_auth_method = "none";
    auto none = oauth2_client_auth(config, secrets);
    EXPECT_EQ(pairs(none.form), "client_id=my client;");
    EXPECT_TRUE(none.headers.empty());

    EXPECT_EQ(url_host("https://IDP.Example:8443/token"), "idp.example");
    EXPECT_EQ(url_host("no url"), "");
    EXPECT_EQ(url_host("mailto:x"), "");
    EXPECT_TRUE(is_microsoft_token_endpoint("https://login.microsoftonline.com/common/oauth2/v2.0/token"));
    for (const char* other : {"https://login.microsoftonline.com.evil/x", "https://LOGIN.microsoftonline.com/x",
                              "http://login.microsoftonline.com/x", "https://loginXmicrosoftonline.com/x"})
        EXPECT_FALSE(is_microsoft_token_endpoint(other)) << other;
    const TextMap map{{"client_secret", "x"}};
    EXPECT_TRUE(name_set_contains(map, "client_secret"));
    EXPECT_FALSE(name_set_contains(map, "Client_secret"));
}

// ---- jwt ----

using JwtChecks = KindChecks;

auto jwt(std::string_view config, std::string_view key) {
    return validate_jwt_credential(parsed(config), parsed(R"({"key":)" + json_quoted(key) + "}"));
}

TEST_F(JwtChecks, ConfigurationRules) {
    const std::string hmac = "0123456789abcdef";
    const std::string algorithms =
        "algorithm must be one of RS256 / RS384 / RS512 / PS256 / ES256 / ES384 / EdDSA / HS256 / HS384 / HS512";
    std::string claims_8192 = R"({"x":")" + std::string(8192 - 8, 'a') + R"("})";
    std::string claims_8193 = R"({"x":")" + std::string(8193 - 8, 'a') + R"("})";
    struct Case {
        std::string config;
        std::string message;
    };
    const Case cases[] = {
        {R"({"algorithm":""})", algorithms},
        {R"({"algorithm":"es256"})", algorithms},
        {R"({"algorithm":"PS384"})", algorithms},
        {R"({"algorithm":"HS256","audience":["a",5]})", "audience[1] must be a string of 1-300 characters"},
        {R"({"algorithm":"HS256","audience":5})", "audience must be a string of 1-300 characters"},
        {R"({"algorithm":"HS256","claims":{"exp":1}})",
         "claims must not contain reserved field exp; use the corresponding dedicated parameter instead"},
        {R"({"algorithm":"HS256","claims":{"jti":1,"iss":"x"}})",
         "claims must not contain reserved field iss; use the corresponding dedicated parameter instead"},
        {R"({"algorithm":"HS256","claims":)" + claims_8192 + "}", "(passed)"},
        {R"({"algorithm":"HS256","claims":)" + claims_8193 + "}", "claims is too large"},
        {R"({"algorithm":"HS256","header":{"kid":"k"}})", "header must not contain kid"},
        {R"({"algorithm":"HS256","issuer":5})", "issuer must be a string of 1-300 characters"},
        {R"({"algorithm":"HS256","lifetime_seconds":29})", "lifetime_seconds must be an integer between 30 and 86400"},
        {R"({"algorithm":"HS256","lifetime_seconds":86401})",
         "lifetime_seconds must be an integer between 30 and 86400"},
        {R"({"algorithm":"HS256","lifetime_seconds":60.0})", "lifetime_seconds must be an integer between 30 and 86400"},
        {R"({"algorithm":"HS256","lifetime_seconds":86400})", "(passed)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(jwt(c.config, hmac)), c.message) << c.config;

    auto stored = jwt(R"({"algorithm":"HS256","audience":[],"issuer":"","key_id":"k1","other":1})", hmac);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(compact(to_json(stored->config)),
              R"({"algorithm":"HS256","audience":[],"claims":{},"header":{},"key_id":"k1","lifetime_seconds":1200})");
    EXPECT_FALSE(jwt(R"({"algorithm":"HS256","audience":""})", hmac)->config.audience);
    ASSERT_EQ(stored->secrets.size(), 1u);
    EXPECT_EQ(stored->secrets.at("key").view(), hmac);

    ct::i18n::set_language("zh");
    EXPECT_EQ(message_of(jwt(R"({"algorithm":"HS256","claims":{"sub":1}})", hmac)),
              "claims 不能包含保留字段 sub，请使用对应的专用参数");
}

TEST_F(JwtChecks, Keys) {
    const std::string p256 = ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    ct::test::TempDir dir("jwt-kind");
    ct::test::write_bytes(dir.path() / "p256.pem", p256);
    const std::string sec1 = ct::test::openssl({"ec", "-in", (dir.path() / "p256.pem").string()}).out;
    ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);

    auto es256 = jwt("{}", p256);
    ASSERT_TRUE(es256.ok()) << es256.error().message;
    EXPECT_EQ(es256->config.algorithm, "ES256");
    EXPECT_EQ(message_of(jwt("{}", sec1)), "Unable to parse private key (PEM format required)");
    EXPECT_EQ(message_of(jwt(R"({"algorithm":"HS256"})", "0123456789abcde")),
              "HMAC key is too short (at least 16 characters)");
    EXPECT_TRUE(jwt(R"({"algorithm":"HS256"})", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                                                 "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")
                    .ok());
    EXPECT_TRUE(jwt(R"({"algorithm":"RS256"})", rsa_key()).ok());
    EXPECT_EQ(message_of(validate_jwt_credential(parsed("{}"), parsed("[]"))),
              "key must be a string of 1-10000 characters");
}

// ---- google service account ----

using ServiceAccountChecks = KindChecks;

std::string key_file(std::string_view extra, std::string_view type = R"("service_account")") {
    return R"({"type":)" + std::string(type) + R"(,"private_key":)" + json_quoted(rsa_key()) +
           R"(,"client_email":"sa@p.iam.gserviceaccount.com")" + std::string(extra) + "}";
}

auto service_account(std::string_view config, std::string_view file) {
    return validate_service_account_credential(parsed(config), parsed(R"({"key_json":)" + json_quoted(file) + "}"));
}

TEST_F(ServiceAccountChecks, KeyFileAndScopes) {
    const std::string type_message = "The key file's type is not \"service_account\"";
    EXPECT_EQ(message_of(service_account("{}", key_file("", R"("authorized_user")"))), type_message);
    EXPECT_EQ(message_of(service_account("{}", "[" + key_file("") + "]")), type_message);
    EXPECT_EQ(message_of(service_account("{}", rsa_key())), "Service account key file is not valid JSON");
    EXPECT_EQ(message_of(validate_service_account_credential(parsed("{}"), parsed("{}"))),
              "Service account key file must be a string of 1-20000 characters");
    EXPECT_EQ(message_of(service_account("{}", key_file(R"(,"token_uri":"http://x/token")"))),
              "token_uri must use https: http://x/token");

    std::string many = "[";
    for (int i = 0; i < 51; ++i)
        many += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    many += "]";
    EXPECT_EQ(message_of(service_account(R"({"scopes":)" + many + "}", key_file(""))),
              "scopes must be an array of at most 50 strings");
    EXPECT_EQ(message_of(service_account("{\"scopes\":[\"a\",\"b\",\"c\xC2\xA0\x64\"]}", key_file(""))),
              "scopes[2] must not contain whitespace");

    for (const char* defaults : {"{}", R"({"scopes":[]})", "[]"}) {
        auto plain = service_account(defaults, key_file(R"(,"token_uri":5)"));
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(compact(to_json(plain->config)),
                  R"({"client_email":"sa@p.iam.gserviceaccount.com","scopes":["https://www.googleapis.com/auth/cloud-platform"],)"
                  R"("token_uri":"https://oauth2.googleapis.com/token"})");
        EXPECT_EQ(plain->secrets.at("private_key_id").view(), "");
        EXPECT_EQ(plain->secrets.at("private_key").view(), rsa_key());
    }
    auto full = service_account(R"({"scopes":["a","a"],"subject":"u@x"})",
                                key_file(R"(,"project_id":"p","private_key_id":"kid","token_uri":"https://T/tok")"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(compact(to_json(full->config)),
              R"({"client_email":"sa@p.iam.gserviceaccount.com","project_id":"p","scopes":["a","a"],"subject":"u@x","token_uri":"https://t/tok"})");
    EXPECT_EQ(full->secrets.at("private_key_id").view(), "kid");
}

// ---- GitHub App ----

using GitHubAppChecks = KindChecks;

auto github(std::string_view config) {
    return validate_github_app_credential(parsed(config), parsed(R"({"private_key":)" + json_quoted(rsa_key()) + "}"));
}

TEST_F(GitHubAppChecks, IdentifiersAndBaseUrl) {
    const std::string app_message = "app_id must be a numeric App ID or a Client ID (starting with Iv)";
    struct Case {
        std::string config;
        std::string answer;  // the stored configuration or the message
    };
    const Case cases[] = {
        {R"({"app_id":123456})", R"({"api_base_url":"https://api.github.com","app_id":"123456"})"},
        {R"({"app_id":"Iv1.abc","installation_id":42})",
         R"({"api_base_url":"https://api.github.com","app_id":"Iv1.abc","installation_id":"42"})"},
        {"{\"app_id\":\"\xD9\xA1\xD9\xA2\xD9\xA3\",\"installation_id\":\"\"}",
         "{\"api_base_url\":\"https://api.github.com\",\"app_id\":\"\xD9\xA1\xD9\xA2\xD9\xA3\"}"},
        {R"({"app_id":"1","api_base_url":"https://ghe.example/api/v3///"})",
         R"({"api_base_url":"https://ghe.example/api/v3","app_id":"1"})"},
        {R"({"app_id":"1","api_base_url":5})", R"({"api_base_url":"https://api.github.com","app_id":"1"})"},
        {R"({"app_id":"iv1.abc"})", app_message},
        {R"({"app_id":"Iv"})", app_message},
        {R"({"app_id":"12a"})", app_message},
        {R"({"app_id":"Iv1-abc"})", app_message},
        {R"({})", app_message},
        {R"({"app_id":null})", app_message},
        {R"({"app_id":"1","installation_id":"42a"})", "installation_id must be numeric"},
        {R"({"app_id":"1","installation_id":-5})", "installation_id must be numeric"},
        {R"({"app_id":"1","installation_id":4.2})", "installation_id must be numeric"},
        {R"({"app_id":"1","api_base_url":"http://ghe/"})", "api_base_url must use https: http://ghe/"},
    };
    for (const auto& c : cases) {
        auto checked = github(c.config);
        EXPECT_EQ(checked.ok() ? compact(to_json(checked->config)) : checked.error().message, c.answer) << c.config;
    }
    EXPECT_EQ(message_of(validate_github_app_credential(parsed(R"({"app_id":"1"})"), parsed("{}"))),
              "private_key must be a string of 1-10000 characters");
    EXPECT_EQ(message_of(validate_github_app_credential(parsed(R"({"app_id":"1"})"),
                                                        parsed(R"({"private_key":"-----BEGIN nothing"})"))),
              "Unable to parse private key (PEM format required)");

    std::string order;
    for (const auto& [name, value] : github_api_headers("tok"))
        order += name + ": " + std::string(value.view()) + "\n";
    EXPECT_EQ(order, "Accept: application/vnd.github+json\nAuthorization: Bearer tok\nX-GitHub-Api-Version: 2022-11-28\n");

    ct::i18n::set_language("zh");
    EXPECT_EQ(message_of(github(R"({"app_id":"x"})")), "app_id 应为数字 App ID 或 Client ID（Iv 开头）");
}

// ---- totp ----

using TotpChecks = KindChecks;

auto totp(std::string_view config, std::string_view secret) {
    return validate_totp_credential(parsed(config), parsed(R"({"secret":)" + json_quoted(secret) + "}"));
}

TEST_F(TotpChecks, KeysAndLinks) {
    const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Case {
        std::string config;
        std::string secret;
        std::string answer;  // stored config + " " + secret, or the message
    };
    const Case cases[] = {
        {"{}", "GEZDGNBVGY3TQOJQ", R"({"algorithm":"SHA1","digits":6,"period":30} GEZDGNBVGY3TQOJQ)"},
        {"{}", "GEZDGNBVGY3TQOJ", "TOTP secret is too short (at least 80 bits)"},
        {"{}", " gezd gnbv-gy3t qojq gezd-gnbv gy3t qojq== ",
         R"({"algorithm":"SHA1","digits":6,"period":30} )" + key},
        {"{}", "GEZD=GNBVGY3TQOJQ", "TOTP secret is not valid Base32"},
        {"{}", "xotpauth://totp/a?secret=" + key, "TOTP secret is not valid Base32"},
        {"{}", "", "TOTP secret must be a string of 1-2000 characters"},
        {"{}", "OTPAUTH://TOTP/ACME:alice?secret=" + key,
         R"({"account":"alice","algorithm":"SHA1","digits":6,"issuer":"ACME","period":30} )" + key},
        {"{}", "otpauth://hotp/ACME:alice?secret=" + key, "Only otpauth://totp is supported (hotp is not)"},
        {"{}", "otpauth:///ACME?secret=" + key, "Only otpauth://totp is supported (hotp is not)"},
        {"{}", "otpauth://totp/ACME:alice", "secret in the otpauth URI must be a string of 1-500 characters"},
        {"{}", "otpauth://totp/ACME:alice?secret=", "secret in the otpauth URI must be a string of 1-500 characters"},
        {"{}", "otpauth://totp/ACME:%20alice?secret=gezdgnbvgy3tqojq",
         R"({"account":"alice","algorithm":"SHA1","digits":6,"issuer":"ACME","period":30} GEZDGNBVGY3TQOJQ)"},
        {"{}", "otpauth://totp/ACME:alice?issuer=Other&secret=" + key,
         R"({"account":"alice","algorithm":"SHA1","digits":6,"issuer":"Other","period":30} )" + key},
        {"{}", "otpauth://totp/%20bob%20?secret=" + key + "&digits=abc&period=%2B60&algorithm=sha256",
         R"({"account":"bob","algorithm":"SHA256","digits":6,"period":60} )" + key},
        {"{}", "otpauth://totp/a?secret=" + key + "&digits=9", "digits must be an integer between 6 and 8"},
        {"{}", "otpauth://totp/a?secret=" + key + "&digits=7&digits=8",
         R"({"account":"a","algorithm":"SHA1","digits":8,"period":30} )" + key},
        {R"({"algorithm":"sha256"})", key, "algorithm must be one of SHA1 / SHA256 / SHA512"},
        {R"({"issuer":"","digits":null,"period":15})", "otpauth://totp/ACME:alice?secret=" + key + "&digits=8",
         R"({"account":"alice","algorithm":"SHA1","digits":8,"period":15} )" + key},
        {R"({"issuer":5})", key, "issuer must be a string of 1-200 characters"},
        {R"({"period":301})", key, "period must be an integer between 15 and 300"},
    };
    for (const auto& c : cases) {
        auto checked = totp(c.config, c.secret);
        const std::string answer =
            checked.ok() ? compact(to_json(checked->config)) + " " + std::string(checked->secrets.at("secret").view())
                         : checked.error().message;
        EXPECT_EQ(answer, c.answer) << c.config << " " << c.secret;
        if (checked.ok()) {
            EXPECT_EQ(checked->secrets.size(), 1u);
        }
    }
    ct::i18n::set_language("zh");
    EXPECT_EQ(message_of(totp("{}", "AAAA")), "TOTP 密钥太短（至少 80 位）");
    EXPECT_EQ(message_of(totp("{}", "otpauth://totp/x")), "otpauth URI 中的 secret 必须是 1~500 字符的字符串");
}

// ---- aws ----

using AwsChecks = KindChecks;

auto aws(std::string_view config, std::string_view secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY") {
    return validate_aws_credential(parsed(config), parsed(R"({"secret_access_key":)" + json_quoted(secret) + "}"));
}

TEST_F(AwsChecks, FieldRules) {
    const std::string id = R"("access_key_id":"AKIAIOSFODNN7EXAMPLE")";
    const std::string role = R"("role_arn":"arn:aws:iam::123456789012:role/deploy")";
    struct Case {
        std::string config;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"access_key_id":"ASIAIOSFODNN7EXAMPLE"})", "access_key_id must be a long-term key (starting with AKIA)"},
        {R"({"access_key_id":"akiaiosfodnn7example"})", "access_key_id must be a long-term key (starting with AKIA)"},
        {R"({"access_key_id":"AKIA12345678901"})", "access_key_id must be a long-term key (starting with AKIA)"},
        {R"({"access_key_id":"AKIA123456789012"})",
         R"({"access_key_id":"AKIA123456789012","duration_seconds":3600,"region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"region":""})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"region":5,"duration_seconds":129600})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":129600,"region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"region":"us-gov-west-1"})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"region":"us-gov-west-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"region":"US-EAST-1"})", "Invalid or unsupported region: US-EAST-1"},
        {"{" + id + "," + role + R"(,"duration_seconds":43200,"external_id":"","role_session_name":"ci.run@x"})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":43200,"region":"us-east-1","role_arn":"arn:aws:iam::123456789012:role/deploy","role_session_name":"ci.run@x"})"},
        {"{" + id + "," + role + R"(,"duration_seconds":43201})",
         "duration_seconds must be an integer between 900 and 43200"},
        {"{" + id + R"(,"duration_seconds":899})", "duration_seconds must be an integer between 900 and 129600"},
        {"{" + id + R"(,"role_arn":"arn:aws:iam::12345:role/x"})", "role_arn has an invalid format"},
        {"{" + id + R"(,"mfa_serial":"GAHT12AB","mfa_totp":"t/n"})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"mfa_serial":"GAHT12AB","region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"mfa_serial":"GAHT"})", "mfa_serial has an invalid format"},
        {"{" + id + R"(,"mfa_serial":"arn:aws:iam::123456789012:mfa/alice","mfa_totp":{"type":"t","name":"n"}})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"mfa_serial":"arn:aws:iam::123456789012:mfa/alice","mfa_totp":{"name":"n","type":"t"},"region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"mfa_totp":{"type":"t","name":"n"}})", "mfa_serial must be set when mfa_totp is set"},
        {"{" + id + R"(,"mfa_totp":{"type":"t"}})", "mfa_totp.name must be a string of 1-128 characters"},
        {"{" + id + R"(,"role_session_name":""})",
         R"({"access_key_id":"AKIAIOSFODNN7EXAMPLE","duration_seconds":3600,"region":"us-east-1","role_session_name":"corsanth"})"},
        {"{" + id + R"(,"role_session_name":"a"})", "role_session_name has an invalid format"},
        {"{" + id + R"(,"role_session_name":"r\u00e9sum\u00e9"})",
         "{\"access_key_id\":\"AKIAIOSFODNN7EXAMPLE\",\"duration_seconds\":3600,\"region\":\"us-east-1\",\"role_session_name\":\"r\xC3\xA9sum\xC3\xA9\"}"},
    };
    for (const auto& c : cases) {
        auto checked = aws(c.config);
        EXPECT_EQ(checked.ok() ? compact(to_json(checked->config)) : checked.error().message, c.answer) << c.config;
    }
    EXPECT_EQ(message_of(aws("{" + id + "}", "short")), "secret_access_key has an invalid format");
    EXPECT_EQ(aws("{" + id + "}")->secrets.at("secret_access_key").view(), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");

    EXPECT_TRUE(regex_is_match("x-1", "^x-\\p{Nd}$"));
    EXPECT_FALSE(regex_is_match("x-1\n", "^x-\\p{Nd}$"));
    EXPECT_FALSE(regex_is_match("x", "("));  // a pattern that does not compile matches nothing

    ct::i18n::set_language("zh");
    EXPECT_EQ(message_of(aws("{" + id + R"(,"region":"X"})")), "非法或不支持的 region：X");
}

}  // namespace
