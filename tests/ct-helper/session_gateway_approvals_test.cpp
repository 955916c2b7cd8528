// The approval context that a session's registration gives its gateway: with a runtime but no
// engine installed, a registered session's approval-bound requests fail closed.
#include <sys/wait.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-helper/session_registration.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/in_memory_remote.hpp"
#include "support/process.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;

// Registers a session twice, first without and then with a remote runtime, and sends a real HTTP
// request through the gateway that the second registration returns. The registry here accepts
// every session, so registration succeeds and the approval step is what ends the request. The
// gateway is opened on a background io_context while the test thread waits for a curl child
// process. The expected answer is status 502 with the error message remote_unavailable.
class AcceptingRegistry final : public remote::LiveSessionRegistry {
  public:
    ct::base::Status register_live_session(std::string_view, std::uint32_t, std::uint32_t, std::uint64_t,
                                          std::shared_ptr<remote::SessionHandle>) override {
        return {};
    }
    ct::base::Result<remote::FoundSession> find_live_session(std::string_view) override {
        return ct::base::Error::with_code("session_expired", "session_expired");
    }
};

// Serves the gateway on a thread of its own, because the test thread blocks while curl runs. The
// member order matters: the thread starts in its initializer and uses the context, and the work
// guard must exist by then or run() could return before the first coroutine is spawned.
struct GatewayTestRuntime {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~GatewayTestRuntime() {
        work.reset();
        // Makes run() return even if handlers are still pending. Without it the join could wait
        // for ever, and without the join the destruction of a running std::thread ends the
        // process.
        io.stop();
        thread.join();
    }
};

TEST(SessionGatewayApprovals, ARegisteredSessionsGatewayFailsClosed) {
    i18n::set_language("en");
    vault::testing::TempDir tmp;
    auto vault = std::make_shared<vault::Vault>(vault::testing::make_unlocked_vault(tmp.path()));
    vault::CredentialWrite write;
    write.type = "api";
    write.name = "key";
    write.value = "sk-live-Zq8Lm3Xw";
    // The allowed host is the one in curl's URL, so the request is not turned away for its
    // destination.
    write.http.emplace().allowed_hosts = {"api.example.com"};
    ASSERT_TRUE(vault::set_credential(*vault, write).ok());

    auto cell = std::make_shared<ClientContextCell>();
    cell->context.session = "s-1";
    // Both registrations differ only in the runtime installed around them; the cell, the vault and
    // the caller are the same.
    const auto inputs = [&](std::shared_ptr<proxy::Gateway> gateway) {
        return RegistrationInputs{
            cell,    vault,
            nullptr, remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 4242, remote::RemoteCaller::mcp},
            gateway, std::nullopt,
            nullptr};
    };

    // Not registered (no remote runtime): the session keeps its gateway, without a context.
    auto first = proxy::new_gateway(vault, nullptr, std::nullopt);
    // Not being registered is a success with an empty value, not an error, which is why the result
    // and its content are checked separately.
    auto unregistered = ct::test::run_task(register_remote_session(inputs(first)));
    ASSERT_TRUE(unregistered);
    EXPECT_FALSE(unregistered->has_value());
    EXPECT_FALSE(first->closed());
    EXPECT_FALSE(first->approval_context());

    auto test = ct::test::make_test_runtime(1'800'000'000);
    ct::test::RemoteInstalled installed({test.runtime, nullptr, std::make_shared<AcceptingRegistry>(), nullptr});
    auto registered = ct::test::run_task(register_remote_session(inputs(first)));
    ASSERT_TRUE(registered && registered->has_value());
    // From here on the gateway from the registration is used, not the one passed in.
    const auto gateway = (*registered)->gateway;
    const auto context = gateway->approval_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->approvals, (*registered)->live);
    EXPECT_EQ(context->in_call_budget, std::chrono::seconds(600));
    EXPECT_FALSE(context->notifier) << "an MCP caller is not sent notices";

    GatewayTestRuntime runtime;
    // Carries the result from the io thread to the test thread, which blocks on the future until
    // the gateway is open.
    std::promise<ct::base::Result<std::pair<std::string, std::string>>> opened;
    asio::co_spawn(
        runtime.io,
        [&]() -> asio::awaitable<void> {
            // Locals of the coroutine, so they stay valid while open_gateway is suspended.
            const std::string type = "api", name = "key";
            const std::optional<std::string> purpose;
            opened.set_value(co_await proxy::open_gateway(gateway, type, name, purpose));
        },
        asio::detached);
    auto gateway_url = opened.get_future().get();
    ASSERT_TRUE(gateway_url.ok()) << gateway_url.error().message;
    const auto& [token, base] = *gateway_url;
    // curl stops by itself after 20 seconds, before the 25 seconds allowed for the process. The -w
    // format puts a newline and the status code after the body.
    test::ChildProcess curl({"/usr/bin/curl", "-s", "--max-time", "20", "-w", "\n%{http_code}", "-H",
                             "Authorization: Bearer " + token, "--data-binary", "{}", base + "/api.example.com/v1/chat"},
                            test::base_environment());
    ASSERT_TRUE(curl.wait_for(std::chrono::seconds(25)));
    const std::string out = curl.standard_output();
    // The last newline separates the two parts even if the body has newlines of its own: `{...}`,
    // newline, `502` gives the body before it and the code after it.
    const auto split = out.rfind('\n');
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_EQ(out.substr(split + 1), "502");
    auto body = ct::base::json::parse(out.substr(0, split));
    ASSERT_TRUE(body.ok()) << out;
    const Json* error = ct::base::json::find_member(body->root(), "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(ct::base::json::text_member(*error, "message"), "remote_unavailable");
    // Done while the io thread still runs; the runtime object is destroyed only after this, at the
    // end of the scope.
    proxy::shutdown_gateway(*gateway);
}

}  // namespace
}  // namespace ct::helper
