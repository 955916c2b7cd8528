#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

RelayResult<RelayApi> relay_api_open(const RelayConfig& config) {
    auto url = relay_url_check(config.relay_url);
    if (!url)
        return RelayClientErrorCode::invalid_relay_configuration;
    return RelayApi{std::move(*url), config.device_id, config.account_id, RelayHttpSettings{}};
}

}  // namespace ct::relay_client
