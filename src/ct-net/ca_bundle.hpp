// The root authorities built into the program: Debian's Mozilla set as it stood when the
// program was built, concatenated PEM. Outbound TLS trusts these and nothing read from the
// machine at run time, so an authority added locally (an interception proxy's, a developer's
// test CA) never vouches for a service the helper sends credentials to.
#pragma once

#include <string_view>

namespace ct::net {

std::string_view embedded_ca_bundle();

}  // namespace ct::net
