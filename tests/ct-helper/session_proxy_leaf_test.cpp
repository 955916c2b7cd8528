// The session proxy's leaf certificates follow the hosts the session's gateway binds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-base/base64url.hpp"
#include "ct-remote/runtime/proxy_authority.hpp"
#include "ct-helper/session_proxy.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/in_memory_remote.hpp"
#include "support/manual_clock.hpp"
#include "support/openssl_cli.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;

constexpr std::int64_t kLeafNow = 1'800'000'000;

TEST(SessionProxyLeaf, ABoundHostGetsALeafUntilTheTokensAreRevoked) {
    ct::vault::testing::TempDir dir;
    auto vault = std::make_shared<vault::Vault>(ct::vault::testing::make_unlocked_vault(dir.path()));
    vault::CredentialWrite write;
    write.type = "api";
    write.name = "key";
    write.value = "sk-secret";
    vault::HttpConfig http;
    http.allowed_hosts = {"api.echo.test"};
    write.http = http;
    ASSERT_TRUE(vault::set_credential(*vault, write).ok());

    auto clock = std::make_shared<ct::test::ManualClock>(kLeafNow * 1000);
    auto loaded = ct::proxy::load_or_create_proxy_ca(*vault, *clock);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const std::string ca_pem = loaded->certificate_pem;
    auto authority = std::make_shared<remote::VaultProxyAuthority>(std::move(loaded).value(), clock);
    ct::test::RemoteInstalled installed({nullptr, nullptr, nullptr, authority});

    // The gateway's listener runs on a runtime of its own.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto gateway = proxy::new_gateway(vault, [](Json) {}, std::nullopt);
    std::promise<bool> opened;
    auto open = [&]() -> asio::awaitable<void> {
        const std::string type = "api", name = "key";
        const std::optional<std::string> purpose;
        auto answer = co_await proxy::open_gateway(gateway, type, name, purpose);
        opened.set_value(answer.ok());
    };
    asio::co_spawn(io, open(), asio::detached);
    ASSERT_TRUE(opened.get_future().get());

    ct::vault::testing::TempDir work_dir;
    const auto csr = ct::test::openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                        "-keyout", (work_dir.path() / "k.pem").string(), "-subj", "/CN=x", "-addext",
                                        "subjectAltName=DNS:api.echo.test"});
    ASSERT_EQ(csr.exit_code(), 0) << csr.err;
    const remote::RemoteCallerInfo cli{remote::kCallerRuntimeBudgetSeconds, 0, 4242, remote::RemoteCaller::cli};
    const SessionProxyInputs inputs{cli, [&] { return gateway; }};
    auto sign = [&](const std::string& host) {
        const Json params = Json{{"type", "api"}, {"name", "key"}, {"host", host}, {"csr", csr.out}};
        return ct::test::run_task(run_session_proxy_operation("proxySignLeaf", params, inputs));
    };

    auto leaf = sign("api.echo.test");
    ASSERT_TRUE(leaf.ok()) << leaf.error().message;
    const auto& text = (**leaf)["certificate"].get_ref<const Json::string_t&>();
    const auto der = ct::base::base64url_decode(std::string_view(text.data(), text.size()));
    ASSERT_TRUE(der.has_value());
    ct::test::write_bytes(work_dir.path() / "leaf.der", *der);
    ct::test::write_bytes(work_dir.path() / "ca.pem", ca_pem);
    ASSERT_EQ(ct::test::openssl({"x509", "-inform", "DER", "-in", (work_dir.path() / "leaf.der").string(), "-out",
                                 (work_dir.path() / "leaf.pem").string()})
                  .exit_code(),
              0);
    const auto verified = ct::test::openssl({"verify", "-attime", std::to_string(kLeafNow), "-CAfile",
                                             (work_dir.path() / "ca.pem").string(),
                                             (work_dir.path() / "leaf.pem").string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;

    auto other = sign("api.other.test");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code.value_or(""), "unbound_proxy_host");
    proxy::revoke_gateway_tokens(*gateway);
    auto revoked = sign("api.echo.test");
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error().code.value_or(""), "unbound_proxy_host");

    proxy::shutdown_gateway(*gateway);
    std::promise<void> ended;
    auto wait = [&]() -> asio::awaitable<void> {
        co_await proxy::wait_for_gateway_listener(*gateway);
        ended.set_value();
    };
    asio::co_spawn(io, wait(), asio::detached);
    ended.get_future().wait();
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace ct::helper
