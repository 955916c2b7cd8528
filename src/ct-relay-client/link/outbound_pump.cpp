#include "ct-relay-client/link/outbound_pump.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::ShutdownObserver;

namespace {

bool pump_shut_down(const ShutdownObserver& shutdown) { return shutdown.is_set() || shutdown.is_closed(); }

// Sleeps unless shutdown comes first; true when it did.
asio::awaitable<bool> pump_pause(const LinkContext& context, std::chrono::steady_clock::duration length,
                                 const ShutdownObserver& shutdown) {
    if (pump_shut_down(shutdown))
        co_return true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(length);
    auto woken = co_await (context.sleeper->sleep(ms) || ct::async::shutdown_wait(shutdown));
    co_return woken.index() == 1 || pump_shut_down(shutdown);
}

}  // namespace

asio::awaitable<RelayStatus> run_outbound_pump(const LinkContext& context, ShutdownObserver shutdown) {
    const auto initial = context.settings.backoff_initial;
    auto delay = initial;
    for (;;) {
        if (pump_shut_down(shutdown))
            co_return RelayStatus{};
        auto polled = co_await (context.helper.outbound_poll() || ct::async::shutdown_wait(shutdown));
        if (polled.index() == 1)
            co_return RelayStatus{};
        auto& batch = std::get<0>(polled);
        std::optional<RelayClientError> failed;
        if (!batch.ok()) {
            failed.emplace(std::move(batch).error());
        } else if (batch->envelopes.empty()) {
            delay = initial;
            if (co_await pump_pause(context, context.settings.empty_poll_pause, shutdown))
                co_return RelayStatus{};
            continue;
        } else {
            // Neither the write nor the acknowledgement is cut off by shutdown: a batch on
            // disk is told to the helper, and the helper's copy stays until it is.
            auto spooled = co_await context.queue->push_back(batch->envelopes);
            if (!spooled.ok())
                co_return std::move(spooled).error();
            context.queue->wakeup().notify();
            RelayOutboundAckParams ack{std::move(batch->envelopes), ct::records::OutboundStage::spooled};
            auto acknowledged = co_await context.helper.outbound_ack(ack);
            if (acknowledged.ok()) {
                delay = initial;
                continue;
            }
            failed.emplace(std::move(acknowledged).error());
        }
        context.status->record_error(*failed);
        if (co_await pump_pause(context, delay, shutdown))
            co_return RelayStatus{};
        delay = std::min(delay * 2, context.settings.backoff_max);
    }
}

}  // namespace ct::relay_client
