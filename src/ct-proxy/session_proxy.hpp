// The session proxy of `run`: an HTTP/1.1 proxy on 127.0.0.1 that only takes authenticated
// CONNECTs to port 443. Hosts of the intercepted set are served with a helper-signed leaf and
// their requests go to the credential gateway; other hosts get a plain byte tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ct::proxy {

// The time limits of the proxy; only tests shorten them.
struct SessionProxyLimits {
    std::chrono::milliseconds tls_handshake{10'000};
    std::chrono::milliseconds upstream_connect{10'000};
    std::chrono::milliseconds gateway_request{600'000};
};

using ProxyHeaderFields = std::vector<std::pair<std::string, std::string>>;  // in received order

// The body of a gateway answer, passed on as it arrives.
class ResponseBodySource {
  public:
    virtual ~ResponseBodySource() = default;
    // The next piece of the body; an empty piece is the end. An error means the body broke
    // off: the child's answer must not look complete.
    virtual boost::asio::awaitable<ct::base::Result<std::string>> next() = 0;
    // The next piece when it is here already; nothing when next() would wait for the gateway.
    virtual std::optional<ct::base::Result<std::string>> try_next() { return std::nullopt; }
    // Whether the piece given last was the body's last (the end needs no further next()).
    virtual bool done() const { return false; }
};

struct GatewayResponse {
    unsigned status = 0;
    ProxyHeaderFields fields;                    // every field of the answer, in order
    std::optional<std::uint64_t> content_length;  // when the body comes whole under a length
    bool has_body = true;                        // false for HEAD, 1xx, 204 and 304 answers
    std::unique_ptr<ResponseBodySource> body;    // set when has_body
};

struct TunnelRequest {
    std::string method;
    std::string path;
    ProxyHeaderFields fields;
    std::string body;
};

using TlsServerConfig = std::shared_ptr<boost::asio::ssl::context>;

// What the proxy reaches behind it. A backend supplies sign_leaf and forward_to_gateway; the
// other two are common to every backend (connect_upstream is virtual so that tests can reach
// a local stub).
class ProxyBackend {
  public:
    virtual ~ProxyBackend() = default;

    // The DER of a leaf certificate for the request, or the signer's refusal.
    virtual boost::asio::awaitable<ct::base::Result<std::vector<std::uint8_t>>> sign_leaf(
        const std::string& host, const std::string& csr_pem) = 0;

    // A fresh key, a request signed by sign_leaf and a TLS server configuration with that leaf.
    boost::asio::awaitable<ct::base::Result<TlsServerConfig>> leaf_server_config(const std::string& host);

    // A connection to port 443 of the host: the system resolver's addresses in order, the
    // first that connects.
    virtual boost::asio::awaitable<ct::base::Result<boost::asio::ip::tcp::socket>> connect_upstream(
        const std::string& host);

    virtual boost::asio::awaitable<ct::base::Result<GatewayResponse>> forward_to_gateway(
        const std::string& host, const TunnelRequest& request) = 0;
};

// The running proxy. Releasing it stops everything: no new connection is accepted, and every
// connection and tunnel ends.
class SessionProxy {
  public:
    struct Shared;

    SessionProxy(std::uint16_t port, ct::base::SecretString token, std::shared_ptr<Shared> shared);
    SessionProxy(SessionProxy&&) noexcept;
    SessionProxy& operator=(SessionProxy&&) = delete;
    SessionProxy(const SessionProxy&) = delete;
    ~SessionProxy();

    std::uint16_t port() const noexcept { return port_; }
    // 64 lower-case hexadecimal characters.
    const ct::base::SecretString& token() const noexcept { return token_; }

  private:
    std::uint16_t port_;
    ct::base::SecretString token_;
    std::shared_ptr<Shared> shared_;
};

// How many threads run the executor the proxy is started on.
enum class ProxyRuntime { several_threads, one_thread };

// Starts the proxy on `executor`. On a runtime of several threads every connection and tunnel
// runs on a strand of its own; on one of a single thread (which the caller vouches for) they
// run on the executor itself.
ct::base::Result<SessionProxy> start_session_proxy(const boost::asio::any_io_executor& executor,
                                                   std::shared_ptr<ProxyBackend> backend,
                                                   std::set<std::string, std::less<>> intercepted_hosts,
                                                   SessionProxyLimits limits = {},
                                                   ProxyRuntime runtime = ProxyRuntime::several_threads);

// Sets TCP_NODELAY; errors are ignored (the connection still works, only slower).
void set_no_delay(boost::asio::ip::tcp::socket& socket);

}  // namespace ct::proxy
