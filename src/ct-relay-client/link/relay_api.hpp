// The relay API handle: what a link or a control job needs to speak to one relay, built from a
// bound configuration. It opens no connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#ifdef CT_TEST_HOOKS
#include "ct-net/https_client.hpp"
#endif

#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

// The time limits of every relay exchange; test builds may also replace the trust anchors and
// send a host:port to a port of 127.0.0.1.
struct RelayHttpSettings {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(10);
#ifdef CT_TEST_HOOKS
    std::optional<std::string> trust_anchors_pem;
    std::vector<ct::net::ConnectTo> connect_to;
#endif
};

struct RelayApi {
    std::string base_url;  // relay_url_check's form: its path ends in "/"
    std::string device_id;
    std::string account_id;
    RelayHttpSettings limits;
};

// invalid_relay_configuration when the URL fails relay_url_check.
RelayResult<RelayApi> relay_api_open(const RelayConfig& config);

}  // namespace ct::relay_client
