// Which hosts a credential's proxied calls may reach.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ct::proxy {

// Whether the host (lower-cased in ASCII, nothing else changed: no trimming, a trailing dot
// stays) matches a pattern of the list: "*.name" matches every host one or more labels below
// name but never name itself; any other pattern only the host equal to it byte for byte.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts);

}  // namespace ct::proxy
