#include "ct-relay-client/control/relay_url_rules.hpp"

#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

ct::base::Result<std::shared_ptr<RelayClientEntry>> relay_client_for_url(std::string_view url_text) {
    const auto refused = [] { return ct::base::coded_error(kInvalidRelayUrlText); };
    auto url = ct::net::parse_origin_url(url_text);
    if (!url)
        return refused();
    auto entry = std::make_shared<RelayClientEntry>();
    entry->text = ct::net::serialize_url(*url);
    entry->url = std::move(*url);
    entry->http.connect = kControlConnectLimit;
    entry->http.exchange = kControlRequestLimit;
    return entry;
}

}  // namespace ct::relay_client
