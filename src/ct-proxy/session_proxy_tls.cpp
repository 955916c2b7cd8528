#include "ct-proxy/session_proxy_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "ct-base/result.hpp"
#include "ct-base/x509.hpp"
#include "ct-proxy/proxy_ca.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;

Result<LeafIdentity> make_leaf_request(std::string_view host) {
    if (!is_valid_proxy_host(host))
        return Error::invalid("Invalid proxy host");
    auto key = ct::base::crypto::generate_p256_key();
    if (!key)
        return Error::other("Cannot generate proxy leaf key");
    auto csr = ct::base::x509::certificate_request_pem(*key, host);
    if (!csr)
        return Error::other("Cannot create proxy CSR");
    return LeafIdentity{std::move(*key), std::move(*csr)};
}

Result<TlsServerConfig> build_leaf_server_config(const LeafIdentity& identity,
                                                 std::span<const std::uint8_t> certificate_der) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        ERR_clear_error();
        return Error::other("Invalid TLS protocol configuration");
    }
    context->set_verify_mode(asio::ssl::verify_none);
    const auto key_der = identity.key.pkcs8_der();
    if (!key_der)
        return Error::other("Proxy leaf certificate does not match its key");
    boost::system::error_code ec;
    context->use_certificate(asio::buffer(certificate_der.data(), certificate_der.size()), asio::ssl::context::asn1, ec);
    if (!ec)
        context->use_private_key(asio::buffer(key_der->data(), key_der->size()), asio::ssl::context::asn1, ec);
    if (ec || SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return Error::other("Proxy leaf certificate does not match its key");
    }
    return context;
}

asio::awaitable<Result<TlsServerConfig>> ProxyBackend::leaf_server_config(const std::string& host) {
    CT_CO_ASSIGN_OR_RETURN(const auto identity, make_leaf_request(host));
    const std::string& csr = identity.csr_pem;
    CT_CO_ASSIGN_OR_RETURN(const auto certificate, co_await sign_leaf(host, csr));
    co_return build_leaf_server_config(identity, certificate);
}

}  // namespace ct::proxy
