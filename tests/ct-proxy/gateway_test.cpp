/*
 * Exercises the gateway from minting a token to answering a client: tokens, host bindings, audit
 * records, the approval context, error replies and TLS sessions towards the upstream. Tests with
 * traffic build a GatewayKit, open a gateway on its runtime for a token and a base URL, and send
 * curl through that URL, with the upstream host as the first part of the path. Others call the
 * gateway's functions directly, and host_bound gives the host check a runtime of its own. Shutdown
 * comes late in a test, because a closed gateway opens nothing more. Messages are compared in
 * English, which the kit's constructor selects.
 */
#include "ct-proxy/gateway.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-proxy/gateway_handler.hpp"
#include "ct-vault/vault_handle.hpp"
#include "gateway_kit.hpp"
#include "support/scripted_gateway_approvals.hpp"

namespace ct::proxy {
namespace {

using base::json::Json;
using proxy_test::GatewayKit;

// is_gateway_host_bound run to its end on a runtime of its own.
bool host_bound(const Gateway& gateway, const std::string& type, const std::string& name, const std::string& host) {
    // This context has no work guard, so run() returns as soon as the check has finished. It also
    // works for a gateway whose kit is absent or already shut down. A check that ends without a
    // result reads as false.
    boost::asio::io_context io;
    std::optional<bool> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await is_gateway_host_bound(gateway, type, name, host); },
        boost::asio::detached);
    io.run();
    return out.value_or(false);
}

TEST(Gateway, NewManagerHooksAuditAndIdempotentShutdown) {
    // The data folder does not exist, so this test covers only what the gateway does without
    // reading a credential.
    auto vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths("/nonexistent-data"));
    std::vector<Json> audited;
    const std::vector<std::uint8_t> sid{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xfe, 0xff, 0, 0};
    auto gateway = new_gateway(vault, [&](Json record) { audited.push_back(std::move(record)); }, sid);

    EXPECT_FALSE(gateway->closed());
    EXPECT_EQ(gateway->owner_sid(), sid);
    EXPECT_EQ(gateway->vault(), vault);
    EXPECT_FALSE(gateway->approval_context());
    EXPECT_FALSE(gateway->has_approvals());

    Json record = Json::object();
    record["op"] = "gateway";
    gateway->audit(record);
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0], record);

    // A new context replaces the old one, which is released at once; a context without a
    // service binds nothing to approval.
    std::vector<std::string> first_labels, second_labels;
    // Moving the pointer into the notifier leaves the context as its only owner. The weak pointer
    // can then expire only if replacing the context destroys the old notifier, rather than keeping
    // it beside the new one.
    auto first_owner = std::make_shared<int>(1);
    std::weak_ptr<int> first_alive = first_owner;
    gateway->with_approval_context(GatewayApprovalContext{
        [&, keep = std::move(first_owner)](std::string label, std::string) { first_labels.push_back(label); }, nullptr});
    EXPECT_FALSE(gateway->has_approvals());
    gateway->approval_context()->notifier("one", "");
    // This context carries a service, and that, not the notifier, makes has_approvals true.
    gateway->with_approval_context(GatewayApprovalContext{
        [&](std::string label, std::string id) { second_labels.push_back(label + " " + id); },
        std::make_shared<test::ScriptedGatewayApprovals>(), std::chrono::seconds(7)});
    EXPECT_TRUE(first_alive.expired());
    EXPECT_TRUE(gateway->has_approvals());
    EXPECT_EQ(gateway->approval_context()->in_call_budget, std::chrono::seconds(7));
    gateway->approval_context()->notifier("two", "id");
    // Each notifier was called once while its context was in place, so a call that reached the
    // replaced one would show here as an extra label.
    EXPECT_EQ(first_labels, std::vector<std::string>{"one"});
    EXPECT_EQ(second_labels, std::vector<std::string>{"two id"});
    gateway->with_approval_context(std::nullopt);
    EXPECT_FALSE(gateway->has_approvals());

    EXPECT_FALSE(host_bound(*gateway, "openai", "work", "api.openai.com"));
    // The second call must change nothing, since a test and the kit's destructor can both shut
    // down the same gateway.
    shutdown_gateway(*gateway);
    shutdown_gateway(*gateway);
    EXPECT_TRUE(gateway->closed());
    EXPECT_FALSE(host_bound(*gateway, "openai", "work", "api.openai.com"));

    // A gateway made without audit hook or owner SID drops its records.
    auto bare = new_gateway(vault, nullptr, std::nullopt);
    bare->audit(record);
    EXPECT_FALSE(bare->owner_sid().has_value());
}

// The length is the 3 characters of the ct_ prefix plus 43 more, each a letter, a digit, a hyphen
// or an underscore, so a token can stand in a header without escaping.
bool token_shaped(const std::string& token) {
    if (token.size() != 46 || !token.starts_with("ct_"))
        return false;
    for (char c : token.substr(3))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// The delimiter x is needed because the message contains a closing parenthesis followed by a
// quote, which would end a plain raw string there.
constexpr std::string_view kTokenMessage =
    R"x({"error":{"message":"Missing or invalid gateway token (send the Corsanth gateway token as the API key)","type":"corsanth_gateway_error"}})x";

TEST(GatewayManager, TokensPerCredentialOneBaseRevocationAndShutdown) {
    GatewayKit kit;
    kit.store("other", GatewayKit::http_config());
    const auto [token, base] = kit.open("key", "first");
    EXPECT_TRUE(token_shaped(token)) << token;
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(kit.gateway->port()));
    // Opening a credential again returns the token it already has. The new purpose is accepted but
    // not taken over, as the audit record below shows.
    EXPECT_EQ(kit.open("key", "second"), std::pair(token, base));
    const auto [other, other_base] = kit.open("other");
    EXPECT_NE(other, token);
    // Credentials share one listener, so the token alone tells the gateway which credential a
    // request is for.
    EXPECT_EQ(other_base, base);
    EXPECT_TRUE(host_bound(*kit.gateway, "api", "key", "api.echo.test"));
    EXPECT_FALSE(host_bound(*kit.gateway, "api", "key", "other.test"));
    // The three checks separate the conditions: an allowed host, a host outside allowed_hosts, and
    // a credential that was never stored.
    EXPECT_FALSE(host_bound(*kit.gateway, "api", "none", "api.echo.test"));

    // The purpose of the first open stays.
    kit.stub.route("/x", test::StubAnswer{200, {}, "fine"});
    // The path carries the upstream host: base//api.echo.test/x is forwarded to /x on
    // api.echo.test.
    const auto served = kit.curl({"-H", "Authorization: Bearer " + token, base + "//api.echo.test/x"});
    EXPECT_EQ(served.status, 200u);
    // Waits for the record before back() is called, which on an empty vector would be undefined.
    ASSERT_FALSE(kit.audits_once(1).empty());
    EXPECT_EQ(kit.audits().back()["purpose"], "first");

    // Revoking drops the tokens but leaves the listener running, so the old token gets a 401 from
    // the same port, and the next open returns a new token with the same base.
    revoke_gateway_tokens(*kit.gateway);
    const auto refused = kit.curl({"-H", "Authorization: Bearer " + token, base + "//api.echo.test/x"});
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, kTokenMessage);
    const auto [fresh, fresh_base] = kit.open("key");
    EXPECT_NE(fresh, token);
    EXPECT_EQ(fresh_base, base);

    shutdown_gateway(*kit.gateway);
    // The credential is still in the vault and still allows this host, so false here comes from
    // the shutdown.
    EXPECT_FALSE(host_bound(*kit.gateway, "api", "key", "api.echo.test"));
    // The arguments are held by value in the closure, which lasts until run returns, so they
    // outlive the coroutine that uses them.
    auto closed = kit.run([g = kit.gateway, type = std::string("api"), name = std::string("key"),
                           purpose = std::optional<std::string>()]() { return open_gateway(g, type, name, purpose); });
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "gateway is closed");
}

// The host check reads the vault, which decrypts all of it: the read goes through the
// gateway's blocking step, and a caller let go before it began is refused.
TEST(GatewayManager, TheHostCheckReadsTheVaultThroughTheBlockingStep) {
    GatewayKit kit;
    std::atomic<int> steps{0};
    std::atomic<bool> refuse{false};
    GatewaySettings settings = kit.settings;
    // Stands in for the step that runs blocking work. It counts each call, runs the job in place
    // and reports true, or reports false without running the job once refuse is set. It refers to
    // this test's locals, so the gateway must be finished before they go.
    settings.blocking = [&](const std::function<void()>& job, async::LaneWork kind) -> boost::asio::awaitable<bool> {
        ++steps;
        EXPECT_EQ(kind, async::LaneWork::read);
        if (refuse)
            co_return false;
        job();
        co_return true;
    };
    auto gateway = new_gateway(kit.vault, nullptr, std::nullopt, settings);
    auto opened = kit.run([g = gateway, type = std::string("api"), name = std::string("key"),
                           purpose = std::optional<std::string>()]() { return open_gateway(g, type, name, purpose); });
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // Opening may take steps of its own, so the checks below count from here.
    const int before = steps;
    EXPECT_TRUE(host_bound(*gateway, "api", "key", "api.echo.test"));
    EXPECT_EQ(steps - before, 1);
    refuse = true;
    EXPECT_FALSE(host_bound(*gateway, "api", "key", "api.echo.test"));
    // The counter goes up before the refusal, so a refused check still adds one: 1 after the first
    // check and 2 after this one.
    EXPECT_EQ(steps - before, 2);
    shutdown_gateway(*gateway);
    // The kit's destructor ends only the kit's own gateway. This one's listener has to be awaited
    // here, while the kit's threads still run and the blocking step's locals still exist. The bool
    // is there only because run needs a value.
    kit.run([g = gateway]() -> boost::asio::awaitable<bool> {
        co_await wait_for_gateway_listener(*g);
        co_return true;
    });
}

TEST(GatewayManager, AFailingRandomSourceMintsNothing) {
    GatewayKit kit;
    // Replaces the source of random bytes with one that fails. The caller sees a fixed message,
    // not the text of this error.
    kit.gateway->random_source = [](std::span<std::uint8_t>) { return base::Status(base::Error::other("no entropy")); };
    auto failed = kit.run([g = kit.gateway, type = std::string("api"), name = std::string("key"),
                           purpose = std::optional<std::string>()]() { return open_gateway(g, type, name, purpose); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "OS RNG must be available to mint a gateway token");
    // The vault holds the credential with this host allowed, so false shows that the binding also
    // needs a minted token and that the failed open left nothing behind.
    EXPECT_FALSE(host_bound(*kit.gateway, "api", "key", "api.echo.test"));
    // An empty source means the default one again, and the next open succeeds.
    kit.gateway->random_source = nullptr;
    EXPECT_TRUE(token_shaped(kit.open().first));
}

TEST(GatewayManager, ExtractGatewayToken) {
    const std::string t = "ct_" + std::string(43, 'A');
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        H headers;
        std::optional<std::string> expected;
    };
    // Bearer and bearer with a single space are accepted, BEARER or two spaces are not, and a bare
    // token may have spaces around it. When authorization yields no token, x-api-key, api-key and
    // x-goog-api-key are tried in that order, whatever their order in the request. Short tokens
    // such as ct_x pass, so the length is not checked here, while one with a byte outside ASCII is
    // skipped.
    const std::vector<Case> cases = {
        {{{"authorization", "Bearer " + t}}, t},
        {{{"authorization", "bearer " + t}}, t},
        {{{"authorization", "BEARER " + t}}, std::nullopt},
        {{{"authorization", "Bearer  " + t}}, std::nullopt},
        {{{"authorization", "Basic dXNlcjpwYXNz"}, {"x-api-key", t}}, t},
        {{{"authorization", "Bearer ct_\xc3\xa9"}, {"x-api-key", t}}, t},
        {{{"authorization", "  " + t + "  "}}, t},
        {{{"x-goog-api-key", t}}, t},
        {{{"api-key", t}}, t},
        {{{"x-api-key", "Bearer " + t}}, t},
        {{{"x-goog-api-key", "ct_goog"}, {"api-key", "ct_api"}, {"x-api-key", "ct_x"}}, "ct_x"},
        {{{"x-goog-api-key", "ct_goog"}, {"api-key", "ct_api"}}, "ct_api"},
        {{{"authorization", "Bearer sk-other"}}, std::nullopt},
        {{}, std::nullopt},
        // Only the first value of a header counts.
        {{{"authorization", "Basic x"}, {"authorization", "Bearer " + t}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(extract_gateway_token(cases[i].headers), cases[i].expected) << "case " << i;
}

TEST(GatewayManager, ErrorReplyBodies) {
    i18n::set_language("en");
    // The text is made in the language set at the time of the call, so the same call gives the
    // Chinese message further down.
    const GatewayError revoked = revoked_error();
    EXPECT_EQ(revoked.code, "revoked");
    EXPECT_EQ(revoked.status, 401);
    const GatewayReply reply = gateway_error_reply(revoked.status, revoked.message);
    EXPECT_EQ(reply.body, R"({"error":{"message":"The gateway token has been revoked","type":"corsanth_gateway_error"}})");
    EXPECT_EQ(reply.headers,
              (GatewayHeaders{{"content-type", "application/json; charset=utf-8"}}));
    i18n::set_language("zh");
    EXPECT_EQ(revoked_error().message, "网关令牌已撤销");
    // The setting outlives the test, so it is put back for those that follow.
    i18n::set_language("en");
}

// Every request opens an upstream connection of its own. A credential's later request resumes
// the TLS session of its earlier one; another credential's request to the same host never
// resumes it.
TEST(GatewayUpstream, EachRequestConnectsAfreshAndResumesOnlyItsOwnCredentialsSessions) {
    GatewayKit kit;
    kit.store("other", GatewayKit::http_config(), "sk-live-Other4Kq");
    kit.stub.route("/x", test::StubAnswer{200, {}, "fine"});
    const auto [token, base] = kit.open("key");
    const auto [other, other_base] = kit.open("other");
    // Each call starts a new curl process, so no connection on the client's side is reused and the
    // stub's counters show the gateway's own behaviour.
    const auto send = [&](const std::string& bearer) {
        return kit.curl({"-H", "Authorization: Bearer " + bearer, base + "//api.echo.test/x"}).status;
    };
    struct Step {
        const std::string& bearer;
        std::size_t resumed;  // resumed handshakes after the step
        std::string_view why;
    };
    // The expected count is a running total over both credentials. It goes 0, 1, 1, 2, 3: the
    // third step leaves it at 1 because the other credential makes a full handshake, and the last
    // step raises it although the other credential used the host in between.
    const Step steps[] = {
        {token, 0, "the first request has nothing to resume"},
        {token, 1, "the credential's second request resumes its own session"},
        {other, 1, "another credential's request starts a session of its own"},
        {other, 2, "which that credential's next request resumes"},
        {token, 3, "and the first credential's session is still its own"},
    };
    std::size_t sent = 0;
    for (const Step& step : steps) {
        // Stops at the first failed request, because the counters compared after it would no
        // longer match the number sent.
        ASSERT_EQ(send(step.bearer), 200u) << step.why;
        ++sent;
        // Connections and handshakes both equal the requests sent, so resuming a session saves key
        // exchange work but never stands for a connection that was kept open.
        EXPECT_EQ(kit.stub.connections(), sent) << step.why;
        EXPECT_EQ(kit.stub.handshakes(), sent) << step.why;
        EXPECT_EQ(kit.stub.resumed_handshakes(), step.resumed) << step.why;
    }
    // The stub may notice the close a moment after curl has its reply, so the count is polled and
    // not read once.
    EXPECT_TRUE(test::eventually([&] { return kit.stub.closed_connections() == sent; }))
        << "no upstream connection is kept for a later request";
}

}  // namespace
}  // namespace ct::proxy
