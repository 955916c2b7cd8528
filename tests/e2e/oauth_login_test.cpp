// The browser login end to end: the real ct-mcp started as the owner through its launcher and
// driven by the official MCP client, the staged helper saving the configuration, exchanging the
// code and refreshing, an HTTPS stub standing in for the identity provider idp.test (discovery,
// authorization page, token endpoint), a staged browser stand-in that fetches the authorization
// URL with curl and follows the provider's redirect to the loopback callback, and the dialog
// script typing the client secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "support/https_stub.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/staged_helper.hpp"
#include "support/test_ca.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


constexpr char kClientSecret[] = "idp-client-secret-Hq4Wn8Tz";
constexpr char kCode[] = "idp-code-Vb7Kp2";
constexpr char kRefreshToken[] = "idp-refresh-Mr5Xc9";
// The refresh grant the provider refuses as revoked; the ones before it are answered.
constexpr int kRefusedRefresh = 3;

std::string base64url_text(std::string_view text) {
    return ct::base::base64url_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string s256(std::string_view verifier) {
    const auto digest = ct::base::crypto::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    return ct::base::base64url_encode(digest);
}

std::optional<std::string> form_value(std::string_view form, std::string_view name) {
    for (const auto& pair : ct::net::parse_form(form))
        if (pair.name == name)
            return std::string(pair.value.view());
    return std::nullopt;
}

StubAnswer json_answer(unsigned status, const json& body) {
    return StubAnswer{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, body.dump()};
}

// What the provider saw: the PKCE challenge of the authorization request and each grant.
struct Provider {
    std::mutex mutex;
    std::string challenge;
    std::vector<std::string> grants;  // "authorization_code" or "refresh_token", in order
    std::atomic<int> refreshes{0};
};

// The token answer with access token `access`: one minute of life, so that it is never fresh.
StubAnswer token_answer(const std::string& access) {
    const std::string id_token = base64url_text(R"({"alg":"none"})") + "." +
                                 base64url_text(R"({"iss":"https://idp.test","email":"alice@idp.test"})") + ".c2ln";
    return json_answer(200, {{"access_token", access},
                             {"token_type", "Bearer"},
                             {"expires_in", 60},
                             {"refresh_token", kRefreshToken},
                             {"scope", "openid email"},
                             {"id_token", id_token}});
}

class OAuthLoginE2e : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
        node_ = ct::test::find_node();
        if (auto reason = ct::test::mcp_sdk_unavailable_reason(node_))
            GTEST_SKIP() << *reason;
        stub_ = std::make_unique<HttpsStub>(ca_, std::vector<std::string>{"idp.test"});
        stub_->route("/.well-known/openid-configuration",
                     json_answer(200, {{"issuer", "https://idp.test"},
                                       {"authorization_endpoint", "https://idp.test/auth"},
                                       {"token_endpoint", "https://idp.test/token"}}));
        Provider* provider = &provider_;
        // The owner signs in at once: the provider sends the browser back to the callback.
        stub_->route("/auth", [provider](const StubRequest& request) {
            const auto query_at = request.target.find('?');
            const std::string query = query_at == std::string::npos ? "" : request.target.substr(query_at + 1);
            const auto redirect = form_value(query, "redirect_uri");
            const auto state = form_value(query, "state");
            if (!redirect || !state)
                return StubAnswer{400, {}, "missing redirect_uri or state"};
            {
                const std::lock_guard lock(provider->mutex);
                provider->challenge = form_value(query, "code_challenge").value_or("");
            }
            return StubAnswer{302, {{"Location", *redirect + "?code=" + kCode + "&state=" + ct::net::form_urlencode(*state)}}, ""};
        });
        stub_->route("/token", [provider](const StubRequest& request) {
            const std::string grant = form_value(request.body, "grant_type").value_or("");
            std::string challenge;
            {
                const std::lock_guard lock(provider->mutex);
                provider->grants.push_back(grant);
                challenge = provider->challenge;
            }
            if (form_value(request.body, "client_secret") != kClientSecret)
                return json_answer(401, {{"error", "invalid_client"}});
            if (grant == "authorization_code") {
                const bool valid = form_value(request.body, "code") == kCode &&
                                   s256(form_value(request.body, "code_verifier").value_or("")) == challenge;
                return valid ? token_answer("idp-access-0") : json_answer(400, {{"error", "invalid_request"}});
            }
            if (grant != "refresh_token" || form_value(request.body, "refresh_token") != kRefreshToken)
                return json_answer(400, {{"error", "invalid_request"}});
            const int refresh = ++provider->refreshes;
            if (refresh >= kRefusedRefresh)
                return json_answer(400, {{"error", "invalid_grant"}});
            return token_answer("idp-access-" + std::to_string(refresh));
        });
        ca_pem_ = ca_dir_.path() / "ca.pem";
        write_text(ca_pem_, ca_.certificate_pem(), 0644);
        const std::string connect_to = "idp.test:443:127.0.0.1:" + std::to_string(stub_->port());
        // The helper's own seam: its exchange and refresh grants reach the stub.
        env_["CORSANTH_TEST_HTTP_CONNECT_TO"] = connect_to;
        env_["CORSANTH_TEST_HTTP_CA"] = ca_pem_.string();
        env_["CORSANTH_LANG"] = "en";
        if (!start({"--sign", "--fake-agent"})) {
            if (HasFailure())
                GTEST_FAIL() << "the staged helper did not start";
            GTEST_SKIP() << "cannot unset the login uid here";
        }
        // The worker's seam (no test variable reaches it) and the browser it opens.
        const fs::path opt = install_.path() / "opt/corsanth";
        write_text(opt / "test-http-seam", "ca=" + ca_pem_.string() + "\nconnect_to=" + connect_to + "\n", 0644);
        write_text(opt / "test-browser",
                   "#!/bin/sh\nexec /usr/bin/curl --silent --show-error --location --max-redirs 2 --noproxy '*' --cacert '" +
                       ca_pem_.string() + "' --connect-to " + connect_to + " --output /dev/null \"$1\"\n",
                   0755);
        write_text(opt / "test-dialog-script", std::string("secret ") + kClientSecret + "\n", 0644);
        script("test-vault\n");
        ASSERT_TRUE(init_vault());
        ASSERT_TRUE(launch_agent());
        ASSERT_TRUE(eventually([&] { return fs::exists(install_.run_dir() / "corsanth-mcp"); }, 15s));
    }

    // Each call through the official MCP client in one session of the owner's launcher:
    // {isError, text} per call.
    std::vector<json> call_tools(const std::vector<std::string>& calls) {
        TempDir work("ct-oauth", 0755);
        ct::test::copy_mcp_sdk(work.path(), {"protocols.mjs"});
        const ProgramResult run = ct::test::run_mcp_client_as(kOwner, *node_, work.path(), "protocols.mjs", install_.path(),
                                                              install_.program("ct-mcp"), calls, env_, 180s);
        EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
        const std::vector<json> results = ct::test::json_lines(run.out);
        EXPECT_EQ(results.size(), calls.size()) << run.out << run.err;
        return results;
    }

    TestCa ca_;
    TempDir ca_dir_{"ct-ca", 0755};
    fs::path ca_pem_;
    Provider provider_;  // before the stub, whose handlers use it until it stops
    std::unique_ptr<HttpsStub> stub_;
    std::optional<fs::path> node_;
};

// The JSON after the first line of a tool's text.
json answer_of(const json& result) {
    const std::string text = result["text"];
    const auto line_end = text.find('\n');
    return line_end == std::string::npos ? json() : json::parse(text.substr(line_end + 1), nullptr, false);
}

TEST_F(OAuthLoginE2e, BrowserLoginThenRefreshOnEveryCallUntilRevoked) {
    const std::string purpose = R"("purpose":"read the idp api","name":"idp")";
    const std::vector<json> results = call_tools({
        R"(credential_oauth_login {)" + purpose + R"(,"issuer":"https://idp.test","client_id":"corsanth-e2e"})",
        R"(credential_access_token {)" + purpose + "}",
        R"(credential_access_token {)" + purpose + "}",
        R"(credential_access_token {)" + purpose + "}",
    });
    ASSERT_EQ(results.size(), 4u);
    for (const json& r : results) {
        const std::string text = r["text"];
        EXPECT_EQ(text.find(kClientSecret), std::string::npos) << text;
        EXPECT_EQ(text.find(kRefreshToken), std::string::npos) << text;
        EXPECT_EQ(text.find(kCode), std::string::npos) << text;
    }

    ASSERT_FALSE(results[0]["isError"].get<bool>()) << results[0];
    // A new vault: the setup creates the type on the way.
    EXPECT_TRUE(results[0]["text"].get<std::string>().starts_with(
        "Credential type \"oauth2\" did not exist and was created; Saved OAuth configuration \"oauth2/idp\"; "
        "authorization complete. Use credential_access_token (name: \"idp\") to get access tokens from now on.\n"))
        << results[0];
    const json login = answer_of(results[0]);
    ASSERT_TRUE(login.is_object()) << results[0];
    EXPECT_EQ(login["account"], "alice@idp.test");
    EXPECT_EQ(login["scope"], "openid email");
    EXPECT_TRUE(login["expires_at"].is_string()) << login;
    EXPECT_EQ(login["refresh_token"], true);
    EXPECT_FALSE(login.contains("access_token")) << login;
    EXPECT_EQ(results[0]["text"].get<std::string>().find("idp-access-0"), std::string::npos);

    // A token that lives one minute is never fresh enough to hand out again: each call refreshes.
    for (int call = 1; call < kRefusedRefresh; ++call) {
        const json& result = results[static_cast<std::size_t>(call)];
        ASSERT_FALSE(result["isError"].get<bool>()) << result;
        ASSERT_TRUE(result["text"].get<std::string>().starts_with("access token:\n")) << result;
        const json token = answer_of(result);
        EXPECT_EQ(token["access_token"], "idp-access-" + std::to_string(call)) << token;
        EXPECT_EQ(token["account"], "alice@idp.test");
    }
    const std::string refused = results[3]["text"];
    EXPECT_TRUE(results[3]["isError"].get<bool>()) << refused;
    EXPECT_NE(refused.find("Call credential_oauth_login to re-authorize."), std::string::npos) << refused;

    EXPECT_EQ(provider_.refreshes.load(), kRefusedRefresh);
    const std::lock_guard lock(provider_.mutex);
    EXPECT_EQ(provider_.grants,
              (std::vector<std::string>{"authorization_code", "refresh_token", "refresh_token", "refresh_token"}));
    EXPECT_EQ(stub_->hits("/auth"), 1u);
    EXPECT_EQ(stub_->hits("/.well-known/openid-configuration"), 1u);
}

}  // namespace
}  // namespace ct::test
