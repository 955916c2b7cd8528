// What the gateway's upstream requests share to make each new connection cheap: the roots,
// parsed once, and for each credential its own TLS sessions and name lookups. Nothing one
// credential's requests set up is used for another's, and no connection is ever shared:
// every request still opens its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ct-net/https_client.hpp"

namespace ct::proxy {

class UpstreamSharing {
  public:
    // The roots of `client` (its test anchors where a test build gives some), parsed now.
    explicit UpstreamSharing(const net::HttpsClientSettings& client);

    // `client` with the parsed roots and the share of the credential type/name.
    net::HttpsClientSettings settings_for(net::HttpsClientSettings client, std::string_view type,
                                          std::string_view name);

  private:
    std::shared_ptr<const base::crypto::TrustStore> trust_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<net::TransferShare>, std::less<>> shares_;
};

}  // namespace ct::proxy
