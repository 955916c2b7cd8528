// The session proxy against a direct connection: one TLS upstream (the test kit's stub)
// answering N bytes, and a Beast TLS client on a kept-alive connection, straight to it, through
// a plain tunnel, and through an intercepted tunnel whose gateway is the stub's plain listener.
// The proxied keep-alive cases report their median per request as a ratio to the direct one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ct-proxy/session_proxy.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"
#include "ct-proxy/session_proxy_kit.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"
#include "fixture_per_size.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kPass = "pass.example.test";
constexpr const char* kApi = "api.example.test";

// The proxy's runtime threads: CT_BENCH_PROXY_THREADS, else 2 (a multi-threaded runtime as in `run`).
int runtime_threads() {
    const char* text = std::getenv("CT_BENCH_PROXY_THREADS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

// One stub, one proxy, shared by every case of a size.
struct Bench {
    explicit Bench(std::size_t n) : runtime(runtime_threads()), upstream(upstream_ca, {kPass}) {
        ct::test::StubAnswer answer{.status = 200, .body = std::string(n, 'x'), .keep_alive = true};
        upstream.route("/data", answer);
        gateway.route("/api.example.test/data", answer);
        backend = std::make_shared<ct::proxy_test::StubUpstreamBackend>(
            ct::proxy_test::bindings_for({kApi}, gateway.port()), signer, upstream.port());
        auto started = ct::proxy::start_session_proxy(runtime.executor(), backend, {kApi});
        proxy.emplace(std::move(*started));
    }
    ct::proxy_test::Runtime runtime;
    ct::test::TestCa upstream_ca;
    std::shared_ptr<ct::proxy_test::TestLeafSigner> signer = std::make_shared<ct::proxy_test::TestLeafSigner>();
    ct::test::HttpsStub gateway;
    ct::test::HttpsStub upstream;
    std::shared_ptr<ct::proxy_test::StubUpstreamBackend> backend;
    std::optional<ct::proxy::SessionProxy> proxy;
};

enum class Road { direct, tunnel, intercept };

// A Beast TLS client on one connection: direct, or inside a CONNECT tunnel.
class Client {
  public:
    Client(Bench& b, Road road)
        : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        const std::string host = road == Road::intercept ? kApi : kPass;
        tls_.add_certificate_authority(
            asio::buffer(road == Road::intercept ? b.signer->ca_pem() : b.upstream_ca.certificate_pem()));
        stream_.set_verify_mode(asio::ssl::verify_peer);
        SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
        auto& socket = stream_.next_layer();
        const std::uint16_t port = road == Road::direct ? b.upstream.port() : b.proxy->port();
        socket.connect({asio::ip::address_v4::loopback(), port});
        socket.set_option(tcp::no_delay(true));
        if (road != Road::direct) {
            const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nProxy-Authorization: Bearer " +
                                        std::string(b.proxy->token().view()) + "\r\n\r\n";
            asio::write(socket, asio::buffer(connect));
            http::response_parser<http::empty_body> parser;
            parser.skip(true);
            http::read_header(socket, buffer_, parser);
        }
        stream_.handshake(asio::ssl::stream_base::client);
        host_ = host;
    }

    std::size_t get() {
        http::request<http::empty_body> req{http::verb::get, "/data", 11};
        req.set(http::field::host, host_);
        http::write(stream_, req);
        http::response<http::string_body> res;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(stream_, buffer_, parser);
        return parser.get().body().size();
    }

  private:
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ssl::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
    std::string host_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double time_one(Client& c) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(c.get());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void keep_alive_case(benchmark::State& state, Road road) {
    Bench& b = ct::bench::fixture_for<Bench>(state);
    Client direct(b, Road::direct);
    Client proxied(b, road);
    std::vector<double> direct_times, times;
    for (auto _ : state) {
        times.push_back(time_one(proxied));
        state.PauseTiming();
        direct_times.push_back(time_one(direct));
        state.ResumeTiming();
    }
    state.counters["median_us"] = median(times);
    if (road != Road::direct)
        state.counters["ratio_to_direct"] = median(times) / median(direct_times);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void connect_case(benchmark::State& state, Road road) {
    Bench& b = ct::bench::fixture_for<Bench>(state);
    for (auto _ : state) {
        Client c(b, road);
        benchmark::DoNotOptimize(c.get());
    }
}

void BM_SessionProxyDirect(benchmark::State& state) { keep_alive_case(state, Road::direct); }
void BM_SessionProxyTunnel(benchmark::State& state) { keep_alive_case(state, Road::tunnel); }
void BM_SessionProxyIntercept(benchmark::State& state) { keep_alive_case(state, Road::intercept); }
void BM_SessionProxyTunnelConnect(benchmark::State& state) { connect_case(state, Road::tunnel); }
void BM_SessionProxyInterceptConnect(benchmark::State& state) { connect_case(state, Road::intercept); }

}  // namespace

BENCHMARK(BM_SessionProxyDirect)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyTunnel)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyIntercept)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyTunnelConnect)->Name("BM_SessionProxyTunnel/connect")->Arg(1024)->UseRealTime();
BENCHMARK(BM_SessionProxyInterceptConnect)->Name("BM_SessionProxyIntercept/connect")->Arg(1024)->UseRealTime();
