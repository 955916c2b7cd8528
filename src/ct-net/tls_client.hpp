// The TLS client set-up every direct TLS connection of the programs shares: one context per
// connection, TLS 1.2 or 1.3, the peer verified against the built-in web roots only (nothing
// read from the machine's certificate folders), no client certificate; and the peer's name
// (SNI and the host check, or the address check for an IP literal) set on every connection,
// since the stream checks no name unless told.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "ct-base/result.hpp"

namespace ct::net {

// `anchors_pem` replaces the built-in roots; only test builds pass one.
ct::base::Result<std::unique_ptr<boost::asio::ssl::context>> tls_client_context(
    std::optional<std::string_view> anchors_pem = std::nullopt);

// True when `host` is an IP address literal (an IPv6 one without brackets).
bool is_ip_literal(const std::string& host);

// SNI and the host check for a name, the address check for an IP literal; false when OpenSSL
// refuses the name.
bool set_tls_peer_name(SSL* ssl, const std::string& host);

}  // namespace ct::net
