/*
 * Serves the built-in root authorities as PEM text and as one shared store, which a function-local
 * static parses once even when threads race.
 */
#include "ct-net/ca_bundle.hpp"

namespace ct::embedded {
std::string_view mozilla_roots();  // generated at configure time
}  // namespace ct::embedded

namespace ct::net {

std::string_view embedded_ca_bundle() { return ct::embedded::mozilla_roots(); }

std::shared_ptr<const base::crypto::TrustStore> embedded_trust_store() {
    static const std::shared_ptr<const base::crypto::TrustStore> store =
        base::crypto::TrustStore::from_pem(embedded_ca_bundle());
    return store;
}

}  // namespace ct::net
