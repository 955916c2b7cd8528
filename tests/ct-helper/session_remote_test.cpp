// What a local session does with the remote runtime installed: its registration after the
// ready reply and the session-proxy operations.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-remote/approvals/road.hpp"
#include "ct-helper/session_proxy.hpp"
#include "ct-helper/session_registration.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-remote/approvals/continuation.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "ct-vault/vault_handle.hpp"
#include "support/in_memory_remote.hpp"
#include "support/staged_root.hpp"
#include "support/json_text.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::base::json::JsonBox;

using ct::test::error_code;

struct LookupCall {
    std::string session;
    std::uint32_t uid = 0;
    std::uint32_t agent_pid = 0;
    std::uint64_t ttl = 0;
    std::optional<std::uint32_t> context_ppid;
};

class RecordingRegistry final : public remote::LiveSessionRegistry {
  public:
    std::vector<LookupCall> calls;
    std::shared_ptr<remote::SessionHandle> handle;  // the last one registered
    std::optional<std::string> refusal;
    ct::base::Status register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                          std::uint64_t ttl, std::shared_ptr<remote::SessionHandle> object) override {
        calls.push_back(LookupCall{std::string(session), uid, agent_pid, ttl, object->context.ppid});
        handle = object;
        if (refusal)
            return ct::base::Error::with_code(*refusal, *refusal);
        return {};
    }
    ct::base::Result<remote::FoundSession> find_live_session(std::string_view) override {
        return ct::base::Error::with_code("session_expired", "session_expired");
    }
};

class FakeAuthority final : public remote::ProxyAuthority {
  public:
    std::string certificate_pem() const override { return "-----BEGIN CERTIFICATE-----\nCA\n"; }
    ct::base::Result<std::string> sign_proxy_leaf(std::string_view host, std::string_view) override {
        return "leaf for " + std::string(host);
    }
};

class WaitingEngine final : public remote::ApprovalEngine {
  public:
    ct::base::Result<ct::records::ToolResult> answer = ct::base::Error::other("lost");
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> waits;
    asio::awaitable<ct::base::Result<remote::OperationRequest>> continue_frontend_operation(std::string_view, const Json&,
                                                                           const ipc::ClientContext&,
                                                                           const remote::RemoteCallerInfo&,
                                                                           remote::RemoteRuntime&, bool) override {
        co_return ct::base::Error::other("unused");
    }
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
        remote::OperationRequest, std::shared_ptr<remote::RemoteRuntime>, std::uint64_t) override {
        co_return ct::base::Error::other("unused");
    }
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(std::shared_ptr<remote::RemoteRuntime>,
                                                                              std::string id, std::uint64_t in_call_ms,
                                                                              std::uint64_t budget_s,
                                                                              remote::RequesterKey) override {
        waits.emplace_back(std::move(id), in_call_ms, budget_s);
        co_return answer;
    }
};

using Installed = ct::test::RemoteInstalled;

remote::RemoteCallerInfo session_remote_caller_of(remote::RemoteCaller kind) {
    return remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 4242, kind};
}

struct RegistrationFixture {
    ct::test::TempDir dir{"ct-registration"};
    std::shared_ptr<vault::Vault> vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(dir.path()));
    std::shared_ptr<ClientContextCell> cell = std::make_shared<ClientContextCell>();
    std::shared_ptr<proxy::Gateway> gateway = proxy::new_gateway(vault, [](Json) {}, std::nullopt);
    std::vector<std::string> notices;

    RegistrationInputs inputs(remote::RemoteCaller kind) {
        cell->context.session = "s-1";
        cell->context.ppid = 1;
        RegistrationInputs in{cell, vault, nullptr, session_remote_caller_of(kind), gateway, std::nullopt,
                              [this](std::string label) { notices.push_back(std::move(label)); }};
        return in;
    }
};

TEST(SessionRegistration, RegistersTheAgentAndReplacesTheGateway) {
    RegistrationFixture f;
    EXPECT_FALSE(
        ct::test::run_task(register_remote_session(f.inputs(remote::RemoteCaller::cli))).value());  // no runtime yet

    auto test = ct::test::make_test_runtime(1'800'000'000);
    auto registry = std::make_shared<RecordingRegistry>();
    Installed installed({test.runtime, nullptr, registry, nullptr});
    auto registered = ct::test::run_task(register_remote_session(f.inputs(remote::RemoteCaller::cli)));
    ASSERT_TRUE(registered) << error_code(registered.error());
    ASSERT_TRUE(registered->has_value());
    EXPECT_EQ(f.cell->context.ppid, 4242u);
    ASSERT_EQ(registry->calls.size(), 1u);
    EXPECT_EQ(registry->calls[0].session, "s-1");
    EXPECT_EQ(registry->calls[0].agent_pid, 4242u);
    EXPECT_EQ(registry->calls[0].ttl, 900u);
    EXPECT_EQ(registry->calls[0].context_ppid, 4242u);

    const Registration& r = **registered;
    EXPECT_EQ(r.live->session_id(), "s-1");
    EXPECT_TRUE(f.gateway->closed());
    ASSERT_TRUE(r.gateway);
    EXPECT_NE(r.gateway, f.gateway);
    EXPECT_FALSE(r.gateway->closed());
    const auto context = r.gateway->approval_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->approvals, r.live);
    EXPECT_EQ(context->in_call_budget, std::chrono::seconds(600));
    ASSERT_TRUE(context->notifier);
    context->notifier("github/main", "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    EXPECT_EQ(f.notices, std::vector<std::string>{"github/main"});
    EXPECT_TRUE(f.cell->lock.try_lock());  // the context cell was released
    f.cell->lock.unlock();

    RegistrationFixture mcp;
    auto other = ct::test::run_task(register_remote_session(mcp.inputs(remote::RemoteCaller::mcp)));
    ASSERT_TRUE(other && other->has_value());
    EXPECT_FALSE((*other)->gateway->approval_context()->notifier);
}

TEST(SessionRegistration, ARefusalIsTheEnginesTextAndKeepsTheGateway) {
    RegistrationFixture f;
    auto test = ct::test::make_test_runtime(1'800'000'000);
    auto registry = std::make_shared<RecordingRegistry>();
    registry->refusal = "session_unavailable";
    Installed installed({test.runtime, nullptr, registry, nullptr});
    auto refused = ct::test::run_task(register_remote_session(f.inputs(remote::RemoteCaller::hook)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "session_unavailable");
    EXPECT_FALSE(f.gateway->closed());
    EXPECT_TRUE(f.cell->lock.try_lock());
    f.cell->lock.unlock();
}

// The owner's agent as the session's confirmation meets it: its answer, and whether the
// session's permit was held while it was asked.
class PermitWatchingOwner final : public core::OwnerAgent {
  public:
    explicit PermitWatchingOwner(std::shared_ptr<async::AsyncLock> permit) : permit_(std::move(permit)) {}
    ct::base::Status answer;
    std::vector<std::string> reasons;
    std::vector<bool> held;
    asio::awaitable<ct::base::Status> authenticate(std::string reason) override {
        reasons.push_back(std::move(reason));
        const bool free = permit_->try_lock();
        if (free)
            permit_->unlock();
        held.push_back(!free);
        co_return answer;
    }
    asio::awaitable<ct::base::Result<bool>> confirm(std::string, std::string) override { co_return false; }

  private:
    std::shared_ptr<async::AsyncLock> permit_;
};

// The registered handle runs an approved operation through the session's dispatcher over a
// handle bound to the credential, with the session's context, and asks the owner through the
// session's agent link, both under the session's permit; a session that lends no permit offers
// neither.
TEST(SessionRegistration, TheHandleRunsAndConfirmsUnderTheSessionsPermit) {
    ct::test::TempDir dir{"ct-registration-run"};
    auto vault = std::make_shared<vault::Vault>(vault::testing::make_unlocked_vault(dir.path()));
    vault::CredentialWrite write;
    write.type = "api";
    write.name = "key";
    write.value = "sk-live-Zq8Lm3Xw";
    ASSERT_TRUE(vault::set_credential(*vault, write).ok());
    auto cell = std::make_shared<ClientContextCell>();
    cell->context.session = "s-1";
    cell->context.client = "codex";
    auto permit = std::make_shared<async::AsyncLock>();
    auto owner = std::make_shared<PermitWatchingOwner>(permit);
    struct Dispatched {
        std::optional<std::string> session;
        std::optional<std::uint32_t> ppid;
        std::size_t op = 0;
        std::string params;
        bool held = false;
    };
    std::vector<Dispatched> dispatched;
    const SessionDispatch dispatch = [&](const ipc::ClientContext& client, const vault::Vault& bound, std::size_t op,
                                         JsonBox params) -> asio::awaitable<ct::base::Result<JsonBox>> {
        const bool free = permit->try_lock();
        if (free)
            permit->unlock();
        dispatched.push_back(Dispatched{client.session, client.ppid, op,
                                        ct::base::json::to_std(ct::base::json::write_compact(*params)), !free});
        Json result = Json::object();
        result["same_folder"] = bound.dir == vault->dir;
        co_return JsonBox(std::move(result));
    };

    auto test = ct::test::make_test_runtime(1'800'000'000);
    auto registry = std::make_shared<RecordingRegistry>();
    Installed installed({test.runtime, nullptr, registry, nullptr});
    RegistrationInputs lent{cell,    vault,        nullptr, session_remote_caller_of(remote::RemoteCaller::mcp),
                            nullptr, std::nullopt, nullptr};
    lent.permit = permit;
    lent.dispatch = dispatch;
    lent.owner = owner;
    auto registered = ct::test::run_task(register_remote_session(lent));
    ASSERT_TRUE(registered && registered->has_value());
    ASSERT_TRUE(registry->handle);
    const auto handle = registry->handle;
    ASSERT_TRUE(handle->run);
    ASSERT_TRUE(handle->confirm);

    const Json params = Json::parse(R"({"type":"api","name":"key","purpose":"deploy the site"})");
    const auto binding = remote::compute_credential_binding(*vault, "get", params);
    ASSERT_TRUE(binding) << binding.error().message;
    auto ran = ct::test::run_task(handle->run("get", JsonBox(params), *binding));
    ASSERT_TRUE(ran) << error_code(ran.error());
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(**ran)), R"({"same_folder":true})");
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].session, "s-1");
    EXPECT_EQ(dispatched[0].ppid, 4242u) << "the context as registered";
    EXPECT_EQ(dispatched[0].op, static_cast<std::size_t>(core::DispatchOp::get));
    EXPECT_TRUE(dispatched[0].held);
    EXPECT_TRUE(permit->try_lock()) << "given back after the run";
    permit->unlock();

    // Another binding is refused before the dispatcher is reached.
    auto refused = ct::test::run_task(handle->run("get", JsonBox(params), *binding + " "));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "credential_operation_failed");
    EXPECT_EQ(dispatched.size(), 1u);

    EXPECT_TRUE(ct::test::run_task(handle->confirm("Approve Corsanth operation\n{}")).ok());
    owner->answer = ct::base::Error::other("denied by the owner");
    const auto denied = ct::test::run_task(handle->confirm("again"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message, "denied by the owner");
    EXPECT_EQ(owner->reasons, (std::vector<std::string>{"Approve Corsanth operation\n{}", "again"}));
    EXPECT_EQ(owner->held, (std::vector<bool>{true, true}));
    EXPECT_TRUE(permit->try_lock());
    permit->unlock();

    RegistrationInputs bare{cell,    vault,        nullptr, session_remote_caller_of(remote::RemoteCaller::mcp),
                            nullptr, std::nullopt, nullptr};
    bare.dispatch = dispatch;
    bare.owner = owner;
    cell->context.session = "s-2";
    ASSERT_TRUE(ct::test::run_task(register_remote_session(bare)));
    EXPECT_FALSE(registry->handle->run);
    EXPECT_FALSE(registry->handle->confirm);
}

std::string proxy_code(std::string_view op, const char* params, const SessionProxyInputs& in) {
    auto result = ct::test::run_task(run_session_proxy_operation(op, Json::parse(params), in));
    if (!result)
        return error_code(result.error());
    return ct::base::json::to_std(ct::base::json::write_compact(**result));
}

TEST(SessionRoads, CredentialUsesTakeTheApprovalRoadOnlyWithTheRuntimeAndAKnownCaller) {
    remote::reset_remote_for_tests();
    EXPECT_TRUE(remote::is_approval_routed_operation("get"));
    EXPECT_FALSE(remote::is_approval_routed_operation("list"));
    EXPECT_FALSE(
        remote::approval_road_open(session_remote_caller_of(remote::RemoteCaller::mcp)));  // this build: the dispatcher's road
    auto test = ct::test::make_test_runtime(1'800'000'000);
    {
        Installed runtime_only({test.runtime, nullptr, nullptr, nullptr});
        EXPECT_FALSE(remote::approval_road_open(session_remote_caller_of(remote::RemoteCaller::mcp)));
    }
    Installed installed({test.runtime, std::make_shared<WaitingEngine>(), nullptr, nullptr});
    EXPECT_TRUE(remote::approval_road_open(session_remote_caller_of(remote::RemoteCaller::mcp)));
    EXPECT_FALSE(remote::approval_road_open(std::nullopt));
}

TEST(SessionProxy, CallerAndAuthorityComeFirstThenEachOperationsChecks) {
    SessionProxyInputs cli{session_remote_caller_of(remote::RemoteCaller::cli), {}};
    SessionProxyInputs mcp{session_remote_caller_of(remote::RemoteCaller::mcp), {}};
    remote::reset_remote_for_tests();
    for (const char* op : {"proxyCertificate", "proxySignLeaf", "proxyWait"}) {
        EXPECT_EQ(proxy_code(op, "{}", mcp), "forbidden");
        EXPECT_EQ(proxy_code(op, "{}", SessionProxyInputs{std::nullopt, {}}), "forbidden");
        EXPECT_EQ(proxy_code(op, R"({"approval_id":"ap-1"})", cli), "remote_unavailable");
    }

    {
        Installed installed({nullptr, nullptr, nullptr, std::make_shared<FakeAuthority>()});
        EXPECT_EQ(proxy_code("proxyCertificate", "{}", mcp), "forbidden");
        EXPECT_EQ(proxy_code("proxyCertificate", "{}", cli), R"({"certificate":"-----BEGIN CERTIFICATE-----\nCA\n"})");
        const char* leaf = R"({"type":"github","name":"main","host":"api.github.com","csr":"PEM"})";
        EXPECT_EQ(proxy_code("proxySignLeaf", R"({"type":"github","name":"main","host":"api.github.com","csr":1})", cli),
                  "invalid_proxy_request");
        EXPECT_EQ(proxy_code("proxySignLeaf", leaf, cli), "gateway_unavailable");
        RegistrationFixture f;
        SessionProxyInputs with_gateway{session_remote_caller_of(remote::RemoteCaller::cli), [&] { return f.gateway; }};
        EXPECT_EQ(proxy_code("proxySignLeaf", leaf, with_gateway), "unbound_proxy_host");
        EXPECT_EQ(proxy_code("proxyWait", R"({"approval_id":7})", cli), "invalid_approval_id");
        EXPECT_EQ(proxy_code("proxyWait", R"({"approval_id":"ap-1"})", cli), "remote_unavailable");
    }

    auto test = ct::test::make_test_runtime(1'800'000'000);
    auto engine = std::make_shared<WaitingEngine>();
    Installed installed({test.runtime, engine, nullptr, std::make_shared<FakeAuthority>()});
    EXPECT_EQ(proxy_code("proxyWait", R"({"approval_id":"ap-1"})", cli), "approval_wait_failed");
    ct::records::ToolResult pending;
    pending.status = ct::records::ToolStatus::approval_pending;
    pending.approval_id = "ap-1";
    engine->answer = pending;
    EXPECT_EQ(proxy_code("proxyWait", R"({"approval_id":"ap-1"})", cli),
              R"({"approval_id":"ap-1","status":"approval_pending"})");
    // An extra member that repeats a named one gives it its value.
    pending.extra.emplace_back("status", JsonBox(Json("ok")));
    engine->answer = pending;
    EXPECT_EQ(proxy_code("proxyWait", R"({"approval_id":"ap-1"})", cli), R"({"approval_id":"ap-1","status":"ok"})");
    ASSERT_EQ(engine->waits.size(), 3u);
    EXPECT_EQ(engine->waits[0], std::make_tuple(std::string("ap-1"), std::uint64_t{60000}, std::uint64_t{70}));
}

}  // namespace
}  // namespace ct::helper
