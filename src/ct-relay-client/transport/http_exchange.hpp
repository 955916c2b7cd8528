// One HTTP/1.1 exchange with a relay: connect, send one request, read the answer's head and,
// for a 2xx answer, its body within a limit. No proxy, no redirect, one connection per
// exchange. The Beast include stays in the source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

struct HttpExchangeRequest {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string url;     // absolute, http to a loopback address
    std::optional<ct::base::SecretString> authorization;
    std::optional<std::string> json_body;  // sent with Content-Type: application/json
    std::size_t answer_limit = 0;
    // Further header fields, each value already checked by the caller.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is read whatever the status, and one over the limit is reported as such.
    bool read_every_body = false;
};

struct HttpExchangeAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;  // the first Retry-After value
    std::string body;                        // read only for a 2xx status, unless asked for every one
    bool over_limit = false;                 // read_every_body: the body passed the limit (and is empty)
};

// relay_unreachable when the relay cannot be reached, the connect outlasts `limits.connect`,
// the exchange outlasts `limits.exchange`, or reading fails; relay_protocol_error for an
// answer that is not HTTP or whose body passes the limit (a Content-Length above it is refused
// before any body byte; with read_every_body that is `over_limit` instead).
boost::asio::awaitable<RelayResult<HttpExchangeAnswer>> http_exchange(HttpExchangeRequest request,
                                                                      RelayHttpSettings limits);

}  // namespace ct::relay_client
