#include "ct-relay-client/control/relay_url_rules.hpp"

#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

ct::base::Result<std::shared_ptr<RelayClientEntry>> relay_client_for_url(std::string_view url_text) {
    const auto refused = [] { return ct::base::coded_error(kInvalidRelayUrlText); };
    auto url = ct::net::parse_url(url_text);
    if (!url)
        return refused();
    const bool loopback = is_loopback_host(url->host);
    if (!(url->scheme == "https" || (url->scheme == "http" && loopback)))
        return refused();
    if (!url->has_host || url->host.empty() || !url->username.empty() || !url->password.empty() || url->query ||
        url->fragment || url->opaque_path || url->path != "/")
        return refused();
    // The parser leaves out a port equal to the scheme's default, so https with one is on 443.
    if (url->scheme == "https" && url->port)
        return refused();
    auto entry = std::make_shared<RelayClientEntry>();
    entry->text = ct::net::serialize_url(*url);
    entry->url = std::move(*url);
    entry->http.connect = kControlConnectLimit;
    entry->http.exchange = kControlRequestLimit;
    return entry;
}

}  // namespace ct::relay_client
