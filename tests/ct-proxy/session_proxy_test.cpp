// The session proxy over real sockets: curl as the child, raw clients for byte-level cases,
// https_stub as the TLS upstream and, in plain mode, as the helper's gateway.
#include "ct-proxy/session_proxy.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/write.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/x509.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"
#include "ct-proxy/session_proxy_tls.hpp"
#include "session_proxy_kit.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace ct::session_proxy_test {
namespace {

using namespace ct::proxy;
using namespace ct::proxy_test;
using namespace std::chrono_literals;

const bool kPrepared = [] {
    ct::test::prepare_https_test_process();
    return true;
}();

constexpr const char* kApi = "api.example.test";
constexpr const char* kPass = "pass.example.test";

struct ProxyHarness {
    explicit ProxyHarness(SessionProxyLimits limits = {}, bool upstream_connects = true,
                          std::optional<std::uint16_t> gateway_port = std::nullopt)
        : upstream(upstream_ca, {kPass}) {
        backend = std::make_shared<StubUpstreamBackend>(
            bindings_for({kApi, "second.example.test"}, gateway_port.value_or(gateway.port())), signer,
            upstream_connects ? std::optional<std::uint16_t>(upstream.port()) : std::nullopt);
        auto started = start_session_proxy(runtime.executor(), backend, {kApi, "second.example.test"}, limits);
        if (!started)
            throw std::runtime_error(started.error().message);
        proxy.emplace(std::move(*started));
        token = std::string(proxy->token().view());
        ca_file = write_temp_file("ca.pem", upstream_ca.certificate_pem() + signer->ca_pem());
    }

    std::uint16_t port() const { return proxy->port(); }

    ct::test::ProgramResult curl(const std::vector<std::string>& extra, const std::string& url) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "--proxy",
                                         "http://" + token + ":@127.0.0.1:" + std::to_string(port()), "--cacert",
                                         ca_file};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return ct::test::run_program(argv, ct::test::base_environment());
    }

    // A TLS client inside an intercepted tunnel of `host`.
    std::unique_ptr<TunnelTls> open_tls(RawClient& client, const std::string& authority, const std::string& host) {
        if (!client.connect_tunnel(authority, token))
            return nullptr;
        auto tls = std::make_unique<TunnelTls>(client, signer->ca_pem(), host);
        if (!tls->handshake())
            return nullptr;
        return tls;
    }

    Runtime runtime;
    ct::test::TestCa upstream_ca;
    std::shared_ptr<TestLeafSigner> signer = std::make_shared<TestLeafSigner>();
    ct::test::HttpsStub gateway;  // plain HTTP, the helper gateway's stand-in
    ct::test::HttpsStub upstream;
    std::shared_ptr<StubUpstreamBackend> backend;
    std::optional<SessionProxy> proxy;
    std::string token;
    std::string ca_file;
};

std::set<std::string> field_names(const Response& res) {
    std::set<std::string> names;
    for (const auto& f : res)
        names.insert(ct::base::ascii_lower(std::string(f.name_string())));
    return names;
}

std::string header_value(const ct::test::StubRequest& req, std::string_view name) {
    for (const auto& [n, v] : req.headers)
        if (ct::base::ascii_lower(n) == name)
            return v;
    return "<absent>";
}

std::size_t header_count(const ct::test::StubRequest& req, std::string_view name) {
    std::size_t count = 0;
    for (const auto& [n, v] : req.headers)
        count += ct::base::ascii_lower(n) == name;
    return count;
}

TEST(SessionProxyStart, ChecksTheHostSetAndListensOnLoopbackWithAFreshToken) {
    Runtime runtime;
    auto signer = std::make_shared<TestLeafSigner>();
    auto backend = std::make_shared<StubUpstreamBackend>(bindings_for({kApi}, 9), signer, std::nullopt);
    std::set<std::string, std::less<>> many;
    for (int i = 0; i < 101; ++i)
        many.insert(std::string("h").append(std::to_string(i)).append(".example.test"));
    for (const auto& hosts : std::vector<std::set<std::string, std::less<>>>{{}, many, {"a.example."}}) {
        auto started = start_session_proxy(runtime.executor(), backend, hosts);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, "Explicit proxy bindings require valid HTTPS hosts");
    }
    auto first = start_session_proxy(runtime.executor(), backend, {kApi});
    auto second = start_session_proxy(runtime.executor(), backend, {kApi});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    for (const auto* proxy : {&*first, &*second}) {
        const std::string_view token = proxy->token().view();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string_view::npos) << token;
    }
    EXPECT_NE(first->token().view(), second->token().view());

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket other(io);
    boost::system::error_code ec;
    other.connect({boost::asio::ip::make_address("127.0.0.2"), first->port()}, ec);
    EXPECT_TRUE(ec) << "the listener must answer on 127.0.0.1 only";
    RawClient client(first->port());
    EXPECT_EQ(client.socket().local_endpoint().address().to_string(), "127.0.0.1");
}

TEST(ConnectTable, RefusalsCarryTheirStatusAndTextAndNothingElse) {
    ProxyHarness h;
    const std::string auth = "Proxy-Authorization: Bearer " + h.token + "\r\n";
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n\r\n", 407,
         "Session proxy authentication is required"},
        {"CONNECT api.example.test:443 HTTP/1.1\r\nProxy-Authorization: Bearer " + std::string(64, '0') + "\r\n\r\n",
         407, "Session proxy authentication is required"},
        {"CONNECT api.example.test:443 HTTP/1.1\r\nProxy-Authorization: bearer " + h.token + "\r\n\r\n", 407,
         "Session proxy authentication is required"},
        {"GET http://x.example.test/ HTTP/1.1\r\nHost: x.example.test\r\n" + auth + "\r\n", 405, "Use HTTPS CONNECT"},
        {"GET http://x.example.test/ HTTP/1.1\r\nHost: x.example.test\r\n\r\n", 407,
         "Session proxy authentication is required"},
        {"CONNECT api.example.test HTTP/1.1\r\n" + auth + "\r\n", 400, "CONNECT requires an HTTPS host on port 443"},
        {"CONNECT api.example.test:8443 HTTP/1.1\r\n" + auth + "\r\n", 400,
         "CONNECT requires an HTTPS host on port 443"},
        {"CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + auth + "\r\n", 400, "CONNECT requires an HTTPS host on port 443"},
        {"CONNECT [::1]:443 HTTP/1.1\r\n" + auth + "\r\n", 400, "CONNECT requires an HTTPS host on port 443"},
        {"CONNECT / HTTP/1.1\r\n" + auth + "\r\n", 400, "Invalid CONNECT target"},
    };
    for (const auto& c : cases) {
        RawClient client(h.port());
        client.send(c.request);
        const auto res = client.read_response();
        ASSERT_TRUE(res) << c.request;
        EXPECT_EQ(res->result_int(), c.status) << c.request;
        EXPECT_EQ(res->body(), c.body) << c.request;
        for (const auto& name : field_names(*res))
            EXPECT_TRUE(name == "content-length" || name == "date") << c.request << ": " << name;
    }
    // Pipelined refusals on one connection, then a correct retry on the same connection.
    RawClient client(h.port());
    client.send(cases[0].request + cases[3].request);
    EXPECT_EQ(client.read_response()->result_int(), 407u);
    EXPECT_EQ(client.read_response()->result_int(), 405u);
    client.send("CONNECT pass.example.test:443 HTTP/1.1\r\n" + auth + "\r\n");
    const auto established = client.read_head();
    ASSERT_TRUE(established);
    EXPECT_EQ(established->result_int(), 200u);
    EXPECT_EQ(established->count(boost::beast::http::field::content_length), 0u);
    EXPECT_EQ(established->count(boost::beast::http::field::transfer_encoding), 0u);
    EXPECT_TRUE(h.signer->calls().empty());
}

TEST(ConnectTable, ServesAnHttp10ConnectWithoutHost) {
    ProxyHarness h;
    RawClient client(h.port());
    client.send("CONNECT pass.example.test:443 HTTP/1.0\r\nProxy-Authorization: Bearer " + h.token + "\r\n\r\n");
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ(head->version(), 10u);
}

TEST(ProxyTunnel, CurlReachesANonInterceptedHostWithItsOwnCertificate) {
    ProxyHarness h;
    h.upstream.route("/hello", ct::test::StubAnswer{.status = 200, .body = "upstream says hi"});
    const auto result = h.curl({"-w", "\n%{http_code}"}, "https://pass.example.test/hello");
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "upstream says hi\n200");
    EXPECT_EQ(h.upstream.handshakes(), 1u);
    EXPECT_TRUE(h.signer->calls().empty());
}

// A raw TCP upstream: reads everything until the client's end, then sends its own bytes and closes.
struct RawUpstream {
    RawUpstream() : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}) {}
    std::uint16_t port() { return acceptor.local_endpoint().port(); }
    void serve(const std::string& reply) {
        thread = std::thread([this, reply] {
            boost::asio::ip::tcp::socket s(io);
            acceptor.accept(s);
            boost::system::error_code ec;
            char buf[65536];
            for (;;) {
                const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
                received.append(buf, n);
                if (ec)
                    break;
            }
            saw_end = ec == boost::asio::error::eof;
            boost::asio::write(s, boost::asio::buffer(reply), ec);
            s.close();
        });
    }
    ~RawUpstream() {
        if (thread.joinable())
            thread.join();
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::thread thread;
    std::string received;
    bool saw_end = false;
};

TEST(ProxyTunnel, RelaysBytesExactlyWithHalfClosesAndEarlyBytesFirst) {
    Runtime runtime;
    auto signer = std::make_shared<TestLeafSigner>();
    RawUpstream upstream;
    const std::string to_upstream = random_bytes_text(1 << 20);
    const std::string to_client = random_bytes_text(1 << 20);
    upstream.serve(to_client);
    auto backend = std::make_shared<StubUpstreamBackend>(bindings_for({kApi}, 9), signer, upstream.port());
    auto proxy = start_session_proxy(runtime.executor(), backend, {kApi});
    ASSERT_TRUE(proxy.ok());
    RawClient client(proxy->port());
    client.send("CONNECT pass.example.test:443 HTTP/1.1\r\nProxy-Authorization: Bearer " +
                std::string(proxy->token().view()) + "\r\n\r\nEARLY");
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->result_int(), 200u);
    client.send(to_upstream);
    client.shutdown_send();
    const std::string got = client.read_exact(to_client.size());
    EXPECT_TRUE(got == to_client) << got.size();
    EXPECT_TRUE(client.sees_end_within(2s));
    upstream.thread.join();
    EXPECT_TRUE(upstream.saw_end);
    EXPECT_TRUE(upstream.received == "EARLY" + to_upstream) << upstream.received.size();
}

TEST(ProxyTunnel, AnUpstreamThatNeverConnectsClosesTheClientAfterTheLimit) {
    SessionProxyLimits limits;
    limits.upstream_connect = 300ms;
    ProxyHarness h(limits, /*upstream_connects=*/false);
    RawClient client(h.port());
    ASSERT_TRUE(client.connect_tunnel("pass.example.test:443", h.token));
    EXPECT_TRUE(client.sees_end_within(5s));
    EXPECT_EQ(h.backend->upstream_calls, 1);
}

// The common connect_upstream uses the system resolver: inside private mount and network
// namespaces a hosts file names the test host, and a stub listens on port 443.
TEST(ProxyTunnel, TheCommonConnectUpstreamResolvesAndReachesPort443) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for private mount and network namespaces";
    const auto child = ct::test::run_in_child([](int out_fd) -> int {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            ct::test::write_all(out_fd, "skip: cannot make private namespaces here");
            return 77;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 3;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
            return 4;
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            return 5;
        ::close(fd);
        const std::string hosts = write_temp_file("hosts", "127.0.0.1 pass.example.test\n");
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return 6;
        ct::test::TestCa ca;
        ct::test::HttpsStub upstream(ca, {kPass}, 443);
        upstream.route("/hello", ct::test::StubAnswer{.status = 200, .body = "resolved upstream"});
        Runtime runtime;
        auto signer = std::make_shared<TestLeafSigner>();
        auto backend = std::make_shared<GatewayBackend>(bindings_for({kApi}, 9), signer, std::chrono::seconds(30));
        auto proxy = start_session_proxy(runtime.executor(), backend, {kApi});
        if (!proxy)
            return 7;
        const std::string ca_file = write_temp_file("ca.pem", ca.certificate_pem());
        const auto result = ct::test::run_program(
            {"/usr/bin/curl", "-sS", "--max-time", "20", "--proxy",
             "http://" + std::string(proxy->token().view()) + ":@127.0.0.1:" + std::to_string(proxy->port()),
             "--cacert", ca_file, "https://pass.example.test/hello"},
            ct::test::base_environment());
        ct::test::write_all(out_fd, result.out + result.err);
        return result.exit_code();
    });
    if (child.exit_code == 77)
        GTEST_SKIP() << child.output;
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, "resolved upstream");
}

TEST(LeafTls, TheSignerSeesAOneNameP256RequestAndTheClientAChainOfOne) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/items", ct::test::StubAnswer{.status = 200, .body = "gateway answer"});
    RawClient client(h.port());
    auto tls = h.open_tls(client, "API.Example.Test:443", kApi);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->peer_chain_length(), 1);
    const auto calls = h.signer->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, "api_key");
    EXPECT_EQ(calls[0].name, "svc");
    EXPECT_EQ(calls[0].host, kApi);
    auto request = ct::base::x509::CertificateRequest::read_pem(calls[0].csr_pem);
    ASSERT_TRUE(request.ok()) << "the request's own signature must verify";
    EXPECT_EQ(request->public_key()->type(), ct::base::crypto::KeyType::ec_p256);
    const auto names = request->subject_alt_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].kind, ct::base::x509::AltNameKind::dns);
    EXPECT_EQ(names[0].value, kApi);
}

TEST(LeafTls, TwoConnectsAtOnceGetTwoSignaturesAndTwoKeys) {
    ProxyHarness h;
    RawClient a(h.port());
    RawClient b(h.port());
    const std::string connect =
        "CONNECT api.example.test:443 HTTP/1.1\r\nProxy-Authorization: Bearer " + h.token + "\r\n\r\n";
    a.send(connect);
    b.send(connect);
    ASSERT_EQ(a.read_head()->result_int(), 200u);
    ASSERT_EQ(b.read_head()->result_int(), 200u);
    TunnelTls ta(a, h.signer->ca_pem(), kApi);
    TunnelTls tb(b, h.signer->ca_pem(), kApi);
    ASSERT_TRUE(ta.handshake());
    ASSERT_TRUE(tb.handshake());
    EXPECT_NE(ta.peer_public_key_der(), tb.peer_public_key_der());
    EXPECT_EQ(h.signer->calls().size(), 2u);
}

TEST(LeafTls, SignerRefusalsAndMismatchedCertificatesGive502) {
    ProxyHarness h;
    for (const auto mode : {SignerMode::refuse, SignerMode::other_key}) {
        h.signer->mode = mode;
        RawClient client(h.port());
        client.send("CONNECT api.example.test:443 HTTP/1.1\r\nProxy-Authorization: Bearer " + h.token + "\r\n\r\n");
        const auto res = client.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 502u);
        EXPECT_EQ(res->body(), "Cannot authorize proxy TLS certificate");
    }
}

TEST(LeafTls, OldProtocolsFailAlpnIsNeverSelectedAndSilentClientsAreClosed) {
    SessionProxyLimits limits;
    limits.tls_handshake = 300ms;
    ProxyHarness h(limits);
    h.gateway.route("/api.example.test/items", ct::test::StubAnswer{.status = 200, .body = "over http/1.1"});
    {
        RawClient client(h.port());
        ASSERT_TRUE(client.connect_tunnel("api.example.test:443", h.token));
        TunnelTls tls(client, h.signer->ca_pem(), kApi, TLS1_1_VERSION);
        EXPECT_FALSE(tls.handshake()) << SSL_get_version(tls.stream().native_handle());
    }
    {
        RawClient client(h.port());
        ASSERT_TRUE(client.connect_tunnel("api.example.test:443", h.token));
        TunnelTls tls(client, h.signer->ca_pem(), kApi, 0, std::string("\x02h2\x08http/1.1", 12));
        ASSERT_TRUE(tls.handshake());
        EXPECT_EQ(tls.selected_alpn(), "");
    }
    {
        RawClient client(h.port());
        ASSERT_TRUE(client.connect_tunnel("api.example.test:443", h.token));
        EXPECT_TRUE(client.sees_end_within(5s));
    }
    const auto result = h.curl({"--http2"}, "https://api.example.test/items");
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "over http/1.1");
}

TEST(TunnelForward, CurlRequestReachesTheGatewayRewritten) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/items", ct::test::StubAnswer{.status = 200, .body = "items"});
    const auto result = h.curl({"-H", "Authorization: Bearer child-secret", "-H", "x-api-key: k1", "-H", "api-key: k2",
                                "-H", "x-goog-api-key: k3", "-H", "Cookie: c=1", "-H", "X-Kept: yes"},
                               "https://api.example.test/items?limit=5");
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "items");
    const auto requests = h.gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api.example.test/items?limit=5");
    EXPECT_EQ(header_value(req, "authorization"), "Bearer ct_test_gateway_token");
    EXPECT_EQ(header_count(req, "authorization"), 1u);
    EXPECT_EQ(header_value(req, "host"), "127.0.0.1:" + std::to_string(h.gateway.port()));
    EXPECT_EQ(header_value(req, "accept"), "*/*");
    EXPECT_EQ(header_value(req, "x-kept"), "yes");
    for (const char* removed : {"x-api-key", "api-key", "x-goog-api-key", "cookie", "proxy-authorization"})
        EXPECT_EQ(header_count(req, removed), 0u) << removed;
}

TEST(TunnelForward, RawRequestsInsideATunnelAreCheckedAndForwarded) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/items", ct::test::StubHandler([](const ct::test::StubRequest& req) {
                        return ct::test::StubAnswer{.status = 200, .body = "got " + std::to_string(req.body.size())};
                    }));
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::string mismatch = "Request host does not match the CONNECT binding";
    const std::string failed = "The credential gateway request failed";
    const std::vector<Case> cases = {
        {"GET /items HTTP/1.1\r\nHost: api.example.test:443\r\nProxy-Authorization: Bearer x\r\n\r\n", 200, "got 0"},
        {"GET /items HTTP/1.1\r\nHost: api.example.test:8443\r\n\r\n", 400, mismatch},
        {"GET /items HTTP/1.1\r\nHost: API.example.test\r\n\r\n", 400, mismatch},
        {"GET /items HTTP/1.1\r\n\r\n", 400, mismatch},
        {"GET https://api.example.test:443/items HTTP/1.1\r\nHost: api.example.test\r\n\r\n", 200, "got 0"},
        {"GET https://other.example.test/items HTTP/1.1\r\nHost: api.example.test\r\n\r\n", 400, mismatch},
        {"OPTIONS * HTTP/1.1\r\nHost: api.example.test\r\n\r\n", 502, failed},
    };
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    for (const auto& c : cases) {  // one connection: every answer keeps it usable
        tls->send(c.request);
        const auto res = tls->read_response();
        ASSERT_TRUE(res) << c.request;
        EXPECT_EQ(res->result_int(), c.status) << c.request;
        EXPECT_EQ(res->body(), c.body) << c.request;
    }
    const auto requests = h.gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api.example.test/items");
    EXPECT_EQ(requests[1].target, "/api.example.test/items");
    EXPECT_EQ(header_count(requests[0], "proxy-authorization"), 0u);
}

TEST(TunnelForward, BodiesUpToOneMebibyteAreForwardedAndLargerOnesRefused) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/upload", ct::test::StubAnswer{.status = 200, .body = "stored"});
    const std::string exact = random_bytes_text(kMaxTunnelBodyBytes);
    {
        RawClient client(h.port());
        auto tls = h.open_tls(client, "api.example.test:443", kApi);
        ASSERT_TRUE(tls);
        tls->send("POST /upload HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: " +
                  std::to_string(exact.size()) + "\r\n\r\n" + exact);
        const auto res = tls->read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);
        const auto requests = h.gateway.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].body == exact);
    }
    const std::string over = exact + "x";
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", over.size());
    for (const std::string& request :
         {"POST /upload HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: " + std::to_string(over.size()) +
              "\r\n\r\n" + over,
          "POST /upload HTTP/1.1\r\nHost: api.example.test\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string(size_line) + over + "\r\n0\r\n\r\n"}) {
        RawClient client(h.port());
        auto tls = h.open_tls(client, "api.example.test:443", kApi);
        ASSERT_TRUE(tls);
        boost::system::error_code ignored;
        boost::asio::write(tls->stream(), boost::asio::buffer(request), ignored);
        const auto res = tls->read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 413u);
        EXPECT_EQ(res->body(), "Approval request body exceeds 1 MiB");
        EXPECT_TRUE(tls->sees_end_within(5s));
    }
    EXPECT_EQ(h.gateway.requests().size(), 1u);
}

TEST(TunnelForward, ExpectContinueGetsAnInterimAnswerBeforeTheBodyIsRead) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/upload", ct::test::StubHandler([](const ct::test::StubRequest& req) {
                        return ct::test::StubAnswer{.status = 200, .body = req.body};
                    }));
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    tls->send("POST /upload HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = tls->read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100u);
    tls->send("hello");
    const auto res = tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "hello");
    EXPECT_EQ(header_count(h.gateway.requests().at(0), "expect"), 0u);
}

TEST(TunnelForward, AGatewayThatIsNotListeningGives502) {
    std::uint16_t closed_port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
        closed_port = a.local_endpoint().port();
    }
    ProxyHarness h({}, true, closed_port);
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    tls->send("GET /items HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    const auto res = tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502u);
    EXPECT_EQ(res->body(), "The credential gateway request failed");
}

TEST(TunnelAnswers, GatewayErrorsAndApprovalIdsPassUnchanged) {
    ProxyHarness h;
    const std::string error_body = R"({"error":"approval_required","message":"Waiting for the owner"})";
    h.gateway.route("/api.example.test/items",
                    ct::test::StubAnswer{.status = 401,
                                         .headers = {{"Content-Type", "application/json"},
                                                     {"x-corsanth-approval-id", "ap_123"}},
                                         .body = error_body});
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    tls->send("GET /items HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    const auto res = tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 401u);
    EXPECT_EQ(res->body(), error_body);
    EXPECT_EQ((*res)["content-type"], "application/json");
    EXPECT_EQ((*res)["x-corsanth-approval-id"], "ap_123");
    EXPECT_EQ((*res)["content-length"], std::to_string(error_body.size()));
    tls->send("GET /items HTTP/1.1\r\nHost: api.example.test\r\nx-corsanth-approval-id: ap_123\r\n\r\n");
    ASSERT_TRUE(tls->read_response());
    const auto requests = h.gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header_value(requests[1], "x-corsanth-approval-id"), "ap_123");
}

TEST(TunnelAnswers, ChunksArePassedOnAsTheyArrive) {
    ProxyHarness h;
    std::promise<void> first_seen;
    auto first_seen_future = first_seen.get_future().share();
    ct::test::StubAnswer answer{.status = 200, .body = std::string(10, 'A') + std::string(10, 'B'),
                                .framing = ct::test::StubFraming::chunked, .piece_size = 10};
    answer.before_piece = [first_seen_future](std::size_t) { first_seen_future.wait_for(10s); };
    h.gateway.route("/api.example.test/stream", answer);
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    tls->send("GET /stream HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    std::string seen;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (seen.find("AAAAAAAAAA") == std::string::npos && std::chrono::steady_clock::now() < until) {
        boost::system::error_code ec;
        const std::size_t n = tls->stream().read_some(boost::asio::buffer(buf), ec);
        seen.append(buf, n);
        if (ec)
            break;
    }
    EXPECT_NE(seen.find("AAAAAAAAAA"), std::string::npos) << "the first chunk must arrive before the second is sent";
    EXPECT_EQ(seen.find("BBBBBBBBBB"), std::string::npos);
    first_seen.set_value();
    // The rest, with the head already read, reads as a well-formed chunked message.
    tls->buffer().commit(boost::asio::buffer_copy(tls->buffer().prepare(seen.size()), boost::asio::buffer(seen)));
    const auto res = tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), std::string(10, 'A') + std::string(10, 'B'));
    EXPECT_EQ((*res)["transfer-encoding"], "chunked");
}

TEST(TunnelAnswers, AnAnswerBrokenOffMidBodyNeverLooksComplete) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/cut-length",
                    ct::test::StubAnswer{.status = 200, .body = std::string(1000, 'x'), .close_after = 100});
    h.gateway.route("/api.example.test/cut-chunked",
                    ct::test::StubAnswer{.status = 200, .body = std::string(1000, 'x'),
                                         .framing = ct::test::StubFraming::chunked, .piece_size = 50,
                                         .close_after = 100});
    for (const char* path : {"/cut-length", "/cut-chunked"}) {
        const auto result = h.curl({}, std::string("https://api.example.test") + path);
        EXPECT_EQ(result.exit_code(), 18) << path << ": " << result.err;
        EXPECT_LT(result.out.size(), 1000u) << path;
    }
}

// Every framing the gateway may use, in one write or in small pieces, reaches the child whole,
// and the tunnel goes on serving after each answer.
TEST(TunnelAnswers, BodiesOfEveryFramingAndSizeArriveWhole) {
    const struct {
        const char* path;
        ct::test::StubFraming framing;
        std::size_t size;
        std::size_t piece;
    } cases[] = {
        {"/length-empty", ct::test::StubFraming::length, 0, 0},
        {"/length-one", ct::test::StubFraming::length, 1, 0},
        {"/length-small", ct::test::StubFraming::length, 1000, 0},
        {"/length-pieces", ct::test::StubFraming::length, 1000, 7},
        {"/length-large", ct::test::StubFraming::length, 200 * 1024, 0},
        {"/chunked-small", ct::test::StubFraming::chunked, 1000, 0},
        {"/chunked-pieces", ct::test::StubFraming::chunked, 1000, 7},
        {"/chunked-large", ct::test::StubFraming::chunked, 200 * 1024, 50 * 1024},
        {"/close-small", ct::test::StubFraming::close, 1000, 0},
        {"/close-pieces", ct::test::StubFraming::close, 1000, 7},
    };
    ProxyHarness h;
    for (const auto& c : cases) {
        std::string body(c.size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 26);
        h.gateway.route(std::string("/api.example.test") + c.path,
                        ct::test::StubAnswer{.status = 200, .body = body, .framing = c.framing,
                                             .piece_size = c.piece, .keep_alive = true});
    }
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        tls->send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
        const auto res = tls->read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);
        ASSERT_EQ(res->body().size(), c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            if (res->body()[i] != static_cast<char>('a' + i % 26)) {
                ADD_FAILURE() << "byte " << i << " differs";
                break;
            }
        if (c.framing == ct::test::StubFraming::length)
            EXPECT_EQ((*res)["content-length"], std::to_string(c.size));
        else
            EXPECT_EQ((*res)["transfer-encoding"], "chunked");
    }
}

// The gateway request's time limit covers the whole answer: a gateway that never answers gives
// 502, one that goes silent mid-body breaks the child's answer off, and requests that finished
// in time are not touched when a later one runs out.
TEST(TunnelForward, AGatewayRequestEndsAtItsTimeLimit) {
    Runtime runtime;
    ct::test::HttpsStub gateway;
    gateway.route("/api.example.test/quick", ct::test::StubAnswer{.status = 200, .body = "quick", .keep_alive = true});
    gateway.route("/api.example.test/silent", ct::test::StubAnswer{.stall_before_head = true});
    gateway.route("/api.example.test/stalls",
                  ct::test::StubAnswer{.status = 200, .body = std::string(1000, 's'), .stall_after = 100});
    auto signer = std::make_shared<TestLeafSigner>();
    auto backend = std::make_shared<GatewayBackend>(bindings_for({kApi}, gateway.port()), signer, 300ms);
    auto proxy = start_session_proxy(runtime.executor(), backend, {kApi});
    ASSERT_TRUE(proxy);
    const std::string token(proxy->token().view());
    RawClient client(proxy->port());
    ASSERT_TRUE(client.connect_tunnel("api.example.test:443", token));
    TunnelTls tls(client, signer->ca_pem(), kApi);
    ASSERT_TRUE(tls.handshake());

    const auto get = [&tls](const std::string& path) {
        tls.send("GET " + path + " HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
        return tls.read_response();
    };
    auto res = get("/quick");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "quick");
    res = get("/silent");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502u);
    EXPECT_EQ(res->body(), "The credential gateway request failed");
    res = get("/quick");
    ASSERT_TRUE(res) << "the tunnel serves on after a request that ran out";
    EXPECT_EQ(res->body(), "quick");
    res = get("/stalls");
    EXPECT_FALSE(res) << "an answer cut at the limit must not look complete";
    EXPECT_TRUE(tls.sees_end_within(5s));
}

TEST(TunnelAnswers, FramingIsTheProxysOwnAndHeadAnswersHaveNoBody) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/chunked",
                    ct::test::StubAnswer{.status = 200, .headers = {{"Connection", "keep-alive"}},
                                         .body = "chunked body", .framing = ct::test::StubFraming::chunked,
                                         .piece_size = 4, .keep_alive = true});
    h.gateway.route("/api.example.test/plain", ct::test::StubAnswer{.status = 200, .body = "twelve bytes"});
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    tls->send("GET /chunked HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    auto res = tls->read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "chunked body");
    EXPECT_EQ(res->count("transfer-encoding"), 1u);
    EXPECT_EQ((*res)["transfer-encoding"], "chunked");
    EXPECT_EQ(res->count("connection"), 0u);
    EXPECT_EQ(res->count("content-length"), 0u);

    tls->send("HEAD /plain HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    res = tls->read_response(/*head=*/true);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ((*res)["content-length"], "12");
    tls->send("GET /plain HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
    res = tls->read_response();
    ASSERT_TRUE(res) << "the connection stays usable after a HEAD";
    EXPECT_EQ(res->body(), "twelve bytes");
    EXPECT_EQ((*res)["content-length"], "12");
    EXPECT_EQ(res->count("transfer-encoding"), 0u);
}

TEST(TunnelAnswers, AGatewayConnectionReadToItsEndIsKeptForTheNextRequest) {
    ProxyHarness h;
    h.gateway.route("/api.example.test/kept",
                    ct::test::StubAnswer{.status = 200, .body = std::string(300 * 1024, 'k'), .keep_alive = true});
    RawClient client(h.port());
    auto tls = h.open_tls(client, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    for (int i = 0; i < 3; ++i) {
        tls->send("GET /kept HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
        const auto res = tls->read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body().size(), 300u * 1024);
    }
    EXPECT_EQ(h.gateway.connections(), 1u);
}

// A gateway stand-in that answers the first request of each connection and keeps it open, then
// reads the next request on that kept connection whole and closes without answering.
class DroppingGateway {
  public:
    DroppingGateway() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingGateway() {
        // shutdown wakes the blocked accept and read; close would not.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (const int fd = current_.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() { return acceptor_.local_endpoint().port(); }
    // "METHOD target" of every request read, in order.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    void serve() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_)
                return;
            current_ = socket.native_handle();
            if (stopping_)
                ::shutdown(socket.native_handle(), SHUT_RDWR);
            boost::beast::flat_buffer buffer;
            for (int on_connection = 0;; ++on_connection) {
                http::request<http::string_body> request;
                http::read(socket, buffer, request, ec);
                if (ec)
                    break;
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(std::string(request.method_string()) + " " + std::string(request.target()));
                }
                if (on_connection > 0)
                    break;  // read whole, never answered
                http::response<http::string_body> answer{http::status::ok, 11};
                answer.keep_alive(true);
                answer.body() = "ok";
                answer.prepare_payload();
                http::write(socket, answer, ec);
                if (ec)
                    break;
            }
            current_ = -1;
            socket.close(ec);
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> current_{-1};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// A kept gateway connection that ends after the request was written whole may have run it: only
// a method that is safe to repeat goes again on a new connection.
TEST(TunnelForward, AKeptConnectionThatDropsARequestResendsOnlyWhatIsSafeToRepeat) {
    const struct {
        std::string method;
        unsigned status;
        std::size_t sent_again;  // how often the stand-in read the second request
    } cases[] = {
        {"POST", 502, 1},
        {"PATCH", 502, 1},
        {"DELETE", 502, 1},
        {"GET", 200, 2},
        {"OPTIONS", 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        DroppingGateway gateway;
        ProxyHarness h({}, true, gateway.port());
        RawClient client(h.port());
        auto tls = h.open_tls(client, "api.example.test:443", kApi);
        ASSERT_TRUE(tls);
        tls->send("GET /first HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
        const auto first = tls->read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->result_int(), 200u);
        const std::string body = c.method == "GET" || c.method == "OPTIONS" ? "" : "{\"n\":1}";
        tls->send(c.method + " /again HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto again = tls->read_response();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->result_int(), c.status);
        if (c.status == 502) {
            EXPECT_EQ(again->body(), "The credential gateway request failed");
        }
        const std::vector<std::string> seen = gateway.seen();
        const std::string second = c.method + " /api.example.test/again";
        EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), second)), c.sent_again)
            << ::testing::PrintToString(seen);
    }
}

TEST(ProxyLimits, The65thConnectionIsClosedUntilOneEnds) {
    ProxyHarness h;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<RawClient>(h.port()));
    // Every one of the 64 is served.
    for (auto& c : clients) {
        c->send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c->read_response()->result_int(), 407u);
    }
    {
        RawClient extra(h.port());
        std::string bytes;
        EXPECT_TRUE(extra.sees_end_within(5s, &bytes));
        EXPECT_EQ(bytes, "");
    }
    clients.pop_back();
    EXPECT_TRUE(ct::test::eventually([&] {
        RawClient next(h.port());
        boost::system::error_code ec;
        boost::asio::write(next.socket(), boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")), ec);
        const auto res = next.read_response();
        return res && res->result_int() == 407u;
    }));
}

TEST(ProxyLimits, OpenTunnelsHoldThePermits) {
    ProxyHarness h;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<RawClient>(h.port()));
        ASSERT_TRUE(clients.back()->connect_tunnel("pass.example.test:443", h.token)) << i;
    }
    RawClient extra(h.port());
    std::string bytes;
    EXPECT_TRUE(extra.sees_end_within(5s, &bytes));
    EXPECT_EQ(bytes, "");
}

TEST(ProxyLimits, ReleasingTheProxyEndsEveryConnectionAndTunnel) {
    ProxyHarness h;
    RawClient idle(h.port());
    idle.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.read_response());
    RawClient pass(h.port());
    ASSERT_TRUE(pass.connect_tunnel("pass.example.test:443", h.token));
    RawClient intercepted(h.port());
    auto tls = h.open_tls(intercepted, "api.example.test:443", kApi);
    ASSERT_TRUE(tls);
    const std::uint16_t port = h.port();
    h.proxy.reset();
    EXPECT_TRUE(idle.sees_end_within(1s));
    EXPECT_TRUE(pass.sees_end_within(1s));
    EXPECT_TRUE(tls->sees_end_within(1s));
    EXPECT_TRUE(ct::test::eventually(
        [port] {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
            return ec == boost::asio::error::connection_refused;
        },
        2s));
}

}  // namespace
}  // namespace ct::session_proxy_test
