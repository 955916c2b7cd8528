/*
 * Builds a TLS client context limited to versions 1.2 and 1.3 that checks the peer's chain against
 * the given anchors or the embedded bundle, then sets on each SSL object the name or address the
 * certificate must carry. The context alone accepts a valid certificate for any name, so
 * set_tls_peer_name has to succeed before the handshake.
 */
#include "ct-net/tls_client.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include "ct-net/ca_bundle.hpp"

namespace ct::net {

namespace asio = boost::asio;

ct::base::Result<std::unique_ptr<asio::ssl::context>> tls_client_context(std::optional<std::string_view> anchors_pem) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return ct::base::Error::other("TLS versions could not be set");
    context->set_verify_mode(asio::ssl::verify_peer);
    const std::string_view anchors = anchors_pem ? *anchors_pem : embedded_ca_bundle();
    boost::system::error_code ec;
    context->add_certificate_authority(asio::buffer(anchors.data(), anchors.size()), ec);
    if (ec)
        return ct::base::Error::other(ec.message());
    return context;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code not_address;
    (void)asio::ip::make_address(host, not_address);
    return !not_address;
}

bool set_tls_peer_name(SSL* ssl, const std::string& host) {
    if (is_ip_literal(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace ct::net
