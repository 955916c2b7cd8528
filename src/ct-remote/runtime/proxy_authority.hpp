// The helper's ProxyAuthority over the vault-backed certificate authority of ct-proxy.
#pragma once

#include <memory>

#include "ct-base/clock.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-proxy/proxy_ca.hpp"

namespace ct::remote {

class VaultProxyAuthority final : public ProxyAuthority {
  public:
    VaultProxyAuthority(ct::proxy::ProxyCa ca, std::shared_ptr<const ct::base::Clock> clock);

    // The certificate's PEM text exactly as stored.
    std::string certificate_pem() const override;
    // The leaf's DER as unpadded base64url.
    ct::base::Result<std::string> sign_proxy_leaf(std::string_view host, std::string_view csr_pem) override;

  private:
    const ct::proxy::ProxyCa ca_;
    const std::shared_ptr<const ct::base::Clock> clock_;
};

}  // namespace ct::remote
