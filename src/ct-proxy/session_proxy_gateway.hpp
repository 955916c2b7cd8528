// The backend the run command uses: leaves signed by the helper for the bound hosts, and every
// request inside an intercepted tunnel handed to the helper's loopback credential gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "ct-base/result.hpp"
#include "ct-proxy/session_proxy.hpp"
#include "ct-proxy/session_proxy_rules.hpp"

namespace ct::proxy {

// The helper's signing of proxy leaves, as the run command reaches it.
class LeafSigner {
  public:
    virtual ~LeafSigner() = default;
    virtual boost::asio::awaitable<ct::base::Result<std::vector<std::uint8_t>>> sign(
        const std::string& type, const std::string& name, const std::string& host, const std::string& csr_pem) = 0;
};

class GatewayClient;

class GatewayBackend : public ProxyBackend {
  public:
    GatewayBackend(ProxyBindingMap bindings, std::shared_ptr<LeafSigner> signer,
                   std::chrono::milliseconds request_limit);
    ~GatewayBackend() override;

    boost::asio::awaitable<ct::base::Result<std::vector<std::uint8_t>>> sign_leaf(const std::string& host,
                                                                                 const std::string& csr_pem) override;
    boost::asio::awaitable<ct::base::Result<GatewayResponse>> forward_to_gateway(
        const std::string& host, const TunnelRequest& request) override;

  private:
    ProxyBindingMap bindings_;
    // Each host's gateway address, with the `host` field text its requests carry.
    struct GatewayAddress {
        boost::asio::ip::tcp::endpoint endpoint;
        std::string host_field;
    };
    std::map<std::string, GatewayAddress, std::less<>> endpoints_;
    std::shared_ptr<LeafSigner> signer_;
    std::unique_ptr<GatewayClient> client_;
};

// Checks the bindings (see the rules) and builds the backend that serves them.
ct::base::Result<std::shared_ptr<GatewayBackend>> validate_proxy_bindings(
    std::vector<ProxyBinding> bindings, std::shared_ptr<LeafSigner> signer,
    std::chrono::milliseconds request_limit = SessionProxyLimits{}.gateway_request);

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves HTTP/1.1 inside an intercepted tunnel of `host` until the client goes away, one
// request after another: each is checked, its body collected, and it is forwarded with
// `backend.forward_to_gateway`, the answer streamed back.
boost::asio::awaitable<void> serve_tunnel_requests(TlsStream& stream, const std::string& host,
                                                   ProxyBackend& backend);

// Writes one of the proxy's own answers (the status and its text, the length, nothing else).
// Gives whether the write succeeded.
boost::asio::awaitable<bool> write_text_answer(boost::asio::ip::tcp::socket& stream, const TextResponse& text,
                                               unsigned version, bool keep_alive);
boost::asio::awaitable<bool> write_text_answer(TlsStream& stream, const TextResponse& text, unsigned version,
                                               bool keep_alive);

// The largest request head the proxy reads, on its own connections and inside tunnels.
inline constexpr std::uint32_t kMaxRequestHeadBytes = 400 * 1024;

}  // namespace ct::proxy
