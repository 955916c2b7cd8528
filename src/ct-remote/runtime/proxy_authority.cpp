/*
 * Signs proxy leaf certificates with an authority and a clock fixed at construction, passing a
 * signing failure on unchanged and turning the DER bytes of a success into text.
 */
#include "ct-remote/runtime/proxy_authority.hpp"

#include "ct-base/base64url.hpp"

namespace ct::remote {

VaultProxyAuthority::VaultProxyAuthority(ct::proxy::ProxyCa ca, std::shared_ptr<const ct::base::Clock> clock)
    : ca_(std::move(ca)), clock_(std::move(clock)) {}

std::string VaultProxyAuthority::certificate_pem() const { return ca_.certificate_pem; }

ct::base::Result<std::string> VaultProxyAuthority::sign_proxy_leaf(std::string_view host, std::string_view csr_pem) {
    auto der = ct::proxy::sign_proxy_leaf(ca_, host, csr_pem, *clock_);
    if (!der)
        return std::move(der).error();
    return ct::base::base64url_encode(*der);
}

}  // namespace ct::remote
