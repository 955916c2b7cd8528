// The presence WebSocket of a relay session: opened with the session's Authorization and the
// subprotocol the relay must echo, then one reading side (one message at a time; Pings are
// answered by the WebSocket layer itself during a read) and one writing side (one message at a
// time, each within its own deadline). Messages and frames of at most 1 MiB unless the connect
// asks for less. The Beast include stays in the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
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
    // The largest message (and so frame) read; a larger one is a read failure.
    std::size_t message_limit = kWsMessageLimit;
};

// The relay answered the upgrade with an HTTP status of its own.
struct WsUpgradeRefused {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;  // the first Retry-After value
};

// The relay upgraded but did not echo the subprotocol byte for byte; the socket is dropped.
struct WsWrongSubprotocol {};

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
    // Drops the connection without a closing handshake (a read left waiting by read_within
    // ends with it).
    ~WsSession();

    // The executor the connection was made on. A session that uses read_within must be used
    // only from tasks on it, which must be a strand (or a single thread).
    boost::asio::any_io_executor executor() const;

    // Called on the reading side for each Pong control frame, before the read goes on.
    void on_pong(std::function<void()> seen);

    // The next message; a Close frame, the end of the stream and every read failure (a
    // message over the limit among them) end the reading side.
    boost::asio::awaitable<WsMessage> read();
    // The next message if one comes within `limit`, else none. A read still waiting then is not
    // given up: the message it brings is the one the next call returns. Not to be mixed with
    // read().
    boost::asio::awaitable<std::optional<WsMessage>> read_within(std::chrono::steady_clock::duration limit);

    // One text message written and flushed within `limit`; relay_unreachable otherwise.
    boost::asio::awaitable<RelayStatus> send_with_deadline(std::string_view text,
                                                           std::chrono::steady_clock::duration limit);
    // A Close frame without a status code, within `limit`; relay_unreachable otherwise.
    boost::asio::awaitable<RelayStatus> send_close(std::chrono::steady_clock::duration limit);

  private:
    std::unique_ptr<State> state_;
};

using WsConnected = std::variant<std::unique_ptr<WsSession>, WsUpgradeRefused, WsWrongSubprotocol>;

// The connection, the relay's HTTP answer in place of the upgrade, or an upgrade without the
// subprotocol. relay_unreachable when the limit passes first or the relay cannot be reached
// (names, TCP, TLS, I/O); relay_protocol_error for a handshake that breaks the WebSocket rules.
// The connection is made on the awaiting task's executor. `settings` carries the test builds' TLS anchors and connect-to map.
boost::asio::awaitable<RelayResult<WsConnected>> ws_connect(WsConnectRequest request, const RelayHttpSettings& settings);

}  // namespace ct::relay_client
