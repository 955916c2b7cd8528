// The session proxy's test kit: a runtime on two threads, an authority and a signer made for
// the test, a backend that sends plain tunnels to a local stub, and a raw client over real
// sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ct-proxy/proxy_ca.hpp"
#include "ct-proxy/session_proxy.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"

namespace ct::proxy_test {

// An io_context run by `threads` threads for as long as the object lives.
class Runtime {
  public:
    explicit Runtime(int threads = 2);
    ~Runtime();
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// An authority in memory, as the helper's session-proxy authority would be.
ct::proxy::ProxyCa make_test_proxy_ca();

struct SignCall {
    std::string type, name, host, csr_pem;
};

enum class SignerMode { sign, refuse, other_key };

// Signs with sign_proxy_leaf over a test authority and records every call.
class TestLeafSigner : public ct::proxy::LeafSigner {
  public:
    TestLeafSigner();
    boost::asio::awaitable<ct::base::Result<std::vector<std::uint8_t>>> sign(
        const std::string& type, const std::string& name, const std::string& host, const std::string& csr_pem) override;

    std::vector<SignCall> calls() const;
    const std::string& ca_pem() const { return ca_pem_; }
    std::atomic<SignerMode> mode{SignerMode::sign};

  private:
    ct::proxy::ProxyCa ca_;
    std::string ca_pem_;
    mutable std::mutex mutex_;
    std::vector<SignCall> calls_;
};

// A gateway backend whose plain tunnels reach 127.0.0.1 at a stub's port (or never connect).
class StubUpstreamBackend : public ct::proxy::GatewayBackend {
  public:
    StubUpstreamBackend(ct::proxy::ProxyBindingMap bindings, std::shared_ptr<ct::proxy::LeafSigner> signer,
                        std::optional<std::uint16_t> upstream_port);
    boost::asio::awaitable<ct::base::Result<boost::asio::ip::tcp::socket>> connect_upstream(
        const std::string& host) override;
    std::atomic<int> upstream_calls{0};

  private:
    std::optional<std::uint16_t> upstream_port_;
};

ct::proxy::ProxyBindingMap bindings_for(const std::vector<std::string>& hosts, std::uint16_t gateway_port,
                                        const std::string& token = "ct_test_gateway_token");

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// A blocking client on a real socket; every read gives up after a few seconds.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port);
    void send(std::string_view bytes);
    // A whole response (HEAD answers: set `head`).
    std::optional<Response> read_response(bool head = false);
    // Only the head (the 200 to a CONNECT).
    std::optional<Response> read_head();
    // Whether the peer ends the connection (end of stream or reset) within `limit` without
    // sending a byte more; `bytes` gets what arrived.
    bool sees_end_within(std::chrono::milliseconds limit, std::string* bytes = nullptr);
    // CONNECT with the token; true on a 200.
    bool connect_tunnel(const std::string& authority, const std::string& token);
    void shutdown_send();
    // Exactly n bytes (fewer when the connection ends or nothing comes for a while).
    std::string read_exact(std::size_t n);

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// A TLS client inside a tunnel of a RawClient.
class TunnelTls {
  public:
    // `protocols`: e.g. TLS 1.1 only; `alpn`: wire-form protocol list to offer.
    TunnelTls(RawClient& client, const std::string& ca_pem, const std::string& host, int max_version = 0,
              const std::string& alpn = {});
    bool handshake();
    std::string selected_alpn();
    int peer_chain_length();
    std::string peer_public_key_der();
    std::string peer_certificate_der();
    void send(std::string_view bytes);
    std::optional<Response> read_response(bool head = false);
    bool sees_end_within(std::chrono::milliseconds limit);
    // Exactly n bytes as they arrive (fewer when the connection ends or nothing comes for a while).
    std::string read_exact(std::size_t n);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream() { return stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

  private:
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream_;
    boost::beast::flat_buffer buffer_;
};

std::string random_bytes_text(std::size_t n);

// Writes `text` to a new file in a fresh temporary folder; gives its path.
std::string write_temp_file(const std::string& name, const std::string& text);

}  // namespace ct::proxy_test
