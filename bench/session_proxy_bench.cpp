// The session proxy against a direct connection: one TLS upstream (the test kit's stub)
// answering N bytes, and a Beast TLS client on a kept-alive connection, straight to it, through
// a plain tunnel, and through an intercepted tunnel whose gateway is the stub's plain listener
// (which writes an answer's head and body apart) or a stand-in that writes each answer in one
// piece, as the credential gateway writes an answer it holds whole.
// The proxied keep-alive cases report their median per request as a ratio to the direct one;
// BM_SessionProxyRoads runs every road in one loop and also gives the proxy's roads against the
// bare relay.
// With the tests built, one intercepted request also goes through a real `run` (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-proxy/session_proxy.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"
#include "ct-proxy/session_proxy_kit.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"
#include "fixture_per_size.hpp"
#ifdef CT_BENCH_RUN_COMMAND
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ct-cli/run_command.hpp"
#include "support/process.hpp"
#include "support/scripted_helper.hpp"
#include "support/test_proxy_ca.hpp"
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kPass = "pass.example.test";
constexpr const char* kApi = "api.example.test";

// The proxy's runtime threads: CT_BENCH_PROXY_THREADS, else 1 (the thread `run` gives its proxy).
int runtime_threads() {
    const char* text = std::getenv("CT_BENCH_PROXY_THREADS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 1;
}

// A plain loopback listener that answers every request of a kept-alive connection with the
// same 200 of N bytes, head and body in one write.
class WholeAnswerGateway {
  public:
    explicit WholeAnswerGateway(std::size_t n)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
          answer_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x')) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WholeAnswerGateway() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(ct::async::use_tuple);
            if (ec)
                co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    // The proxy sends bodiless GETs here: a request ends with its head.
    asio::awaitable<void> serve(tcp::socket socket) {
        socket.set_option(tcp::no_delay(true));
        std::string in;
        for (;;) {
            auto [rec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", ct::async::use_tuple);
            if (rec)
                co_return;
            in.erase(0, head);
            auto [wec, n] = co_await asio::async_write(socket, asio::buffer(answer_), ct::async::use_tuple);
            if (wec)
                co_return;
        }
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::string answer_;
    std::thread thread_;
};

// The least a relay between the client and the upstream costs here: for its one connection, a
// thread per direction that reads and writes with blocking calls, no proxy work at all. A
// reference for the tunnel rows, not a way the proxy could run.
class BareRelay {
  public:
    explicit BareRelay(std::uint16_t upstream_port)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), upstream_port_(upstream_port) {
        accepter_ = std::thread([this] {
            boost::system::error_code ec;
            tcp::socket client(io_);
            acceptor_.accept(client, ec);
            if (ec)
                return;
            tcp::socket upstream(io_);
            upstream.connect({asio::ip::address_v4::loopback(), upstream_port_}, ec);
            if (ec)
                return;
            client.set_option(tcp::no_delay(true));
            upstream.set_option(tcp::no_delay(true));
            client_fd_ = client.native_handle();
            upstream_fd_ = upstream.native_handle();
            std::thread to_upstream([&] { copy(client, upstream); });
            copy(upstream, client);
            to_upstream.join();
        });
    }
    ~BareRelay() {
        // shutdown wakes the blocked accept and reads; close would not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (const int fd : {client_fd_.load(), upstream_fd_.load()})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        accepter_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    static void copy(tcp::socket& from, tcp::socket& to) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = from.read_some(asio::buffer(buffer), ec);
            if (ec || asio::write(to, asio::buffer(buffer.data(), n), ec) != n)
                return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t upstream_port_;
    std::atomic<int> client_fd_{-1}, upstream_fd_{-1};
    std::thread accepter_;
};

// One stub, the proxies, shared by every case of a size.
struct Bench {
    explicit Bench(std::size_t n) : runtime(runtime_threads()), upstream(upstream_ca, {kPass}), whole_gateway(n) {
        ct::test::StubAnswer answer{.status = 200, .body = std::string(n, 'x'), .keep_alive = true};
        upstream.route("/data", answer);
        gateway.route("/api.example.test/data", answer);
        proxy.emplace(start(gateway.port()));
        whole_proxy.emplace(start(whole_gateway.port()));
    }
    ct::proxy::SessionProxy start(std::uint16_t gateway_port) {
        auto backend = std::make_shared<ct::proxy_test::StubUpstreamBackend>(
            ct::proxy_test::bindings_for({kApi}, gateway_port), signer, upstream.port());
        const auto threads = runtime_threads() == 1 ? ct::proxy::ProxyRuntime::one_thread
                                                    : ct::proxy::ProxyRuntime::several_threads;
        return std::move(*ct::proxy::start_session_proxy(runtime.executor(), backend, {kApi}, {}, threads));
    }
    ct::proxy_test::Runtime runtime;
    ct::test::TestCa upstream_ca;
    std::shared_ptr<ct::proxy_test::TestLeafSigner> signer = std::make_shared<ct::proxy_test::TestLeafSigner>();
    ct::test::HttpsStub gateway;
    ct::test::HttpsStub upstream;
    WholeAnswerGateway whole_gateway;
    std::optional<ct::proxy::SessionProxy> proxy;
    std::optional<ct::proxy::SessionProxy> whole_proxy;
};

enum class Road { direct, bare_relay, tunnel, intercept, intercept_whole };

// A Beast TLS client on one connection: direct, or inside a CONNECT tunnel.
class Client {
  public:
    Client(Bench& b, Road road)
        : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        const bool intercepted = road == Road::intercept || road == Road::intercept_whole;
        const std::string host = intercepted ? kApi : kPass;
        tls_.add_certificate_authority(
            asio::buffer(intercepted ? b.signer->ca_pem() : b.upstream_ca.certificate_pem()));
        stream_.set_verify_mode(asio::ssl::verify_peer);
        SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
        auto& socket = stream_.next_layer();
        const ct::proxy::SessionProxy& proxy = road == Road::intercept_whole ? *b.whole_proxy : *b.proxy;
        if (road == Road::bare_relay)
            relay_.emplace(b.upstream.port());
        const std::uint16_t port =
            road == Road::direct ? b.upstream.port() : road == Road::bare_relay ? relay_->port() : proxy.port();
        socket.connect({asio::ip::address_v4::loopback(), port});
        socket.set_option(tcp::no_delay(true));
        if (road != Road::direct && road != Road::bare_relay) {
            const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nProxy-Authorization: Bearer " +
                                        std::string(proxy.token().view()) + "\r\n\r\n";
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
    std::optional<BareRelay> relay_;  // ends after the stream below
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

// Every road in one loop: an iteration times one request on each, in an order that turns with
// the iteration, so that the load of the moment falls on all of them alike. Besides each
// road's ratio to the direct connection, the proxy's two roads are given as ratios to the bare
// relay: what the proxy costs beyond the least any relay costs.
void BM_SessionProxyRoads(benchmark::State& state) {
    Bench& b = ct::bench::fixture_for<Bench>(state);
    constexpr std::array kRoads = {Road::direct, Road::bare_relay, Road::tunnel, Road::intercept, Road::intercept_whole};
    std::vector<std::unique_ptr<Client>> clients;
    for (const Road road : kRoads)
        clients.push_back(std::make_unique<Client>(b, road));
    std::array<std::vector<double>, kRoads.size()> times;
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kRoads.size(); ++i) {
            const std::size_t road = (i + turn) % kRoads.size();
            times[road].push_back(time_one(*clients[road]));
        }
        ++turn;
    }
    std::array<double, kRoads.size()> medians{};
    for (std::size_t i = 0; i < kRoads.size(); ++i)
        medians[i] = median(times[i]);
    const double direct = medians[0], bare = medians[1];
    state.counters["direct_us"] = direct;
    state.counters["bare_relay_to_direct"] = bare / direct;
    state.counters["tunnel_to_direct"] = medians[2] / direct;
    state.counters["intercept_to_direct"] = medians[3] / direct;
    state.counters["intercept_whole_to_direct"] = medians[4] / direct;
    state.counters["tunnel_to_bare_relay"] = medians[2] / bare;
    state.counters["intercept_to_bare_relay"] = medians[3] / bare;
    state.counters["intercept_whole_to_bare_relay"] = medians[4] / bare;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                            static_cast<std::int64_t>(kRoads.size()));
}

void connect_case(benchmark::State& state, Road road) {
    Bench& b = ct::bench::fixture_for<Bench>(state);
    for (auto _ : state) {
        Client c(b, road);
        benchmark::DoNotOptimize(c.get());
    }
}

void BM_SessionProxyDirect(benchmark::State& state) { keep_alive_case(state, Road::direct); }
void BM_SessionProxyBareRelay(benchmark::State& state) { keep_alive_case(state, Road::bare_relay); }
void BM_SessionProxyTunnel(benchmark::State& state) { keep_alive_case(state, Road::tunnel); }
void BM_SessionProxyIntercept(benchmark::State& state) { keep_alive_case(state, Road::intercept); }
void BM_SessionProxyInterceptWholeAnswers(benchmark::State& state) { keep_alive_case(state, Road::intercept_whole); }
void BM_SessionProxyTunnelConnect(benchmark::State& state) { connect_case(state, Road::tunnel); }
void BM_SessionProxyInterceptConnect(benchmark::State& state) { connect_case(state, Road::intercept); }

#ifdef CT_BENCH_RUN_COMMAND
// ---------------------------------------------------------------------------------------------
// One intercepted request through a real `run`: the run command itself (its helper session and
// control channel, the CA file, the binding, the session proxy, the child's environment) with
// a scripted helper that signs leaves with a test proxy CA and binds api.example.test to a
// plain gateway stand-in answering N bytes. The child is curl fetching the URL twice on one
// connection; the same curl fetches the same bytes straight from a TLS server. Reported, as
// medians in microseconds: what the run adds to curl's first request (CONNECT, the leaf signed
// through the helper, the TLS handshake with the proxy) and to its second (an open tunnel).

struct RunRoad {
    explicit RunRoad(std::size_t n) {
        const ct::test::StubAnswer answer{.status = 200, .body = std::string(n, 'x'), .keep_alive = true};
        gateway.route("/api.example.test/data", answer);
        upstream.route("/data", answer);
        helper.ca_pem = ca.certificate_pem;
        helper.signer = [this](const std::string& host, const std::string& csr) {
            return ct::test::sign_test_leaf(ca, host, csr);
        };
        helper.answer = [this](const nlohmann::json& request) {
            if (request.value("op", "") != "gatewayOpen")
                return ct::test::ScriptedRunHelper::error_reply(request);
            return ct::test::ScriptedRunHelper::ok_reply(
                request, {{"base", "http://127.0.0.1:" + std::to_string(gateway.port()) + "/"},
                          {"token", "ct_gateway_token_for_bench"},
                          {"allowed_hosts", {kApi}}});
        };
        std::ofstream(temp.path() / "upstream-ca.pem") << upstream_ca.certificate_pem();
    }

    // curl's time_total of both requests, in microseconds; empty when curl did not report.
    static std::vector<double> times_of(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<double> out;
        for (double seconds; in >> seconds;)
            out.push_back(seconds * 1e6);
        return out.size() == 2 ? out : std::vector<double>{};
    }

    std::vector<std::string> curl(const std::filesystem::path& out) const {
        return {"/bin/sh", "-c",
                "exec /usr/bin/curl -s -o /dev/null -o /dev/null -w '%{time_total}\\n' \"$@\" > \"$0\"",
                out.string()};
    }

    // Both requests through a run.
    std::vector<double> through_run() {
        const std::filesystem::path out = temp.path() / "run-times";
        ct::cli::RunArgs args;
        args.bindings = {{"demo", "api"}};
        args.command = curl(out);
        args.command.push_back("https://api.example.test/data");
        args.command.push_back("https://api.example.test/data");
        ct::cli::RunOptions options;
        options.connect = helper.connector();
        options.temporary_folder = temp.path();
        options.bundle_candidates = {};
        ct::cli::SystemConsole console;
        const auto exit = ct::cli::run_on_runtime(args, console, options);
        if (!exit || *exit != 0)
            return {};
        return times_of(out);
    }

    // Both requests straight to the TLS server.
    std::vector<double> direct() const {
        const std::filesystem::path out = temp.path() / "direct-times";
        std::vector<std::string> argv = curl(out);
        for (const std::string& word :
             {std::string("--cacert"), (temp.path() / "upstream-ca.pem").string(), std::string("--connect-to"),
              std::string(kApi) + ":443:127.0.0.1:" + std::to_string(upstream.port()),
              std::string("https://api.example.test/data"), std::string("https://api.example.test/data")})
            argv.push_back(word);
        if (ct::test::run_program(argv).exit_code() != 0)
            return {};
        return times_of(out);
    }

    ct::test::TempDir temp{"ct-bench-run"};
    ct::test::ScriptedRunHelper helper;
    ct::proxy::ProxyCa ca = ct::test::make_test_proxy_ca();
    ct::test::HttpsStub gateway;  // plain HTTP, as the helper's gateway is
    ct::test::TestCa upstream_ca;
    ct::test::HttpsStub upstream{upstream_ca, {kApi}};
};

void BM_SessionProxyThroughRun(benchmark::State& state) {
    RunRoad& road = ct::bench::fixture_for<RunRoad>(state);
    std::vector<double> first, second;
    for (auto _ : state) {
        const std::vector<double> proxied = road.through_run();
        state.PauseTiming();
        const std::vector<double> straight = road.direct();
        state.ResumeTiming();
        if (proxied.empty() || straight.empty()) {
            state.SkipWithError("a curl run failed");
            return;
        }
        first.push_back(proxied[0] - straight[0]);
        second.push_back(proxied[1] - straight[1]);
    }
    state.counters["first_added_us"] = median(first);
    state.counters["kept_alive_added_us"] = median(second);
}
#endif

}  // namespace

BENCHMARK(BM_SessionProxyDirect)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyBareRelay)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyTunnel)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyIntercept)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyInterceptWholeAnswers)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyRoads)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SessionProxyTunnelConnect)->Name("BM_SessionProxyTunnel/connect")->Arg(1024)->UseRealTime();
BENCHMARK(BM_SessionProxyInterceptConnect)->Name("BM_SessionProxyIntercept/connect")->Arg(1024)->UseRealTime();
#ifdef CT_BENCH_RUN_COMMAND
BENCHMARK(BM_SessionProxyThroughRun)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
