// The relay API handle: what a link or a control job needs to speak to one relay, built from a
// bound configuration. It opens no connection.
#pragma once

#include <chrono>
#include <string>

#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

// The time limits of every relay exchange.
struct RelayHttpLimits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(10);
};

struct RelayApi {
    std::string base_url;  // relay_url_check's form: its path ends in "/"
    std::string device_id;
    std::string account_id;
    RelayHttpLimits limits;
};

// invalid_relay_configuration when the URL fails relay_url_check.
RelayResult<RelayApi> relay_api_open(const RelayConfig& config);

}  // namespace ct::relay_client
