// One request through the credential gateway against the same request sent directly to the
// upstream (the test kit's TLS stub); the client keeps its connection to the gateway alive,
// over HTTP/1.1 and over HTTP/2. The gateway opens a fresh TLS connection to the upstream per
// request, resuming the credential's TLS session. Three direct clients: one that does the
// same (fresh connection, parsed roots, resumed session), one that parses the roots and
// handshakes in full for every request, and one that keeps its TLS connection alive.
// The label names the key exchange the host's OpenSSL configuration offers and the one the
// gateway offers; run it under OPENSSL_CONF naming a file whose system_default section lists
// other Groups (P-384 first, say) to see that the gateway's cost does not follow them.
// Counters: `latency_ratio` (gateway / direct with resumption, median per request) and
// `kept_alive_ratio` (gateway / direct kept alive) for the 1 KiB answer, `throughput_ratio`
// (direct with resumption / gateway) for the 8 MiB answer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ct-net/https_client.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/gateway_kit.hpp"
#include "ct-proxy/raw_h2_client.hpp"
#include "fixture_per_size.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 1024;

// One gateway (its default 50 MiB answer limit) and one upstream route per answer size.
struct Bench {
    explicit Bench(std::size_t n)
        : kit(std::nullopt, std::chrono::seconds(600), ct::proxy::GatewaySettings{}.response_limit) {
        // The stub's and the clients' 8 MiB buffers stay on the heap and are reused: with
        // glibc's moving mmap threshold they came from fresh pages one run and not the next,
        // and the page faults (several times the gateway's own cost) swung both paths.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
        // A small answer goes out in its head's write, as a server writes an answer it has whole.
        const bool small = n <= 16 * 1024;
        kit.stub.route("/data", ct::test::StubAnswer{.status = 200, .body = std::string(n, 'x'), .with_head = small});
        kit.stub.route("/kept", ct::test::StubAnswer{
                                    .status = 200, .body = std::string(n, 'x'), .keep_alive = true, .with_head = small});
        std::tie(token, base) = kit.open();
        ct::net::HttpsClientSettings direct = kit.env->client;
        direct.body_limit = n + 1;
        direct.time_limit = std::chrono::seconds(600);
        unshared = std::make_unique<ct::net::HttpsClient>(direct);
        direct.trust = ct::base::crypto::TrustStore::from_pem(ct::proxy_test::gateway_ca().certificate_pem());
        direct.share = ct::net::TransferShare::make();
        client = std::make_unique<ct::net::HttpsClient>(std::move(direct));
    }

    // The request the gateway makes, sent straight to the upstream with the key it injects.
    std::size_t direct_get() { return direct_get_with(*client); }
    std::size_t direct_get_unshared() { return direct_get_with(*unshared); }

    std::size_t direct_get_with(const ct::net::HttpsClient& with) {
        const std::string authorization = "Bearer " + std::string(ct::proxy_test::kGatewayKey);
        const std::array<std::pair<std::string_view, std::string_view>, 1> headers = {{{"Authorization", authorization}}};
        ct::net::HttpsRequest request;
        request.method = "GET";
        request.url = "https://api.echo.test/data";
        request.headers = headers;
        auto outcome = kit.run([&]() { return with.fetch(request); });
        auto* response = std::get_if<ct::net::BufferedResponse>(&outcome);
        if (!response)
            throw std::runtime_error("the direct request failed");
        return response->body.size();
    }

    ct::proxy_test::GatewayKit kit;
    std::string token, base;
    std::unique_ptr<ct::net::HttpsClient> client;    // fresh connections, resumed sessions
    std::unique_ptr<ct::net::HttpsClient> unshared;  // fresh connections, full handshakes
};

// The same request straight to the upstream over one TLS connection kept alive, as an
// ordinary HTTP library sends it.
class KeptAliveDirect {
  public:
    explicit KeptAliveDirect(Bench& b) : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        tls_.add_certificate_authority(asio::buffer(ct::proxy_test::gateway_ca().certificate_pem()));
        tls_.set_verify_mode(asio::ssl::verify_peer);
        stream_.set_verify_callback(asio::ssl::host_name_verification(ct::proxy_test::kEchoHost));
        SSL_set_tlsext_host_name(stream_.native_handle(), ct::proxy_test::kEchoHost);
        stream_.next_layer().connect({asio::ip::address_v4::loopback(), b.kit.stub.port()});
        stream_.next_layer().set_option(tcp::no_delay(true));
        stream_.handshake(asio::ssl::stream_base::client);
        buffer_.reserve(64 * 1024);
    }

    std::size_t get(std::size_t expected) {
        http::request<http::empty_body> request{http::verb::get, "/kept", 11};
        request.set(http::field::host, ct::proxy_test::kEchoHost);
        request.set(http::field::authorization, "Bearer " + std::string(ct::proxy_test::kGatewayKey));
        http::write(stream_, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.get().body().reserve(expected);
        http::read(stream_, buffer_, parser);
        return parser.get().body().size();
    }

  private:
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ssl::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
};

// HTTP/1.1 to the gateway on one kept-alive connection.
class H1Client {
  public:
    explicit H1Client(Bench& b) : socket_(io_), token_(b.token), host_("127.0.0.1:" + std::to_string(b.kit.gateway->port())) {
        socket_.connect({asio::ip::address_v4::loopback(), b.kit.gateway->port()});
        socket_.set_option(tcp::no_delay(true));
        // Reads of up to 64 KiB, as an ordinary client makes: an empty flat_buffer reads 512
        // bytes at a time, and the benchmark would then time its own system calls.
        buffer_.reserve(64 * 1024);
    }

    // The body goes into storage of the expected size: a body string grown piece by piece
    // would time the client's copies and page faults, not the gateway.
    std::size_t get(std::size_t expected) {
        http::request<http::empty_body> request{http::verb::get, "//api.echo.test/data", 11};
        request.set(http::field::host, host_);
        request.set("x-api-key", token_);
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.get().body().reserve(expected);
        http::read(socket_, buffer_, parser);
        return parser.get().body().size();
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::string token_, host_;
};

// HTTP/2 to the gateway, one stream per request on one connection.
class H2Client {
  public:
    explicit H2Client(Bench& b) : client_(b.kit.gateway->port()) { client_.token = b.token; }

    std::size_t get(std::size_t expected) {
        const std::uint32_t id = next_;
        next_ += 2;
        client_.stream(id).data.reserve(expected);
        client_.request(id, "GET", "//api.echo.test/data");
        if (!client_.until([&] { return client_.stream(id).ended || client_.stream(id).reset; }))
            throw std::runtime_error("the gateway stream did not end");
        const std::size_t size = client_.stream(id).data.size();
        client_.forget(id);
        return size;
    }

  private:
    ct::proxy_test::RawH2 client_;
    std::uint32_t next_ = 1;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Get>
double time_one(const Get& get, std::size_t expected) {
    const auto start = Clock::now();
    const std::size_t size = get();
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (size != expected)
        throw std::runtime_error("a short answer");
    return micros;
}

// "P-384 P-256 (share P-384)": the groups of a ClientHello in its order and its key shares.
std::string describe(const ct::test::StubClientHello& hello) {
    std::string text;
    for (const std::string& group : hello.groups)
        text += (text.empty() ? "" : " ") + group;
    text += " (share";
    for (const std::string& group : hello.key_shares)
        text += " " + group;
    return text + ")";
}

// The key exchange each side offered: the system's, as a plain OpenSSL client of this process
// offers it under the host's configuration, and the gateway's own.
template <typename Connect>
std::string offered_by(Bench& b, const Connect& connect) {
    const std::size_t before = b.kit.stub.client_hellos().size();
    connect();
    const auto hellos = b.kit.stub.client_hellos();
    return hellos.size() > before ? describe(hellos[before]) : "none seen";
}

template <typename Client>
void gateway_case(benchmark::State& state) {
    Bench& b = ct::bench::fixture_for<Bench>(state);
    const auto size = static_cast<std::size_t>(state.range(0));
    Client client(b);
    std::optional<KeptAliveDirect> opened;
    const std::string system_groups = offered_by(b, [&] { opened.emplace(b); });
    KeptAliveDirect& kept = *opened;
    const std::string gateway_groups = offered_by(b, [&] { client.get(size); });
    state.SetLabel("system groups: " + system_groups + "; gateway groups: " + gateway_groups);
    std::vector<double> direct_times, unshared_times, kept_times, times;
    for (auto _ : state) {
        times.push_back(time_one([&] { return client.get(size); }, size));
        state.PauseTiming();
        direct_times.push_back(time_one([&] { return b.direct_get(); }, size));
        unshared_times.push_back(time_one([&] { return b.direct_get_unshared(); }, size));
        kept_times.push_back(time_one([&] { return kept.get(size); }, size));
        state.ResumeTiming();
    }
    state.counters["median_us"] = median(times);
    state.counters["direct_median_us"] = median(direct_times);
    state.counters["direct_full_handshake_median_us"] = median(unshared_times);
    state.counters["direct_kept_alive_median_us"] = median(kept_times);
    if (size == kSmall) {
        state.counters["latency_ratio"] = median(times) / median(direct_times);
        state.counters["kept_alive_ratio"] = median(times) / median(kept_times);
    } else {
        state.counters["throughput_ratio"] = median(direct_times) / median(times);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_GatewayHttp1(benchmark::State& state) { gateway_case<H1Client>(state); }
void BM_GatewayHttp2(benchmark::State& state) { gateway_case<H2Client>(state); }

}  // namespace

BENCHMARK(BM_GatewayHttp1)->Arg(kSmall)->Arg(8 * 1024 * 1024)->UseRealTime();
BENCHMARK(BM_GatewayHttp2)->Arg(kSmall)->Arg(8 * 1024 * 1024)->UseRealTime();
