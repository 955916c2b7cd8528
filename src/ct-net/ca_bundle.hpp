// The root authorities built into the program: Debian's Mozilla set as it stood when the
// program was built, concatenated PEM. Outbound TLS trusts these and nothing read from the
// machine at run time, so an authority added locally (an interception proxy's, a developer's
// test CA) never vouches for a service the helper sends credentials to.
#pragma once

#include <memory>
#include <string_view>

#include "ct-base/trust_store.hpp"

namespace ct::net {

std::string_view embedded_ca_bundle();
// The same roots parsed, once per process; none when they cannot be.
std::shared_ptr<const base::crypto::TrustStore> embedded_trust_store();

}  // namespace ct::net
