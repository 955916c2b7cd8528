#include "ct-proxy/upstream_sharing.hpp"

#include "ct-net/ca_bundle.hpp"

namespace ct::proxy {

UpstreamSharing::UpstreamSharing(const net::HttpsClientSettings& client) {
    trust_ = client.trust;
#ifdef CT_TEST_HOOKS
    if (!trust_ && client.trust_anchors_pem)
        trust_ = base::crypto::TrustStore::from_pem(*client.trust_anchors_pem);
#endif
    if (!trust_)
        trust_ = net::embedded_trust_store();
}

net::HttpsClientSettings UpstreamSharing::settings_for(net::HttpsClientSettings client, std::string_view type,
                                                       std::string_view name) {
    client.trust = trust_;
    const std::lock_guard lock(mutex_);
    auto key = std::make_pair(std::string(type), std::string(name));
    auto found = shares_.find(key);
    if (found == shares_.end()) {
        // A share that cannot be made leaves the requests of this credential unshared.
        found = shares_.emplace(std::move(key), net::TransferShare::make()).first;
    }
    client.share = found->second;
    return client;
}

}  // namespace ct::proxy
