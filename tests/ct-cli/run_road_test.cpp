// The run command's whole road in one process: a real helper local session for a command-line
// caller on a socket pair, the session's own credential gateway over a real vault, the
// vault-backed proxy authority, a TLS upstream reached through the gateway's connect-to hook,
// the session proxy and curl as the child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli_fixtures.hpp"
#include "ct-base/clock.hpp"
#include "ct-cli/run_command.hpp"
#include "ct-core/settings.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-remote/runtime/proxy_authority.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/identity.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/proxy_ca.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/unlock.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/software_key_ops.hpp"
#include "support/staged_root.hpp"
#include "support/test_ca.hpp"
#include "support/staged_helper.hpp"

namespace ct::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRoadHost[] = "api.example.test";
constexpr char kKey[] = "sk-road-Vq7Lm2Xw9";

const test::TestCa& upstream_ca() {
    static const test::TestCa ca;
    return ca;
}

// The client end of the pair, handed to the run as its helper connection.
struct ClientEnd {
    std::mutex mutex;
    int fd = -1;
};

asio::awaitable<base::Result<platform::PipeConnection>> adopt(std::shared_ptr<ClientEnd> end) {
    platform::PipeConnection connection(co_await asio::this_coro::executor);
    std::lock_guard lock(end->mutex);
    if (end->fd < 0)
        co_return base::Error::other("the helper connection was taken already");
    connection.assign(asio::local::stream_protocol(), std::exchange(end->fd, -1));
    co_return std::move(connection);
}

// The helper's side of the road: a vault holding demo/api (a static key allowed for
// api.example.test, sent as a bearer token) and the proxy authority over it, a local session
// of a command-line caller on a runtime of two threads with its blocking lane, and the
// upstream the session's gateway reaches for api.example.test.
class HelperRoad {
  public:
    HelperRoad() : work_(io_.get_executor()) {
        i18n::set_language("en");
        prepare_vault();
        upstream.route("/v1/echo", [](const test::StubRequest& request) {
            std::string authorization = "(none)";
            for (const auto& [name, value] : request.headers)
                if (name == "authorization" || name == "Authorization")
                    authorization = value;
            const std::string key = authorization.starts_with("Bearer ") ? authorization.substr(7) : authorization;
            return test::StubAnswer{200, {}, "upstream saw " + authorization + "; key " + key};
        });

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client_->fd = fds[0];
        helper::LocalSocket server(io_);
        server.assign(asio::local::stream_protocol(), fds[1]);
        asio::co_spawn(io_, helper::run_local_session(std::move(server), session_inputs()),
                       [this](const std::exception_ptr& thrown, base::Status status) {
                           ended_.set_value(thrown ? "the session threw"
                                                   : status.ok() ? "ok" : status.error().message);
                       });
        lane_.emplace();
        async::install_blocking_lane(&*lane_);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        outcome_ = ended_.get_future();
    }

    HelperRoad(const HelperRoad&) = delete;
    HelperRoad& operator=(const HelperRoad&) = delete;

    ~HelperRoad() {
        {
            std::lock_guard lock(client_->mutex);
            if (client_->fd >= 0)
                ::close(std::exchange(client_->fd, -1));
        }
        if (outcome_.valid())
            (void)outcome_.wait_for(10s);
        {
            // What the test keeps of the session goes before the session's runtime does.
            std::lock_guard lock(mutex_);
            gateway_.reset();
        }
        work_.reset();
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
        async::install_blocking_lane(nullptr);
        lane_.reset();
        remote::reset_remote_for_tests();
        i18n::forget_language_for_tests();
    }

    // The run's options: this session as its helper, its own temporary folder, no system bundle.
    RunOptions options() const {
        RunOptions options;
        options.connect = [end = client_] { return adopt(end); };
        options.temporary_folder = temp.path();
        options.bundle_candidates = {};
        return options;
    }

    std::shared_ptr<proxy::Gateway> gateway() {
        std::lock_guard lock(mutex_);
        return gateway_;
    }

    // "ok", the session's error, or "[running]".
    std::string session_outcome(std::chrono::milliseconds limit = 10s) {
        if (!outcome_.valid() || outcome_.wait_for(limit) != std::future_status::ready)
            return "[running]";
        return outcome_.get();
    }

    test::HttpsStub upstream{upstream_ca(), {kRoadHost}};
    test::TempDir temp{"ct-road-temp"};

  private:
    void prepare_vault() {
        vault::Vault made = vault::build_data_dir_paths(vault_dir_.path());
        test::SoftwareKeyOps provider;
        require(vault::initialize_vault(made, provider, "a long test passphrase", "test vault"));
        vault::CredentialWrite write;
        write.type = "demo";
        write.name = "api";
        write.value = kKey;
        vault::HttpConfig http;
        http.allowed_hosts = {kRoadHost};
        http.inject.emplace().headers = vault::TextMap{{"Authorization", "Bearer {{value}}"}};
        write.http = std::move(http);
        require(vault::set_credential(made, write));
        // The session may use every credential once unlocked, so gatewayOpen needs no grant.
        const auto settings = core::load_settings(made.dir);
        auto raised = settings;
        raised.grant_mode = ipc::GrantMode::per_session;
        require(core::update_settings(made.dir, settings, raised));

        const base::SystemClock clock;
        auto ca = proxy::load_or_create_proxy_ca(made, clock);
        require(ca);
        // Only the authority: no remote runtime or engine, so gatewayOpen takes the dispatcher's road.
        remote::reset_remote_for_tests();
        require(remote::install_remote_runtime(
            {nullptr, nullptr, nullptr,
             std::make_shared<remote::VaultProxyAuthority>(std::move(*ca), std::make_shared<base::SystemClock>())}));
    }

    helper::LocalSessionInputs session_inputs() {
        helper::LocalSessionInputs in;
        in.vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(vault_dir_.path()));
        // As admission reads a peer: the gateway then serves this process alone.
        const auto own = platform::query_own_identity();
        if (!own)
            throw std::runtime_error("cannot read the own identity");
        in.peer_sid = own->sid;
        in.caller = remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0,
                                             static_cast<std::uint32_t>(::getpid()), remote::RemoteCaller::cli};
        in.agent_trust = "none";
        in.key = std::make_shared<test::SoftwareKeyOps>();
        in.gateway_installed = [this](const std::shared_ptr<proxy::Gateway>& gateway,
                                      const proxy::ApprovalPendingNotifier&) {
            std::lock_guard lock(mutex_);
            gateway_ = gateway;
        };
        net::HttpsClientSettings client;
        client.trust_anchors_pem = upstream_ca().certificate_pem();
        client.connect_to = {upstream.connect_to(kRoadHost)};
        in.protocols = protocols::make_system_protocol_env(client);
        return in;
    }

    template <typename T>
    static void require(const T& outcome) {
        if (!outcome.ok())
            throw std::runtime_error(outcome.error().message);
    }

    test::TempDir vault_dir_{"ct-road-vault"};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<async::BlockingLane> lane_;
    std::vector<std::thread> threads_;
    std::shared_ptr<ClientEnd> client_ = std::make_shared<ClientEnd>();
    std::promise<std::string> ended_;
    std::future<std::string> outcome_;
    std::mutex mutex_;
    std::shared_ptr<proxy::Gateway> gateway_;
};

// The proxy's whole answer to a CONNECT for `host`, sent with the token as a bearer credential.
std::string connect_through(std::uint16_t port, const std::string& token, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "[no connection]";
    }
    const std::string request = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host +
                                ":443\r\nProxy-Authorization: Bearer " + token + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    for (;;) {
        // The head, then as many body bytes as it announces.
        const auto head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto length_at = answer.find("content-length: ");
            const std::size_t length =
                length_at < head_end ? std::stoul(answer.substr(length_at + 16)) : std::size_t{0};
            if (answer.size() >= head_end + 4 + length)
                break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

using test::read_file;

TEST(RunRoad, CurlGetsTheUpstreamsAnswerUntilTheSessionsGatewayIsShut) {
    HelperRoad road;
    test::TempDir work("ct-road-work");
    const fs::path answer = work.path() / "answer", proxy_url = work.path() / "proxy", go = work.path() / "go";
    // The child fetches the echo, tells the test its proxy and waits (at most 30 s) until the
    // test has shut the gateway and looked again.
    const std::string script =
        "curl -sS -H 'Authorization: Bearer mine' https://api.example.test/v1/echo > \"$1\" || exit 9\n"
        "printf '%s' \"$HTTPS_PROXY\" > \"$2.part\" && mv \"$2.part\" \"$2\"\n"
        "i=0; while [ ! -e \"$3\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    ct::cli::testing::ScriptedConsole console;
    RunArgs args{{{"demo", "api"}}, {"sh", "-c", script, "sh", answer.string(), proxy_url.string(), go.string()}};
    auto run = std::async(std::launch::async, [&] { return run_on_runtime(args, console, road.options()); });
    struct Release {
        fs::path go;
        ~Release() { std::ofstream{go}; }
    } release{go};

    ASSERT_TRUE(test::eventually([&] { return fs::exists(proxy_url) || run.wait_for(0s) == std::future_status::ready; },
                                 60s));
    ASSERT_TRUE(fs::exists(proxy_url)) << console.err_text;
    EXPECT_EQ(read_file(answer), "upstream saw [REDACTED]; key [REDACTED]");
    const auto requests = road.upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/echo");
    std::vector<std::string> authorization;
    for (const auto& [name, value] : requests[0].headers)
        if (name == "authorization" || name == "Authorization")
            authorization.push_back(value);
    EXPECT_EQ(authorization, std::vector<std::string>{std::string("Bearer ") + kKey});
    for (const auto& [name, value] : requests[0].headers)
        EXPECT_EQ(value.find("mine"), std::string::npos) << name;

    // http://<token>:@127.0.0.1:<port>
    const std::string url = read_file(proxy_url);
    const auto colon_at = url.find(":@127.0.0.1:");
    ASSERT_NE(colon_at, std::string::npos) << url;
    const std::string token = url.substr(7, colon_at - 7);
    const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(colon_at + 12)));
    const auto gateway = road.gateway();
    ASSERT_TRUE(gateway);
    proxy::shutdown_gateway(*gateway);
    const std::string refused = connect_through(port, token, kRoadHost);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 ")) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\nCannot authorize proxy TLS certificate")) << refused;

    std::ofstream{go};
    EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    const auto exit = run.get();
    ASSERT_TRUE(exit.ok()) << exit.error().message;
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(console.err_text, "");
    EXPECT_TRUE(fs::is_empty(road.temp.path()));
    // The run's end closed the helper connection; the session ended in order.
    EXPECT_EQ(road.session_outcome(), "ok");
}

}  // namespace
}  // namespace ct::cli
