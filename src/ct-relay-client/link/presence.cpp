#include "ct-relay-client/link/presence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-relay-client/link/inbound.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/ws_frame.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::shutdown_wait;
using ct::async::use_tuple;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One message at a time from the reading side to the keeper: the reader waits until the
// keeper takes it, so that nothing is read while the keeper is busy sending.
using MessageChannel = asio::experimental::channel<void(boost::system::error_code, WsMessage)>;

// A tick this late counts as missed: the next comes one full period after it, no burst.
constexpr auto kTickTolerance = std::chrono::milliseconds(5);

asio::awaitable<void> read_messages(WsSession& socket, MessageChannel& messages) {
    for (;;) {
        WsMessage message = co_await socket.read();
        const bool last = message.kind == WsMessage::Kind::closed || message.kind == WsMessage::Kind::failed;
        auto [error] = co_await messages.async_send(boost::system::error_code{}, std::move(message), use_tuple);
        if (error || last)
            break;
    }
    co_await until_dropped();
}

// What a text message from the relay does: nothing more (none), or the keeper's end.
std::optional<RelayStatus> handle_text(PresenceSession& session, std::string_view text, SteadyClock::time_point& last_seen) {
    const auto frame = read_frame(text);
    if (!frame)
        return RelayStatus(RelayClientErrorCode::relay_protocol_error);
    if (frame->t == "envelope") {
        if (!frame->envelope)
            return RelayStatus(RelayClientErrorCode::relay_protocol_error);
        const InboundLedger::Arrival arrival = session.ledger.arrive(*frame->envelope);
        if (arrival == InboundLedger::Arrival::drop)
            return std::nullopt;
        // A backlog is an error, not back-pressure: the reader must not stall behind the helper.
        if (!session.inbound.try_send(boost::system::error_code{}, std::string(*frame->envelope))) {
            session.ledger.not_queued(*frame->envelope);
            // Acknowledging a copy again is a courtesy to the relay, which will offer it again.
            if (arrival == InboundLedger::Arrival::acknowledge)
                return std::nullopt;
            // Once shutdown has begun the delivery takes nothing more, and Boost 1.81's channel
            // refuses even a first envelope once the delivery's wait was cancelled. The envelope
            // stays unacknowledged for the relay to send again; the keeper goes on to its Close.
            if (session.shutdown.is_set() || session.shutdown.is_closed())
                return std::nullopt;
            return RelayStatus(RelayClientErrorCode::relay_unreachable);
        }
        return std::nullopt;
    }
    if (frame->t == "pong") {
        last_seen = std::max(last_seen, SteadyClock::now());
        return std::nullopt;
    }
    if (frame->t == "ack" || frame->t == "pair_accept" || frame->t == "approval_cancel")
        return std::nullopt;
    // A text ping included: on this socket the relay keeps the link alive with control frames.
    return RelayStatus(RelayClientErrorCode::relay_protocol_error);
}

asio::awaitable<RelayStatus> keep(PresenceSession& session, MessageChannel& messages, SteadyClock::time_point& last_seen) {
    const auto interval = session.context.settings.ping_interval;
    const auto send_limit = session.context.settings.presence_send;
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next_tick = SteadyClock::now() + interval;
    for (;;) {
        ticker.expires_at(next_tick);
        auto woken = co_await (shutdown_wait(session.shutdown) || ticker.async_wait(asio::use_awaitable) ||
                               messages.async_receive(use_tuple));
        if (woken.index() == 0) {
            (void)co_await session.socket.send_close(send_limit);
            co_return RelayStatus{};
        }
        if (woken.index() == 1) {
            const auto now = SteadyClock::now();
            next_tick = now > next_tick + kTickTolerance ? now + interval : next_tick + interval;
            if (now - last_seen >= 2 * interval)
                co_return RelayClientErrorCode::relay_unreachable;
            if (auto sent = co_await session.socket.send_with_deadline(kWsPingText, send_limit); !sent)
                co_return RelayClientErrorCode::relay_unreachable;
            continue;
        }
        auto [error, message] = std::get<2>(std::move(woken));
        if (error)
            co_return RelayClientErrorCode::relay_unreachable;
        switch (message.kind) {
            case WsMessage::Kind::closed:
            case WsMessage::Kind::failed:
                co_return RelayClientErrorCode::relay_unreachable;
            case WsMessage::Kind::binary:
                co_return RelayClientErrorCode::relay_protocol_error;
            case WsMessage::Kind::text:
                if (auto ended = handle_text(session, message.data, last_seen))
                    co_return std::move(*ended);
                break;
        }
    }
}

// A branch that ended with success because of shutdown leaves the end to the keeper, which
// sends its Close frame first; Asio would otherwise cancel that write half-way.
asio::awaitable<RelayStatus> keeper_closes(PresenceSession& session, asio::awaitable<RelayStatus> branch) {
    RelayStatus ended = co_await std::move(branch);
    if (ended.ok() && (session.shutdown.is_set() || session.shutdown.is_closed()))
        co_await until_dropped();
    co_return ended;
}

asio::awaitable<RelayStatus> lifetime_timer(PresenceSession& session) {
    asio::steady_timer timer(co_await asio::this_coro::executor, session.lifetime);
    (void)co_await timer.async_wait(use_tuple);
    co_return RelayStatus{};
}

}  // namespace

asio::awaitable<void> until_dropped() {
    asio::steady_timer never(co_await asio::this_coro::executor, SteadyClock::time_point::max());
    (void)co_await never.async_wait(use_tuple);
}

asio::awaitable<RelayStatus> no_spool_drain(PresenceSession&) {
    co_await until_dropped();
    co_return RelayStatus{};
}

asio::awaitable<RelayStatus> websocket_keeper(PresenceSession& session) {
    // Pongs are seen on the reading side; a Ping is answered there by the WebSocket layer with
    // its own payload (a failed answer ends the read) and leaves last_seen as it is.
    auto last_seen = SteadyClock::now();
    session.socket.on_pong([&last_seen] { last_seen = std::max(last_seen, SteadyClock::now()); });
    MessageChannel messages(co_await asio::this_coro::executor, 0);
    auto ended = co_await (read_messages(session.socket, messages) || keep(session, messages, last_seen));
    session.socket.on_pong({});
    if (ended.index() == 0)
        co_return RelayClientErrorCode::relay_unreachable;
    co_return std::move(std::get<1>(ended));
}

asio::awaitable<RelayStatus> presence_loop(PresenceSession& session, const SpoolDrainBranch& drain) {
    // Asio resumes the branches in the order their events become ready, and each wait is
    // asked again after every event, so no branch starves another.
    auto ended = co_await (websocket_keeper(session) || keeper_closes(session, inbound_delivery(session)) ||
                           keeper_closes(session, drain(session)) || lifetime_timer(session));
    RelayStatus result = std::visit([](auto& branch) { return std::move(branch); }, ended);
    if (!result.ok()) {
        static constexpr std::string_view kParts[] = {"keeper", "inbound", "spool_drain", "lifetime"};
        report_session_end(session.context, kParts[ended.index()], result.error());
    }
    co_return result;
}

void report_session_end(const LinkContext& context, std::string_view part, const RelayClientError& error) {
    std::string text(kSessionEndedText);
    text.push_back(' ');
    text.append(part);
    text.push_back(' ');
    text.append(code_text(error));
    report_event(context.events.get(), kEventSessionEnded, text);
}

}  // namespace ct::relay_client
