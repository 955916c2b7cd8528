/*
 * Moves envelopes from the relay to the helper and confirms each to the relay afterwards.
 * inbound_delivery feeds deliver_inbound from two sources in turn, the waiting list fetched over
 * HTTP and then the session's channel. The session's ledger remembers what the helper has taken,
 * so that a copy arriving both ways is handed over once. The loop delivers one envelope at a time,
 * and the first error ends it.
 */
#include "ct-relay-client/link/inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/link_bodies.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::shutdown_wait;
using ct::async::use_tuple;

namespace {

asio::awaitable<RelayResult<Envelopes>> pull_waiting(PresenceSession& session) {
    const RelayApi& api = *session.context.api;
    auto url = relay_path_url(api.base_url, "v1/approvals?state=waiting");
    if (!url)
        co_return std::move(url).error();
    // Arguments are named before the await: g++ 12 mishandles braced temporaries inside one.
    RelayJsonRequest request{"GET", std::move(*url), &session.token, std::nullopt, kWaitingApprovalsLimit};
    auto body = co_await relay_json_request(api, std::move(request), *session.context.clock);
    if (!body)
        co_return std::move(body).error();
    co_return read_envelopes(*body);
}

asio::awaitable<RelayStatus> acknowledge(PresenceSession& session, const Delivery& delivery) {
    const RelayApi& api = *session.context.api;
    auto url = relay_path_url(api.base_url, "v1/messages/ack");
    if (!url)
        co_return std::move(url).error();
    RelayJsonRequest request{"POST", std::move(*url), &session.token, link_ack_body(delivery.id, delivery.type),
                             kLinkBodyLimit};
    auto body = co_await relay_json_request(api, std::move(request), *session.context.clock);
    if (!body)
        co_return std::move(body).error();
    auto ok = read_link_ok(*body);
    if (!ok)
        co_return std::move(ok).error();
    // A readable answer is not yet success: accept_link_ok turns its content into the status.
    co_return accept_link_ok(*ok);
}

}  // namespace

asio::awaitable<RelayStatus> deliver_inbound(PresenceSession& session, std::string envelope) {
    const auto delivery = read_delivery(envelope);
    // A copy of one the helper took in this session is only acknowledged again: the helper's
    // answer to it would be the same, and its refusal is audited once.
    if (session.ledger.handed_over(envelope)) {
        session.ledger.acknowledged_again(envelope);
        if (!delivery)
            co_return RelayClientErrorCode::relay_protocol_error;
        co_return co_await acknowledge(session, *delivery);
    }
    const RelayInboundParams params{envelope};
    auto handed = co_await session.context.helper.inbound(params);
    if (!handed)
        co_return std::move(handed).error();
    // Recorded only after the helper's success, so that an envelope it failed to take is not
    // mistaken for one handed over, and before the acknowledgement, so that the ledger holds even
    // when that fails.
    session.ledger.handed(envelope);
    if (!delivery)
        co_return RelayClientErrorCode::relay_protocol_error;
    co_return co_await acknowledge(session, *delivery);
}

asio::awaitable<RelayStatus> inbound_delivery(PresenceSession& session) {
    // Shutdown stands first in the race, so index 0 is the shutdown and index 1 the pull.
    // Deliveries are not raced here: a shutdown during the batch is noticed by this function at
    // its first wait on the channel.
    auto pulled = co_await (shutdown_wait(session.shutdown) || pull_waiting(session));
    if (pulled.index() == 0)
        co_return RelayStatus{};
    auto batch = std::get<1>(std::move(pulled));
    if (!batch)
        co_return std::move(batch).error();
    for (std::string& envelope : batch->envelopes)
        if (auto delivered = co_await deliver_inbound(session, std::move(envelope)); !delivered)
            co_return delivered;
    // Raised only when the whole batch has been delivered, as a failure above returns without it.
    // An empty batch raises it at once.
    session.initial_pull_done.set();
    for (;;) {
        auto woken = co_await (shutdown_wait(session.shutdown) || session.inbound.async_receive(use_tuple));
        if (woken.index() == 0)
            co_return RelayStatus{};
        auto [error, envelope] = std::get<1>(std::move(woken));
        if (error)
            co_return RelayClientErrorCode::relay_unreachable;
        if (auto delivered = co_await deliver_inbound(session, std::move(envelope)); !delivered)
            co_return delivered;
    }
}

}  // namespace ct::relay_client
