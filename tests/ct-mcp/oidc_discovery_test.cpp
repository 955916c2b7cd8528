// Discovery of a service's OAuth endpoints from its OpenID Connect issuer, against a TLS stub
// that answers for idp.test.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/protocols/oauth_flow.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"

#ifdef CT_TEST_HOOKS

namespace ct::mcp {
namespace {

using ct::test::HttpsStub;
using ct::test::StubAnswer;
using namespace std::chrono_literals;

// The stub's one route answers with whatever the running case set.
struct Idp {
    HttpsStub stub{ct::test::shared_test_ca(), {"idp.test"}};
    std::mutex mutex;
    StubAnswer answer;

    Idp() {
        stub.route("/.well-known/openid-configuration", [this](const ct::test::StubRequest&) {
            const std::lock_guard lock(mutex);
            return answer;
        });
    }
    void answer_with(StubAnswer next) {
        const std::lock_guard lock(mutex);
        answer = std::move(next);
    }
    ct::net::HttpsClientSettings settings(std::chrono::milliseconds limit = 15s) const {
        ct::net::HttpsClientSettings made = oidc_client_settings();
        made.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        made.connect_to = {stub.connect_to("idp.test")};
        made.time_limit = limit;
        return made;
    }
};

ct::base::Result<OidcEndpoints> discover(const std::string& issuer, const ct::net::HttpsClientSettings& settings) {
    boost::asio::io_context io;
    std::optional<ct::base::Result<OidcEndpoints>> found;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { found.emplace(co_await discover_oidc_endpoints(issuer, settings)); },
        boost::asio::detached);
    io.run();
    return std::move(*found);
}

std::string document(const std::string& issuer, const std::string& rest = R"("token_endpoint":"https://idp.test/token")") {
    return R"({"issuer":")" + issuer + R"(",)" + rest + "}";
}

TEST(OidcDiscovery, TheIssuerMatchesWithOrWithoutTrailingSlashes) {
    ct::i18n::set_language("en");
    Idp idp;
    idp.answer_with({200, {}, document("https://idp.test",
                                       R"("token_endpoint":"https://idp.test/token","authorization_endpoint":"https://idp.test/auth","device_authorization_endpoint":7)")});
    const auto found = discover("https://idp.test//", idp.settings());
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->token_endpoint, "https://idp.test/token");
    EXPECT_EQ(found->authorization_endpoint, "https://idp.test/auth");
    EXPECT_FALSE(found->device_authorization_endpoint);

    idp.answer_with({200, {}, document("https://idp.test/")});
    EXPECT_TRUE(discover("https://idp.test", idp.settings()).ok());

    const auto requests = idp.stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/.well-known/openid-configuration");
    bool identity = false;
    for (const auto& [name, value] : requests[0].headers)
        identity = identity || (name == "Accept-Encoding" && value == "identity");
    EXPECT_TRUE(identity);
}

TEST(OidcDiscovery, FailuresAreWordedForTheOwner) {
    ct::i18n::set_language("en");
    Idp idp;
    const std::string padded = document("https://idp.test");
    const std::string full = padded + std::string(kOidcDocumentLimit - padded.size(), ' ');
    struct Case {
        std::string issuer;
        StubAnswer answer;
        std::string error;  // empty: read fine
    };
    const std::vector<Case> cases = {
        {"http://idp.test", {}, "issuer must use https"},
        {"not a url", {}, "Invalid issuer"},
        {"https://idp.test", {200, {}, R"({"token_endpoint":"https://idp.test/token"})"},
         "The issuer in the OIDC document () does not match the requested one"},
        {"https://idp.test", {200, {}, document("https://other.test")},
         "The issuer in the OIDC document (https://other.test) does not match the requested one"},
        {"https://idp.test", {200, {}, document("https://idp.test", R"("token_endpoint":5)")},
         "OIDC document is missing token_endpoint"},
        {"https://idp.test", {200, {}, "<html>"}, "OIDC document is not valid JSON"},
        {"https://idp.test", {302, {{"Location", "https://idp.test/elsewhere"}}, ""},
         "OIDC discovery failed: https://idp.test/.well-known/openid-configuration returned HTTP 302 Found"},
        {"https://idp.test/", {599, {}, ""},
         "OIDC discovery failed: https://idp.test/.well-known/openid-configuration returned HTTP 599 <unknown status code>"},
        {"https://idp.test", {200, {}, full}, ""},
        {"https://idp.test", {200, {}, full + " "}, "Response from idp.test is too large"},
    };
    for (const Case& c : cases) {
        idp.answer_with(c.answer);
        const auto found = discover(c.issuer, idp.settings());
        if (c.error.empty()) {
            EXPECT_TRUE(found.ok()) << found.error().message;
        } else {
            ASSERT_FALSE(found.ok()) << c.issuer;
            EXPECT_EQ(found.error().message, c.error);
        }
    }
    // Neither refused issuer reached the stub; the redirect was not followed.
    EXPECT_EQ(idp.stub.hits("/.well-known/openid-configuration"), cases.size() - 2);
    EXPECT_EQ(idp.stub.hits("/elsewhere"), 0u);

    ct::i18n::set_language("zh");
    EXPECT_EQ(discover("http://idp.test", idp.settings()).error().message, "issuer 必须使用 https");
    ct::i18n::set_language("en");
}

TEST(OidcDiscovery, AStallBeforeTheHeadTimesOut) {
    ct::i18n::set_language("en");
    Idp idp;
    StubAnswer stall;
    stall.stall_before_head = true;
    idp.answer_with(stall);
    const auto found = discover("https://idp.test", idp.settings(300ms));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, "OIDC discovery failed: Timeout was reached");
}

}  // namespace
}  // namespace ct::mcp

#endif
