// The presence WebSocket of a relay session: opened with the session's Authorization and the
// subprotocol the relay must echo, then one reading side (one message at a time; Pings are
// answered by the WebSocket layer itself during a read) and one writing side (one message at a
// time, each within its own deadline). Messages and frames of at most 1 MiB. The Beast include
// stays in the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

inline constexpr std::string_view kPresenceSubprotocol = "ct-relay-v1";
inline constexpr std::size_t kWsMessageLimit = 1'048'576;
inline constexpr std::size_t kWsBufferSize = 131'072;

struct WsConnectRequest {
    std::string url;  // ws:// or wss://
    ct::base::SecretString authorization;
    // TCP, TLS and the upgrade together.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
};

// The relay answered the upgrade with an HTTP status of its own.
struct WsUpgradeRefused {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;  // the first Retry-After value
};

// One message read, or why the reading side has ended.
struct WsMessage {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::failed;
    std::string data;  // the text of a text message
};

class WsSession {
  public:
    struct State;
    explicit WsSession(std::unique_ptr<State> state);
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;
    // Drops the connection without a closing handshake.
    ~WsSession();

    // Called on the reading side for each Pong control frame, before the read goes on.
    void on_pong(std::function<void()> seen);

    // The next message; a Close frame, the end of the stream and every read failure (a
    // message over the limit among them) end the reading side.
    boost::asio::awaitable<WsMessage> read();

    // One text message written and flushed within `limit`; relay_unreachable otherwise.
    boost::asio::awaitable<RelayStatus> send_with_deadline(std::string_view text,
                                                           std::chrono::steady_clock::duration limit);
    // A Close frame without a status code, within `limit`; relay_unreachable otherwise.
    boost::asio::awaitable<RelayStatus> send_close(std::chrono::steady_clock::duration limit);

  private:
    std::unique_ptr<State> state_;
};

using WsConnected = std::variant<std::unique_ptr<WsSession>, WsUpgradeRefused>;

// The connection, or the relay's HTTP answer in place of the upgrade. relay_unreachable when the
// limit passes first or the relay cannot be reached (names, TCP, TLS, I/O);
// relay_protocol_error for a handshake that breaks the WebSocket rules, the subprotocol not
// echoed exactly among them. `settings` carries the test builds' TLS anchors and connect-to map.
boost::asio::awaitable<RelayResult<WsConnected>> ws_connect(WsConnectRequest request, const RelayHttpSettings& settings);

}  // namespace ct::relay_client
