// Interception keys and certificates: a fresh P-256 key and request per intercepted CONNECT,
// and the TLS server configuration that serves the leaf the helper signed for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/signing_key.hpp"
#include "ct-proxy/session_proxy.hpp"

namespace ct::proxy {

struct LeafIdentity {
    ct::base::crypto::PrivateKey key;  // P-256, the library clears it when it is freed
    std::string csr_pem;               // "CERTIFICATE REQUEST" with the one SAN DNS:host
};

ct::base::Result<LeafIdentity> make_leaf_request(std::string_view host);

// TLS 1.2 and 1.3, no client authentication, the leaf alone as chain, no application protocol.
// Fails when the certificate's key is not the identity's.
ct::base::Result<TlsServerConfig> build_leaf_server_config(const LeafIdentity& identity,
                                                           std::span<const std::uint8_t> certificate_der);

}  // namespace ct::proxy
