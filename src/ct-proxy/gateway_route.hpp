// Where a gateway request goes once its token is accepted: the credential's configuration
// decides whether the host segment may be reached, the body is read when it is needed, and
// the request is forwarded, or, with an approval context, handed to its approval task unless
// the recovery list answers it as a retry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-async/connection_semaphore.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_forward.hpp"
#include "ct-proxy/gateway_http.hpp"

namespace ct::proxy {

// Request bodies larger than this are refused.
inline constexpr std::uint64_t kGatewayMaxRequestBytes = 20ull * 1024 * 1024;
// Approval-bound request bodies larger than this are refused.
inline constexpr std::size_t kApprovalMaxRequestBytes = 1024 * 1024;

struct RouteInput {
    TokenEntry entry;
    GatewayRequest* request = nullptr;
    std::string host;  // the target's first path segment
    std::string rest;  // what follows it, without the "/"
    std::optional<std::string> query;
    std::shared_ptr<Gateway> gateway;
    async::ConnectionPermit permit;
    std::uint64_t epoch = 0;
};

boost::asio::awaitable<GatewayOutcome> route_gateway_request(RouteInput& in);

GatewayError body_too_large_error();

}  // namespace ct::proxy
