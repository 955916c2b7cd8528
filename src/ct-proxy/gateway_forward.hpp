// The last step of a gateway request that may go upstream: the credential is checked to be
// the one the request was admitted with, injected, everything the upstream must not see is
// stripped, and the answer comes back with its body streamed and every secret redacted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ct-net/url.hpp"
#include "ct-async/connection_semaphore.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_http.hpp"
#include "ct-vault/records.hpp"

namespace ct::proxy {

struct ForwardRequest {
    GatewayHeaders headers;  // the client's
    std::string type;
    std::string name;
    vault::CredentialRecord record;  // as the route read it
    net::Url url;
    std::string method;
    std::string body;
    std::shared_ptr<Gateway> gateway;
    async::ConnectionPermit permit;  // the request's in-flight permit
    std::uint64_t epoch = 0;
};

using GatewayOutcome = std::variant<GatewayReply, GatewayError>;

// Sends the request upstream, taking its body. On a response the permit passes to the task
// that streams the body; on an error (or when abandoned) it is released at once.
boost::asio::awaitable<GatewayOutcome> forward_upstream(ForwardRequest& request);

// Request headers that never go upstream (lower-case names).
bool is_private_request_header(std::string_view name);
// Upstream response headers that never go back to the client (lower-case names).
bool is_dropped_response_header(std::string_view name);

}  // namespace ct::proxy
