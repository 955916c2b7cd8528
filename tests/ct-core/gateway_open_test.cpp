/*
 * Sends gatewayOpen requests through dispatch_request and checks the token, addresses and refusals
 * that come back. Each request runs as a coroutine on the fixture's io_context, whose single
 * thread starts in SetUp, while the test thread blocks on a future for the answer. The vault is
 * shared between the dispatch context and the gateway, so a credential stored by a test is visible
 * to both. The session reaches the gateway only through the two callbacks set on its grants.
 * Teardown has to close the gateway while that thread still runs.
 */
#include "ct-core/gateway_open.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core_fixture.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_approvals.hpp"

namespace ct::core {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Turns down both kinds of question, so an open that depended on the owner's consent would fail in
// these tests.
class NobodyAsked : public OwnerAgent {
  public:
    asio::awaitable<ct::base::Result<bool>> confirm(std::string, std::string) override { co_return false; }
    asio::awaitable<base::Status> authenticate(std::string) override { co_return base::Error::denied("no"); }
};

// Fails both calls with an error. The per-use test opens a gateway with it in place, which shows
// that opening needs an approval channel to be present but does not wait for an answer from it.
class NoApprovals : public proxy::GatewayApprovals {
  public:
    asio::awaitable<proxy::ApprovalAnswer> request_approval(const proxy::GatewayApprovalRequest&) override {
        co_return base::Error::other("remote_unavailable");
    }
    asio::awaitable<proxy::ApprovalAnswer> wait_approval(const std::string&, std::chrono::milliseconds) override {
        co_return base::Error::other("remote_unavailable");
    }
};

// A session's grants holding a gateway over a shared vault; the gateway's listener runs on a
// runtime thread of its own.
class GatewayOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        // Clamping the session to another grant mode ends in this callback, which is how issued
        // tokens stop resolving.
        grants.revoke_gateway = [this] { proxy::revoke_gateway_tokens(*gateway); };
        grants.gateway = [this] { return gateway; };
        thread = std::thread([this] { io.run(); });
    }

    // The order matters: the wait for the listener is itself a coroutine on io, so the work guard
    // may go only after it finishes. Then run() can return and the join ends; a std::thread
    // destroyed while joinable would terminate the process.
    void TearDown() override {
        proxy::shutdown_gateway(*gateway);
        asio::co_spawn(io, proxy::wait_for_gateway_listener(*gateway), asio::use_future).get();
        work.reset();
        thread.join();
    }

    // An empty host list still writes an HTTP configuration, which is not the same as a credential
    // stored without one.
    void store(std::string_view name, std::vector<std::string> hosts, std::optional<std::string> template_id = {}) {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = name;
        write.value = "sk-secret-value";
        vault::HttpConfig http;
        http.allowed_hosts = std::move(hosts);
        write.http = http;
        write.template_id = std::move(template_id);
        ASSERT_TRUE(vault::set_credential(*shared, write).ok());
    }

    DispatchResult open(std::string_view params, SessionGrants* with = nullptr) {
        DispatchContext context{.grants = with ? with : &grants, .vault = *shared, .client = client, .agent = agent};
        const Json p = json(params);
        std::promise<DispatchResult> promise;
        // The closure has a name because the coroutine reaches its captures through it after this
        // statement has ended.
        auto task = [&]() -> asio::awaitable<void> {
            promise.set_value(co_await dispatch_request(context, DispatchOp::gatewayOpen, base::json::JsonBox(p)));
        };
        asio::co_spawn(io, task(), asio::detached);
        return promise.get_future().get();
    }

    vault::testing::TempDir tmp;
    std::shared_ptr<vault::Vault> shared = std::make_shared<vault::Vault>(vault::testing::make_unlocked_vault(tmp.path()));
    std::shared_ptr<proxy::Gateway> gateway = proxy::new_gateway(shared, nullptr, std::nullopt);
    SessionGrants grants = new_session_grants(std::nullopt);
    ipc::ClientContext client{.client = "mcp", .session = "s-1"};
    NobodyAsked agent;
    asio::io_context io;
    // Without this guard run() would return as soon as it found no pending work, and later
    // requests would never be served.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
};

TEST_F(GatewayOpen, AnswersTheTokenBaseAndHostsOfTheCredential) {
    // The duplicate and the wildcard are deliberate: base_urls gets one entry for api.example.com
    // and none for the pattern, while allowed_hosts returns the list as stored.
    store("key", {"api.example.com", "*.example.org", "api.example.com"});
    const DispatchResult first = open(R"({"type":" api ","name":"key","purpose":"one"})");
    ASSERT_TRUE(first.ok()) << first.error().message;
    const Json& answer = first->get();
    EXPECT_TRUE(keys_sorted(answer));
    const std::string base = "http://127.0.0.1:" + std::to_string(gateway->port());
    EXPECT_EQ(answer["base"], base);
    EXPECT_EQ(compact(answer["base_urls"]), R"({"api.example.com":")" + base + R"(/api.example.com"})");
    EXPECT_EQ(compact(answer["allowed_hosts"]), R"(["api.example.com","*.example.org","api.example.com"])");
    EXPECT_TRUE(answer["template"].is_null());
    EXPECT_EQ(answer["type"], "api");
    EXPECT_EQ(answer["name"], "key");
    const std::string token = answer["token"].get<std::string>();
    EXPECT_EQ(token.size(), 46u);

    // A different purpose still yields the same token.
    const DispatchResult again = open(R"({"type":"api","name":"key","purpose":"two"})");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get()["token"], token);

    // A change of the grant mode forgets the token; the next open mints another.
    Settings settings = default_settings();
    settings.grant_mode = GrantMode::per_session;
    clamp_session_grant_mode(grants, settings);
    EXPECT_FALSE(proxy::resolve_gateway_token(*gateway, token));
    const DispatchResult after = open(R"({"type":"api","name":"key"})");
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after->get()["token"], token);
    // Only the token changes; the listener keeps its port.
    EXPECT_EQ(after->get()["base"], base);
}

TEST_F(GatewayOpen, RefusalsInTheirOrder) {
    store("bare", {});
    {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = "noproxy";
        write.value = "v";
        ASSERT_TRUE(vault::set_credential(*shared, write).ok());
    }
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"noproxy"})")),
              "\"api/noproxy\" has no proxy configuration; set the allowed hosts with credential_configure_http first");
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"missing"})")), "Credential \"api/missing\" not found");

    Settings per_use = default_settings();
    per_use.grant_mode = GrantMode::per_use;
    clamp_session_grant_mode(grants, per_use);
    const std::string refusal = "Reusable gateways are unavailable in per-use mode; use credential_http_request";
    // The mode is checked before the credential is looked up, so a missing one gets this refusal
    // too.
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"missing"})")), refusal);
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"bare"})")), refusal);
    // An approval context lifts the per-use refusal, with the mode unchanged.
    gateway->with_approval_context(proxy::GatewayApprovalContext{nullptr, std::make_shared<NoApprovals>()});
    EXPECT_TRUE(open(R"({"type":"api","name":"bare"})").ok());

    proxy::shutdown_gateway(*gateway);
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"bare"})")), "Failed to start the gateway: gateway is closed");

    // These grants have no gateway callback, and that is reported ahead of the closed gateway.
    SessionGrants without = new_session_grants(std::nullopt);
    EXPECT_EQ(error_of(open(R"({"type":"api","name":"bare"})", &without)),
              "The gateway is not available in this session");
}

}  // namespace
}  // namespace ct::core
