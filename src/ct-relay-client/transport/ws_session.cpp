/*
 * Dials a relay, runs the TLS handshake for wss, upgrades to WebSocket and then carries messages
 * both ways. ws_connect goes through dial_relay, the optional TLS handshake and upgrade, which
 * wraps the finished stream in an OpenStream and hands it out as a WsSession. The session only
 * forwards to that object through the State interface, so callers need not know whether TLS is
 * underneath. Asynchronous calls yield their error code in a tuple, which is mapped to a WsMessage
 * kind or a RelayClientErrorCode.
 */
#include "ct-relay-client/transport/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-net/tls_client.hpp"
#include "ct-net/url.hpp"
#include "ct-relay-client/transport/relay_dial.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using ct::async::use_tuple;
using Duration = std::chrono::steady_clock::duration;

// The open stream behind the session, plain or over TLS.
struct WsSession::State {
    virtual ~State() = default;
    virtual asio::any_io_executor executor() const = 0;
    virtual void on_pong(std::function<void()> seen) = 0;
    virtual asio::awaitable<WsMessage> read() = 0;
    virtual asio::awaitable<std::optional<WsMessage>> read_within(Duration limit) = 0;
    virtual asio::awaitable<RelayStatus> send(std::string_view text, Duration limit) = 0;
    virtual asio::awaitable<RelayStatus> close(Duration limit) = 0;
};

namespace {

template <class Ws>
asio::awaitable<WsMessage> read_message(Ws& ws, std::size_t limit) {
    beast::flat_buffer buffer(limit);
    auto [error, size] = co_await ws.async_read(buffer, use_tuple);
    (void)size;
    // Beast reports error::closed once the peer's Close frame has been handled; a stream that
    // breaks off without one gives another code and becomes failed.
    if (error == websocket::error::closed)
        co_return WsMessage{WsMessage::Kind::closed, {}};
    if (error)
        co_return WsMessage{WsMessage::Kind::failed, {}};
    if (ws.got_binary())
        co_return WsMessage{WsMessage::Kind::binary, {}};
    co_return WsMessage{WsMessage::Kind::text, beast::buffers_to_string(buffer.data())};
}

// The connection and what a read left waiting shares with it; every member is touched only on
// the stream's executor.
template <class Ws>
struct OpenConnection {
    std::unique_ptr<asio::ssl::context> tls;  // none for plain ws; outlives the stream
    std::unique_ptr<Ws> ws;
    std::size_t message_limit = kWsMessageLimit;
    bool reading = false;                  // a read is on its way
    std::optional<WsMessage> arrived;      // what it brought, not yet taken
    // Points into the frame of a suspended read_within and is null at other times.
    asio::steady_timer* waiter = nullptr;  // the wait of read_within, woken by the read
};

// Runs detached from the call that started it. Taking the shared_ptr by value keeps the stream
// alive until the read ends, even when the session is gone by then.
template <class Ws>
asio::awaitable<void> read_ahead(std::shared_ptr<OpenConnection<Ws>> connection) {
    WsMessage message = co_await read_message(*connection->ws, connection->message_limit);
    connection->arrived = std::move(message);
    connection->reading = false;
    // No waiter means the limit passed first; the message then stays in arrived for the next call.
    if (connection->waiter)
        connection->waiter->cancel();
}

template <class Ws>
class OpenStream final : public WsSession::State {
  public:
    OpenStream(std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<Ws> ws, std::size_t message_limit)
        : connection_(std::make_shared<OpenConnection<Ws>>()) {
        connection_->tls = std::move(tls);
        connection_->ws = std::move(ws);
        connection_->message_limit = message_limit;
    }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

    // Without read_within, connection_ is the sole owner and releasing it destroys the stream.
    // Once a read_ahead task may hold it too, the socket is closed explicitly, so that the pending
    // read completes with an error and lets go.
    ~OpenStream() override {
        // A read left waiting keeps the connection; closing the socket on its executor ends it.
        if (read_ahead_started_)
            asio::post(connection_->ws->get_executor(),
                       [connection = connection_] { beast::get_lowest_layer(*connection->ws).close(); });
    }

    asio::any_io_executor executor() const override { return connection_->ws->get_executor(); }

    // Beast calls the control callback for Ping and Close frames as well, hence the test of kind.
    void on_pong(std::function<void()> seen) override {
        connection_->ws->control_callback([seen = std::move(seen)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && seen)
                seen();
        });
    }

    asio::awaitable<WsMessage> read() override {
        return read_message(*connection_->ws, connection_->message_limit);
    }

    // Returns a kept message at once, otherwise waits for the read or the limit, whichever ends
    // first. With a limit of 5 s and a message after 7 s, the first call returns none at 5 s; a
    // second call begun at 6 s joins the same read and wakes after 1 s.
    asio::awaitable<std::optional<WsMessage>> read_within(Duration limit) override {
        // The local owner keeps the connection valid across the wait; nothing after it goes
        // through this.
        const auto connection = connection_;
        if (!connection->arrived) {
            if (!connection->reading) {
                // Set before the task is spawned so a later call joins the pending read; Beast
                // allows only one read at a time on a stream.
                connection->reading = true;
                read_ahead_started_ = true;
                asio::co_spawn(connection->ws->get_executor(), read_ahead(connection), asio::detached);
            }
            // The read is never cancelled: it wakes this wait early, and what it brings after
            // the wait has ended is kept for the next call.
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            connection->waiter = &timer;
            (void)co_await timer.async_wait(use_tuple);
            // Cleared before the timer leaves scope, or read_ahead would cancel a destroyed timer.
            connection->waiter = nullptr;
        }
        co_return std::exchange(connection->arrived, std::nullopt);
    }

    // Races the write against the timer; the first to finish cancels the other. Index 0 means the
    // write won, and the first element of its tuple is the error code. The buffer only refers to
    // the bytes of `text`, which must stay valid until the call completes.
    asio::awaitable<RelayStatus> send(std::string_view text, Duration limit) override {
        auto& ws = *connection_->ws;
        ws.text(true);
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto sent = co_await (ws.async_write(asio::buffer(text.data(), text.size()), use_tuple) ||
                              timer.async_wait(use_tuple));
        if (sent.index() != 0 || std::get<0>(std::get<0>(sent)))
            co_return RelayClientErrorCode::relay_unreachable;
        co_return RelayStatus{};
    }

    asio::awaitable<RelayStatus> close(Duration limit) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // A close reason without a code writes a Close frame with no payload.
        const websocket::close_reason no_code;
        // async_close also waits for the peer's own Close frame after sending ours, so the limit
        // has to cover that answer too.
        auto closed = co_await (connection_->ws->async_close(no_code, use_tuple) || timer.async_wait(use_tuple));
        if (closed.index() != 0 || std::get<0>(std::get<0>(closed)))
            co_return RelayClientErrorCode::relay_unreachable;
        co_return RelayStatus{};
    }

  private:
    std::shared_ptr<OpenConnection<Ws>> connection_;
    bool read_ahead_started_ = false;
};

// A handshake that broke the HTTP or WebSocket rules is the relay's fault; a stream that
// failed or ended is unreachable.
RelayClientError handshake_failure(const boost::system::error_code& ec) {
    // The categories are taken from sample codes, and comparing them tells whose error it is:
    // http::error::bad_version gives relay_protocol_error, while a connection reset from the
    // system category gives relay_unreachable.
    const auto& ws_category = websocket::make_error_code(websocket::error::closed).category();
    const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    if (ec.category() == ws_category && ec != websocket::error::closed)
        return RelayClientErrorCode::relay_protocol_error;
    if (ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message)
        return RelayClientErrorCode::relay_protocol_error;
    return RelayClientErrorCode::relay_unreachable;
}

template <class Ws>
asio::awaitable<RelayResult<WsConnected>> upgrade(std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<Ws> ws,
                                                  WsConnectRequest& request, const ct::net::Url& url) {
    websocket::stream_base::timeout timeouts{};
    // Beast's own timers are turned off because the expiry that dial_relay left on the TCP stream
    // already bounds the handshake, and an open session may stay idle without limit.
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->read_message_max(request.message_limit);
    ws->write_buffer_bytes(kWsBufferSize);
    // Beast runs the decorator while it builds the upgrade request, so `request` has to live until
    // the handshake returns; it sits in ws_connect's frame.
    ws->set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
        req.set(http::field::authorization, request.authorization.view());
        req.set(http::field::sec_websocket_protocol, kPresenceSubprotocol);
    }));
    const std::string host = url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
    websocket::response_type answer;
    auto [error] = co_await ws->async_handshake(answer, host, request_target(url), use_tuple);
    // The decorator holds the token's view; the stream keeps no copy of it past the upgrade.
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    // A status other than 101 ends here, as a value the caller can read: a 503 with `Retry-After:
    // 30` yields status 503 and retry_after "30".
    if (error == websocket::error::upgrade_declined) {
        WsUpgradeRefused refused{static_cast<std::uint16_t>(answer.result_int()), std::nullopt};
        if (const auto it = answer.find(http::field::retry_after); it != answer.end())
            refused.retry_after = std::string(it->value());
        co_return WsConnected{std::move(refused)};
    }
    if (error)
        co_return handshake_failure(error);
    const auto protocol = answer.find(http::field::sec_websocket_protocol);
    if (protocol == answer.end() || protocol->value() != kPresenceSubprotocol)
        co_return WsConnected{WsWrongSubprotocol{}};
    // From here on reads may wait indefinitely; left in force, the connect deadline would time out
    // a read still pending when it passes.
    beast::get_lowest_layer(*ws).expires_never();
    co_return WsConnected{std::make_unique<WsSession>(
        std::make_unique<OpenStream<Ws>>(std::move(tls), std::move(ws), request.message_limit))};
}

}  // namespace

WsSession::WsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
WsSession::~WsSession() = default;

asio::any_io_executor WsSession::executor() const { return state_->executor(); }

void WsSession::on_pong(std::function<void()> seen) { state_->on_pong(std::move(seen)); }

asio::awaitable<WsMessage> WsSession::read() { return state_->read(); }

asio::awaitable<std::optional<WsMessage>> WsSession::read_within(Duration limit) {
    return state_->read_within(limit);
}

asio::awaitable<RelayStatus> WsSession::send_with_deadline(std::string_view text, Duration limit) {
    return state_->send(text, limit);
}

asio::awaitable<RelayStatus> WsSession::send_close(Duration limit) { return state_->close(limit); }

// `request` is taken by value so it survives each suspension; `settings` is a reference and must
// outlive the awaitable.
asio::awaitable<RelayResult<WsConnected>> ws_connect(WsConnectRequest request, const RelayHttpSettings& settings) {
    const auto url = ct::net::parse_url(request.url);
    if (!url || (url->scheme != "ws" && url->scheme != "wss") || !url->has_host)
        co_return RelayClientErrorCode::relay_unreachable;
    // Fixed once for all steps: if TCP takes 4 of the default 10 s, TLS and the upgrade share the
    // remaining 6.
    const auto deadline = std::chrono::steady_clock::now() + request.connect_limit;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Every step until the upgrade runs under the stream's one expiry at the deadline.
    if (!co_await dial_relay(stream, *url, settings, deadline))
        co_return RelayClientErrorCode::relay_unreachable;
    if (url->scheme == "ws") {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
        co_return co_await upgrade(nullptr, std::move(ws), request, *url);
    }
    auto context = ct::net::tls_client_context(relay_trust_anchors(settings));
    if (!context)
        co_return RelayClientErrorCode::relay_unreachable;
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), **context);
    if (!ct::net::set_tls_peer_name(ws->next_layer().native_handle(), bare_host(url->host)))
        co_return RelayClientErrorCode::relay_unreachable;
    auto [tls_error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_error)
        co_return RelayClientErrorCode::relay_unreachable;
    // The context goes along with the stream built on it, so OpenStream ends up owning both.
    co_return co_await upgrade(std::move(*context), std::move(ws), request, *url);
}

}  // namespace ct::relay_client
