#include "ct-relay-client/control/pending_socket.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/link/relay_session.hpp"
#include "ct-relay-client/records/control_codes.hpp"
#include "ct-relay-client/records/ws_frame.hpp"
#include "ct-relay-client/transport/ws_session.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::records::Envelope;
using ct::records::RelayControlError;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr int kPendingAttempts = 2;

// `task` run on `executor`, its value handed back to the awaiting task on its own executor.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> task) {
    // co_spawn hands values back only of types it can make empty.
    auto held = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    std::optional<T> value = co_await asio::co_spawn(std::move(executor), held(std::move(task)), asio::use_awaitable);
    co_return std::move(*value);
}

// Runs on the executor the new connection is made on, which is the socket's from then on.
asio::awaitable<ct::base::Result<std::unique_ptr<WsSession>>> open_pending_socket(const RelayClientEntry& entry,
                                                                                  const ct::base::SecretString& token) {
    auto url = presence_url(entry.text);
    if (!url)
        co_return ct::base::coded_error(kInvalidRelayUrlText);
    auto authorization = device_authorization(token.view());
    if (!authorization)
        co_return relay_control_failure(RelayControlError::invalid_remote_response);
    WsConnectRequest request{std::move(*url), std::move(*authorization), kPendingConnectLimit, kPendingMessageLimit};
    auto connected = co_await ws_connect(std::move(request), entry.http);
    if (connected && std::holds_alternative<WsWrongSubprotocol>(*connected))
        co_return relay_control_failure(RelayControlError::invalid_remote_response);
    if (!connected || !std::holds_alternative<std::unique_ptr<WsSession>>(*connected))
        co_return relay_control_failure(RelayControlError::relay_unreachable);
    co_return std::move(std::get<std::unique_ptr<WsSession>>(*connected));
}

// What one read window found, and whether the socket is still good for the next job.
struct PendingRead {
    std::vector<Envelope> envelopes;
    bool socket_ended = false;  // closed by the relay, failed, or unable to take an answer
    std::optional<ct::base::Error> failure;
};

// Runs on the socket's executor.
asio::awaitable<PendingRead> read_pending(WsSession& socket, Duration read_wait) {
    PendingRead found;
    for (std::size_t read = 0; read < kPendingMessagesPerJob; ++read) {
        auto message = co_await socket.read_within(read_wait);
        if (!message)
            break;
        if (message->kind == WsMessage::Kind::closed || message->kind == WsMessage::Kind::failed) {
            found.socket_ended = true;
            break;
        }
        if (message->kind != WsMessage::Kind::text)
            continue;
        auto frame = decode_ws_frame(message->data);
        if (!frame) {
            found.failure = std::move(frame).error();
            break;
        }
        if (std::holds_alternative<WsPing>(frame->kind)) {
            if (!co_await socket.send_with_deadline(kWsPongText, kPendingSendLimit)) {
                // A write that did not go through leaves the stream unusable.
                found.socket_ended = true;
                found.failure = relay_control_failure(RelayControlError::relay_unreachable);
                break;
            }
        } else if (auto* envelope = std::get_if<WsEnvelope>(&frame->kind)) {
            found.envelopes.push_back(std::move(envelope->envelope));
        }
    }
    co_return found;
}

}  // namespace

asio::awaitable<ct::base::Result<std::vector<Envelope>>> pending_envelopes(RelayClientEntry& entry,
                                                                           const ct::base::SecretString& token,
                                                                           Duration read_wait) {
    for (int attempt = 0; attempt < kPendingAttempts; ++attempt) {
        co_await entry.sockets.lock.lock();
        ct::async::AsyncLockGuard held(entry.sockets.lock);
        auto kept = entry.sockets.by_token.find(token);
        if (kept == entry.sockets.by_token.end()) {
            // Each connection gets a strand of its own: a read it leaves waiting goes on there
            // between jobs, whatever thread the next job runs on.
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            auto opened = co_await run_on(strand, open_pending_socket(entry, token));
            if (!opened)
                co_return std::move(opened).error();
            kept = entry.sockets.by_token.emplace(token, std::move(*opened)).first;
        }
        WsSession& socket = *kept->second;
        PendingRead found = co_await run_on(socket.executor(), read_pending(socket, read_wait));
        if (found.socket_ended)
            entry.sockets.by_token.erase(kept);
        if (found.failure)
            co_return std::move(*found.failure);
        if (!found.socket_ended || !found.envelopes.empty())
            co_return std::move(found.envelopes);
    }
    co_return relay_control_failure(RelayControlError::relay_unreachable);
}

}  // namespace ct::relay_client
