// Which relays a control job may name, and the client kept for each: the relay's URL in normal
// form, the HTTP settings of every request to it, and the tables that every job for that
// relay shares (session tokens, accounts, presence sockets), each behind its own lock. Only an
// origin on port 443 over https, or plain http to a loopback address, is a relay here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ct-async/async_lock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/url.hpp"
#include "ct-relay-client/link/relay_api.hpp"
#include "ct-relay-client/transport/ws_session.hpp"

namespace ct::relay_client {

// A session token the relay gave for a device, and when it expires (UNIX seconds).
struct ControlToken {
    ct::base::SecretString token;
    std::int64_t exp = 0;
};

// Orders tokens by their bytes, so that a token can key a table without a plain copy.
struct SecretOrder {
    bool operator()(const ct::base::SecretString& a, const ct::base::SecretString& b) const {
        return a.view() < b.view();
    }
};

// The tables of one relay. Whoever needs more than one takes them in this order: tokens,
// accounts, sockets.
struct TokenTable {
    ct::async::AsyncLock lock;
    std::map<std::string, ControlToken> by_device;
};
struct AccountTable {
    ct::async::AsyncLock lock;
    std::map<std::string, std::string> by_device;
};
struct SocketTable {
    ct::async::AsyncLock lock;
    std::map<ct::base::SecretString, std::unique_ptr<WsSession>, SecretOrder> by_token;
};

// Connect limit and whole-request limit of every control request.
inline constexpr auto kControlConnectLimit = std::chrono::seconds(5);
inline constexpr auto kControlRequestLimit = std::chrono::seconds(15);

struct RelayClientEntry {
    ct::net::Url url;
    std::string text;  // the URL's normal form
    RelayHttpSettings http;
    TokenTable tokens;
    AccountTable accounts;
    SocketTable sockets;
};

// The client of the relay at `url_text`. "invalid_relay_url" unless it is an absolute URL
// with scheme https on port 443, or http to a loopback host on any port, with a host, no user
// name, password, query or fragment, and the path exactly "/".
ct::base::Result<std::shared_ptr<RelayClientEntry>> relay_client_for_url(std::string_view url_text);

}  // namespace ct::relay_client
