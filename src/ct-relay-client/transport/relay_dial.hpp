// Reaching a relay: where to connect for a URL, and the TCP connection itself within a
// deadline. Shared by the HTTP exchanges and the presence WebSocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "ct-net/url.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

// The host as a resolver and a TLS name check take it: an IPv6 literal without its brackets.
std::string bare_host(const std::string& host);

// The request target of a URL: its path and, when it has one, "?" and its query.
std::string request_target(const ct::net::Url& url);

// The trust anchors that replace the built-in roots (test builds only; none otherwise).
std::optional<std::string_view> relay_trust_anchors(const RelayHttpSettings& settings);

// Resolves the URL's host (only TLS URLs resolve names; plain ones take address literals) and
// connects `stream` to it, both before `deadline`. False when either fails or is late; the
// stream's expiry is left at `deadline`.
boost::asio::awaitable<bool> dial_relay(boost::beast::tcp_stream& stream, const ct::net::Url& url,
                                        const RelayHttpSettings& settings,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace ct::relay_client
