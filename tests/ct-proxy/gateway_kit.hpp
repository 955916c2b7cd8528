// A running gateway for tests: a runtime of two threads, a vault in a temporary folder with
// one credential for api.echo.test, the test kit's TLS stub as that upstream, the audit
// records collected, and `curl` as the client.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace ct::proxy_test {

using namespace ct::proxy;

inline constexpr std::string_view kGatewayKey = "sk-live-Zq8Lm3Xw";
// The stub's certificate, the client's connect_to entry and the credential's allowed_hosts are
// built from this one name, so a request reaches the stub only while the three agree.
inline constexpr const char* kEchoHost = "api.echo.test";

// Created on the first call and shared by the whole test process. The stub is given this CA and
// the client trusts its certificate, so both ends must take it from here for the TLS handshake to
// succeed.
inline const test::TestCa& gateway_ca() {
    static const test::TestCa ca;
    return ca;
}

// The defaults mark what did not happen: exit_code stays -1 when curl was killed or did not end in
// time, and status stays 0 when the output held no response head.
struct CurlReply {
    int exit_code = -1;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Compares names exactly, so ask in lower case. With a repeated header the first one wins.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return std::nullopt;
    }

    // The gateway's error text, or the body itself when it is not JSON.
    std::string error_message() const {
        auto doc = base::json::parse(body);
        if (!doc.ok())
            return "(not JSON) " + body;
        // The copy is needed because get_ref points into doc, which is destroyed on return.
        return std::string(doc->root()["error"]["message"].get_ref<const base::json::Json::string_t&>());
    }
};

// Members are initialised in the order of declaration, before the constructor's body runs, so the
// stub and the unlocked vault are ready when the body uses them. The destructor ends the gateway
// and the threads by hand before the members go.
class GatewayKit {
  public:
    explicit GatewayKit(std::optional<base::SidBytes> owner = std::nullopt,
                        std::chrono::milliseconds request_limit = std::chrono::seconds(600),
                        std::uint64_t response_limit = 2 * 1024 * 1024,
                        std::chrono::milliseconds head_limit = std::chrono::seconds(60),
                        std::size_t refusals_per_second = platform::RefusalAudit::kPerSecond) {
        i18n::set_language("en");
        net::HttpsClientSettings client;
        client.trust_anchors_pem = gateway_ca().certificate_pem();
        // Both names resolve without DNS: the echo host leads to the stub, and api.down.test to a
        // port with no listener, which gives tests an upstream that refuses connections.
        client.connect_to = {stub.connect_to(kEchoHost), {"api.down.test", 443, closed_port()}};
        env = protocols::make_system_protocol_env(client);
        store("key", http_config());
        settings.env = env;
        settings.request_limit = request_limit;
        settings.response_limit = response_limit;
        settings.head_limit = head_limit;
        settings.refusals_per_second = refusals_per_second;
        // The hook holds a bare pointer to the kit and may be called on a runtime thread, which is
        // why keep_audit takes a lock and why the threads are joined before the kit's members are
        // destroyed.
        gateway = new_gateway(vault, [this](base::json::Json record) { keep_audit(std::move(record)); },
                              std::move(owner), settings);
        // Started last, so that no handler runs before the fields above are set. The work guard
        // keeps run() from returning while there is nothing to do.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }

    // The order matters: the gateway is shut down and its listener awaited while the threads still
    // run, since the awaiting coroutine needs them. Only then are the gateway and the work guard
    // released, the context stopped and the threads joined. A test that has reset the gateway
    // itself skips the first part.
    ~GatewayKit() {
        if (gateway) {
            shutdown_gateway(*gateway);
            std::promise<void> ended;
            auto wait = [&, g = gateway]() -> boost::asio::awaitable<void> {
                co_await wait_for_gateway_listener(*g);
                ended.set_value();
            };
            boost::asio::co_spawn(io, wait(), boost::asio::detached);
            ended.get_future().wait();
        }
        gateway.reset();
        work.reset();
        io.stop();
        // Destroying a thread that is still joinable would terminate the process.
        for (auto& thread : threads)
            thread.join();
    }

    // Allows the echo host alone. At request time {{value}} gives way to the credential's value,
    // so the upstream sees it as the bearer token in place of the gateway's own.
    static vault::HttpConfig http_config() {
        vault::HttpConfig http;
        http.allowed_hosts = {kEchoHost};
        http.inject.emplace().headers = vault::TextMap{{"Authorization", "Bearer {{value}}"}};
        return http;
    }

    // Writes api/name, the type that open() also uses. Storing a name again replaces it, and a
    // refused write throws, so a test does not go on with a missing credential.
    void store(std::string_view name, std::optional<vault::HttpConfig> http, std::string_view value = kGatewayKey) {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = name;
        write.value = value;
        write.http = std::move(http);
        write.overwrite = true;
        auto written = vault::set_credential(*vault, write);
        if (!written.ok())
            throw std::runtime_error(written.error().message);
    }

    // Runs a task on the kit's runtime and waits for its result.
    template <typename MakeTask>
    auto run(const MakeTask& make_task) -> typename decltype(make_task())::value_type {
        using T = typename decltype(make_task())::value_type;
        // The task must yield a value, as set_value takes the result of co_await; for a void step,
        // return a bool from the task. The promise and both closures live in the frames below this
        // call, which blocks until the result is there, so capturing by reference holds.
        std::promise<T> promise;
        auto task = [&]() -> boost::asio::awaitable<void> { promise.set_value(co_await make_task()); };
        boost::asio::co_spawn(io, task(), boost::asio::detached);
        return promise.get_future().get();
    }

    // (token, base URL) of a gateway for api/name.
    std::pair<std::string, std::string> open(const std::string& name = "key",
                                             std::optional<std::string> purpose = std::nullopt) {
        // The strings sit in the closure or in this frame, and both last until run returns, so
        // they stay valid while open_gateway is suspended.
        auto opened = run([&, g = gateway, type = std::string("api")]() { return open_gateway(g, type, name, purpose); });
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        return *opened;
    }

    // Returns a copy made under the lock, so the caller can read it while a runtime thread appends
    // another record.
    std::vector<base::json::Json> audits() {
        std::lock_guard lock(audit_mutex);
        return audit_records;
    }

    // The records once there are at least `count`: a reply is audited once it has been
    // written, so a client can hold the whole answer a moment before its record exists.
    std::vector<base::json::Json> audits_once(std::size_t count) {
        (void)test::eventually([&] { return audits().size() >= count; });
        // When the wait runs out, this returns the records there are, possibly fewer than count,
        // so the caller has to check the size.
        return audits();
    }

    // Curl with the arguments (the URL among them), -i to see the head.
    CurlReply curl(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // --max-time makes curl give up by itself, and the wait below allows 5 seconds more. With
        // the default limit curl stops at 30 seconds and the kit at 35, so a slow reply shows as
        // curl's own exit code and not as -1.
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", std::to_string(limit.count())};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProcess child(argv, test::base_environment());
        const auto status = child.wait_for(limit + std::chrono::seconds(5));
        CurlReply reply;
        if (status && WIFEXITED(*status))
            reply.exit_code = WEXITSTATUS(*status);
        // Parsed whatever the exit code is, so a reply that was cut short still shows its head and
        // the part of the body that arrived.
        parse(child.standard_output(), reply);
        return reply;
    }

    // A loopback port that nothing listens on.
    static std::uint16_t closed_port() {
        // Binding to port 0 lets the system choose a free port. The acceptor closes when the
        // function returns, so a later connection to that port is refused.
        boost::asio::io_context scratch;
        boost::asio::ip::tcp::acceptor acceptor(scratch, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }

    test::HttpsStub stub{gateway_ca(), {kEchoHost}};
    vault::testing::TempDir tmp;
    // Shared, so that a test can make a second gateway over the same vault.
    std::shared_ptr<vault::Vault> vault =
        std::make_shared<vault::Vault>(vault::testing::make_unlocked_vault(tmp.path()));
    std::shared_ptr<const protocols::ProtocolEnv> env;
    GatewaySettings settings;
    std::shared_ptr<Gateway> gateway;

  private:
    void keep_audit(base::json::Json record) {
        std::lock_guard lock(audit_mutex);
        audit_records.push_back(std::move(record));
    }

    // The last head of the output (curl prints interim 100 heads too), then the body.
    static void parse(const std::string& out, CurlReply& reply) {
        std::size_t at = 0;
        while (true) {
            // Each pass takes one head. For a 100 head followed by a 200 head, the first pass
            // records status 100 and goes on, and the second replaces status and headers and
            // stops. The check for HTTP/ keeps a body from being read as a head after an interim
            // one.
            const auto end = out.find("\r\n\r\n", at);
            if (end == std::string::npos || out.compare(at, 5, "HTTP/") != 0)
                break;
            const std::string head = out.substr(at, end - at);
            at = end + 4;
            reply.headers.clear();
            const auto first_space = head.find(' ');
            reply.status = first_space == std::string::npos ? 0 : std::stoul(head.substr(first_space + 1, 3));
            std::size_t line = head.find("\r\n");
            while (line != std::string::npos) {
                // line is the position of the break before a header. In "HTTP/1.1 200 OK", break,
                // "A: b", break, "C: d", line is 15 and next is 21, so the text starts at 17 and
                // has 21 - 15 - 2 = 4 characters.
                const auto next = head.find("\r\n", line + 2);
                const std::string text = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
                const auto colon = text.find(':');
                if (colon != std::string::npos) {
                    std::string name = text.substr(0, colon);
                    for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = text.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ')
                        value.erase(0, 1);
                    reply.headers.emplace_back(std::move(name), std::move(value));
                }
                line = next;
            }
            // A final status ends the heads, so a body that itself begins with HTTP/ stays in the
            // body.
            if (reply.status >= 200)
                break;
        }
        // Without a head, at is still 0 and the whole output becomes the body.
        reply.body = out.substr(std::min(at, out.size()));
    }

    boost::asio::io_context io;
    // Optional so that the destructor can release it before the end of the kit's life. It is built
    // from io and so has to be declared after it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    std::mutex audit_mutex;
    std::vector<base::json::Json> audit_records;
};

}  // namespace ct::proxy_test
