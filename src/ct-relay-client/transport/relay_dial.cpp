/*
 * Turns a relay URL into a connected TCP stream, and holds the small URL and settings helpers that
 * go with it. dial_relay() picks the target, resolves it and connects, all under one absolute
 * deadline, and reports failure or timeout alike as false. TLS is left to the caller; here the
 * scheme decides only the default port and whether host names may be looked up.
 */
#include "ct-relay-client/transport/relay_dial.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ct-async/use_tuple.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ct::async::use_tuple;

namespace {

// Where to connect: the URL's host and port, or in test builds the loopback port a connect-to
// entry names for them.
std::pair<std::string, std::uint16_t> dial_target(const ct::net::Url& url, const RelayHttpSettings& settings) {
    const bool tls = url.scheme == "https" || url.scheme == "wss";
    // An explicit port wins; otherwise https and wss give 443, other schemes 80.
    const std::uint16_t port = url.port.value_or(tls ? 443 : 80);
#ifdef CT_TEST_HOOKS
    for (const auto& entry : settings.connect_to)
        if (entry.host == url.host && entry.port == port)
            return {"127.0.0.1", entry.target_port};
#else
    (void)settings;
#endif
    return {bare_host(url.host), port};
}

}  // namespace

std::string bare_host(const std::string& host) {
    // "[::1]" becomes "::1". The size test keeps a lone "[" or an empty string away from front(),
    // back() and the subtraction.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string request_target(const ct::net::Url& url) {
    return url.query ? url.path + "?" + *url.query : url.path;
}

std::optional<std::string_view> relay_trust_anchors(const RelayHttpSettings& settings) {
#ifdef CT_TEST_HOOKS
    if (settings.trust_anchors_pem)
        return *settings.trust_anchors_pem;
#else
    (void)settings;
#endif
    return std::nullopt;
}

asio::awaitable<bool> dial_relay(boost::beast::tcp_stream& stream, const ct::net::Url& url,
                                 const RelayHttpSettings& settings, std::chrono::steady_clock::time_point deadline) {
    const bool tls = url.scheme == "https" || url.scheme == "wss";
    const auto [dial_host, dial_port] = dial_target(url, settings);
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer limit(executor, deadline);
    // The resolver has no deadline of its own, so it races a timer; index 1 means the timer
    // finished first. Without TLS only a literal address is accepted: a name such as "localhost"
    // fails here without a lookup.
    auto resolving = co_await (resolver.async_resolve(dial_host, std::to_string(dial_port),
                                                      tls ? tcp::resolver::flags() : tcp::resolver::numeric_host,
                                                      use_tuple) ||
                               limit.async_wait(use_tuple));
    if (resolving.index() == 1)
        co_return false;
    auto [resolve_error, found] = std::get<0>(std::move(resolving));
    if (resolve_error)
        co_return false;
    // One deadline covers the attempts on all resolved endpoints together. It stays on the stream
    // after success, so the caller sets a new one before further I/O.
    stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await stream.async_connect(found, use_tuple);
    (void)endpoint;
    co_return !connect_error;
}

}  // namespace ct::relay_client
