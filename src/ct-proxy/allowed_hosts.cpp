/*
 * Tests a host against a list of exact names and wildcard patterns, where one match is enough.
 */
#include "ct-proxy/allowed_hosts.hpp"

#include "ct-base/ascii_case.hpp"

namespace ct::proxy {

namespace {

bool wildcard_matches(std::string_view host, std::string_view suffix) {
    // The size leaves room for a dot and at least one character before it: for "b.test",
    // "x.b.test" matches, "b.test" and "xb.test" do not.
    return host.size() >= suffix.size() + 2 && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts) {
    const std::string lowered = ct::base::ascii_lower(host);
    for (const std::string& pattern : allowed_hosts) {
        if (pattern.size() >= 2 && pattern.starts_with("*.")) {
            if (wildcard_matches(lowered, std::string_view(pattern).substr(2)))
                return true;
        } else if (lowered == pattern) {
            return true;
        }
    }
    return false;
}

}  // namespace ct::proxy
