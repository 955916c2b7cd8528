// The vault-backed authority installed with the remote runtime, reached through the
// session-proxy operations.
#include "ct-remote/runtime/proxy_authority.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-helper/session_proxy.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/in_memory_remote.hpp"
#include "support/manual_clock.hpp"
#include "support/openssl_cli.hpp"

namespace ct::helper {
namespace {

using ct::base::json::Json;

// Builds a proxy authority on a CA loaded from a temporary vault, installs it for the remote
// operations and checks what it hands out. The certificate and the refusal of an unbound host go
// through run_session_proxy_operation, while signing is called on the authority itself. The
// openssl command then judges the signed leaf independently against the stored CA. One instant, in
// seconds, drives both the authority's clock and that verification.
constexpr std::int64_t kAuthorityNow = 1'800'000'000;

TEST(ProxyAuthority, ServesTheStoredCertificateAndLeavesForBoundHostsOnly) {
    ct::vault::testing::TempDir dir;
    auto vault = std::make_shared<vault::Vault>(ct::vault::testing::make_unlocked_vault(dir.path()));
    // The clock is set in milliseconds and the constant is in seconds: 1,800,000,000 becomes
    // 1,800,000,000,000.
    auto clock = std::make_shared<ct::test::ManualClock>(kAuthorityNow * 1000);
    auto loaded = ct::proxy::load_or_create_proxy_ca(*vault, *clock);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    // Copied before the next statement moves the loaded CA into the authority; the later
    // comparisons need this text.
    const std::string stored_pem = loaded->certificate_pem;
    auto authority = std::make_shared<remote::VaultProxyAuthority>(std::move(loaded).value(), clock);
    ct::test::RemoteInstalled installed({nullptr, nullptr, nullptr, authority});

    const remote::RemoteCallerInfo cli{remote::kCallerRuntimeBudgetSeconds, 0, 4242, remote::RemoteCaller::cli};
    auto certificate = ct::test::run_task(run_session_proxy_operation("proxyCertificate", Json::object(),
                                                                      SessionProxyInputs{cli, {}}));
    ASSERT_TRUE(certificate.ok());
    EXPECT_EQ(ct::base::json::write_compact(**certificate),
              ct::base::json::write_compact(Json{{"certificate", stored_pem}}));
    EXPECT_NE(stored_pem.find("\r\n"), std::string::npos);

    // No gateway binds a host yet: a well-formed request for any host is refused before the
    // authority signs.
    auto gateway = proxy::new_gateway(vault, [](Json) {}, std::nullopt);
    // The csr member is the bare text PEM, which holds no certificate request. The answer is still
    // unbound_proxy_host and no CSR error, so the binding of the host is decided first.
    const Json leaf_params = Json{{"type", "github"}, {"name", "main"}, {"host", "api.echo.test"}, {"csr", "PEM"}};
    auto unbound = ct::test::run_task(
        run_session_proxy_operation("proxySignLeaf", leaf_params, SessionProxyInputs{cli, [&] { return gateway; }}));
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error().code.value_or(""), "unbound_proxy_host");

    // The authority itself answers the leaf's DER as unpadded base64url.
    ct::vault::testing::TempDir work;
    // Without -out the request goes to standard output, which is where csr.out takes it from;
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
    const auto csr = ct::test::openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                        "-keyout", (work.path() / "k.pem").string(), "-subj", "/CN=x", "-addext",
                                        "subjectAltName=DNS:api.echo.test"});
    ASSERT_EQ(csr.exit_code(), 0) << csr.err;
    auto leaf = authority->sign_proxy_leaf("api.echo.test", csr.out);
    ASSERT_TRUE(leaf.ok()) << leaf.error().message;
    const auto der = ct::base::base64url_decode(*leaf);
    ASSERT_TRUE(der.has_value());
    ct::test::write_bytes(work.path() / "leaf.der", *der);
    ct::test::write_bytes(work.path() / "ca.pem", stored_pem);
    ASSERT_EQ(ct::test::openssl({"x509", "-inform", "DER", "-in", (work.path() / "leaf.der").string(), "-out",
                                 (work.path() / "leaf.pem").string()})
                  .exit_code(),
              0);
    // -attime takes seconds and pins the check to the authority's clock. Without it openssl would
    // judge the validity dates by the machine's own time, and the result would depend on the day
    // the test runs.
    const auto verified = ct::test::openssl({"verify", "-attime", std::to_string(kAuthorityNow), "-CAfile",
                                             (work.path() / "ca.pem").string(), (work.path() / "leaf.pem").string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
    // The same CSR was signed a moment ago for api.echo.test, so the host argument alone makes the
    // difference here.
    auto refused = authority->sign_proxy_leaf("localhost", csr.out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Invalid proxy CSR");
}

}  // namespace
}  // namespace ct::helper
