// The session proxy in front of the real credential gateway: curl as the child, the gateway
// over a temporary vault, and its TLS upstream reached through the gateway's connect-to hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-base/ascii_case.hpp"
#include "ct-proxy/session_proxy.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"
#include "gateway_kit.hpp"
#include "session_proxy_kit.hpp"
#include "support/process.hpp"

namespace ct::proxy_test {
namespace {

// What the upstream got as `authorization`, whole and without its scheme.
test::StubAnswer echo_authorization(const test::StubRequest& request) {
    // A request without the header stays visible in the answer as "(none)" and cannot be mistaken
    // for an empty value.
    std::string seen = "(none)";
    for (const auto& [name, value] : request.headers)
        if (base::ascii_lower(name) == "authorization")
            seen = value;
    // The body carries the credential twice, with its scheme and bare, so redaction has to catch
    // both forms.
    const std::string key = seen.starts_with("Bearer ") ? seen.substr(7) : seen;
    return test::StubAnswer{200, {}, "upstream saw " + seen + "; key " + key};
}

TEST(ProxyGatewayRoad, CurlGetsTheUpstreamsAnswerWithTheInjectedKeyRedacted) {
    GatewayKit kit;
    kit.stub.route("/v1/echo", echo_authorization);
    const auto [token, base_url] = kit.open();

    Runtime runtime;
    // Shared because the backend signs with it while the test still needs its CA certificate for
    // curl and its record of calls.
    auto signer = std::make_shared<TestLeafSigner>();
    std::vector<ProxyBinding> bindings;
    bindings.push_back(ProxyBinding{"api", "key", kEchoHost, base_url, base::SecretString(token)});
    auto backend = validate_proxy_bindings(std::move(bindings), signer);
    ASSERT_TRUE(backend.ok()) << backend.error().message;
    auto proxy = start_session_proxy(runtime.executor(), std::move(*backend), {kEchoHost});
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;

    // curl gets the proxy's own token as user name with an empty password; the gateway's token
    // stays in the binding. It also sends an authorization header of its own, which must not reach
    // the upstream.
    const auto result = test::run_program(
        {"/usr/bin/curl", "-sS", "--max-time", "20", "--proxy",
         "http://" + std::string(proxy->token().view()) + ":@127.0.0.1:" + std::to_string(proxy->port()), "--cacert",
         write_temp_file("ca.pem", signer->ca_pem()), "-H", "Authorization: Bearer mine",
         "https://" + std::string(kEchoHost) + "/v1/echo"},
        test::base_environment());
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    // The first marker covers "Bearer " as well as the key, so the scheme does not appear.
    EXPECT_EQ(result.out, "upstream saw [REDACTED]; key [REDACTED]");

    const auto requests = kit.stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/echo");
    // Collecting every value shows that the injected header replaces curl's and is not added
    // beside it. The search for "mine" covers all headers, in case the value moved to another
    // name.
    std::vector<std::string> authorization;
    for (const auto& [name, value] : requests[0].headers) {
        if (base::ascii_lower(name) == "authorization")
            authorization.push_back(value);
        EXPECT_EQ(value.find("mine"), std::string::npos) << name;
    }
    EXPECT_EQ(authorization, std::vector<std::string>{"Bearer " + std::string(kGatewayKey)});
    // One request to one host needs exactly one certificate; the assertion also guards the index
    // below.
    ASSERT_EQ(signer->calls().size(), 1u);
    EXPECT_EQ(signer->calls()[0].host, kEchoHost);
}

}  // namespace
}  // namespace ct::proxy_test
