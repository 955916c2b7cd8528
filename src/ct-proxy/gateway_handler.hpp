// One gateway request from its arrival to its reply: loopback Host, no browser, a known
// gateway token and a free in-flight permit are checked before anything else is read; the
// route then runs under the request's time limit and ends at once when the tokens are
// revoked. Every request writes exactly one audit record.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_http.hpp"

namespace ct::proxy {

// Whether the host text is "127.0.0.1:port" or "localhost:port", exactly.
bool is_gateway_host(std::uint16_t port, std::string_view host);

// The JSON error reply of the gateway.
GatewayReply gateway_error_reply(std::uint16_t status, std::string_view message);

// Never fails: every failure becomes a reply. `port` is the gateway's as the request arrived.
boost::asio::awaitable<GatewayReply> handle_gateway_request(const std::shared_ptr<Gateway>& gateway,
                                                               GatewayRequest& request, std::uint16_t port);

}  // namespace ct::proxy
