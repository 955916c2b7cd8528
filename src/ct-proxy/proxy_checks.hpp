// The rules every proxied request passes before anything is sent or shown to the owner: the
// credential must have a proxy configuration, the method must be one of six, and the URL must
// be plain https to the default port of a host the credential allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-net/url.hpp"
#include "ct-vault/records.hpp"

namespace ct::proxy {

inline constexpr std::size_t kMaxUrlBytes = 8000;

// check_proxy_url, checks in this order: at most 8000 bytes ("url must be a string"), an
// absolute URL ("Invalid url"), scheme https, no user name or password, the default port,
// a host that host_allowed admits. A host beyond ASCII is compared as its A-label
// (https://bücher.example/ as xn--bcher-kva.example), the form the allowed-host patterns are
// written in. Gives the parsed URL.
ct::base::Result<ct::net::Url> check_proxy_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

struct ProxyTarget {
    std::string method;  // upper case
    ct::net::Url url;
};

// check_proxy_method: the record must carry a proxy configuration; the method (upper-cased,
// GET when absent) one of GET, PUT, POST, HEAD, PATCH, DELETE ("Unsupported method"); then
// check_proxy_url with the configuration's allowed hosts.
ct::base::Result<ProxyTarget> check_proxy_method(const ct::vault::CredentialRecord& record,
                                                 const std::optional<std::string>& method, std::string_view url);

// "METHOD hostpath": the method upper-cased (GET when absent), a space, the URL's host and
// path, cut to 300 characters (the host as its A-label); nothing when the URL does not parse.
std::optional<std::string> summarize_http_request(const std::optional<std::string>& method, std::string_view url);

}  // namespace ct::proxy
