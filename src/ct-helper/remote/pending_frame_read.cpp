#include "ct-helper/remote/pending_frame_read.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ct-async/use_tuple.hpp"

namespace ct::helper {

namespace asio = boost::asio;

// The outcome lives here, not in the channel: the channel only wakes a waiter, who then looks.
// Boost 1.81's channel leaves a buffered channel refusing try_send once a receive that waited
// alone was cancelled, until the next receive begins; a read that ended in that gap would have
// its outcome refused and the session would wait for it for ever.
struct PendingFrameRead::State {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit State(const asio::any_io_executor& executor) : wake(executor, 1) {}
    Channel wake;
    std::shared_ptr<Outcome> outcome;
    bool reading = false;
};

PendingFrameRead::PendingFrameRead(const asio::any_io_executor& executor)
    : executor_(executor), state_(std::make_shared<State>(executor)) {}

PendingFrameRead::~PendingFrameRead() {
    if (state_->reading)
        signal_.emit(asio::cancellation_type::all);
}

bool PendingFrameRead::busy() const { return state_->reading || state_->outcome; }

std::shared_ptr<PendingFrameRead::Outcome> PendingFrameRead::take() { return std::exchange(state_->outcome, nullptr); }

asio::awaitable<void> PendingFrameRead::wait(FrameReader& reader) {
    if (!busy()) {
        state_->reading = true;
        asio::co_spawn(executor_, read_into(reader, state_),
                       asio::bind_cancellation_slot(signal_.slot(), asio::detached));
    }
    // A wake may be left over from a read whose outcome was taken without a wait.
    while (!state_->outcome) {
        auto [ec] = co_await state_->wake.async_receive(ct::async::use_tuple);
        if (ec)
            co_return;  // this wait was given up; the read goes on
    }
}

asio::awaitable<void> PendingFrameRead::stop() {
    if (state_->reading) {
        signal_.emit(asio::cancellation_type::all);
        while (state_->reading)
            (void)co_await state_->wake.async_receive(ct::async::use_tuple);
    }
    state_->outcome.reset();
}

asio::awaitable<void> PendingFrameRead::read_into(FrameReader& reader, std::shared_ptr<State> state) {
    auto outcome = std::make_shared<Outcome>(co_await reader.read_frame());
    state->outcome = std::move(outcome);
    state->reading = false;
    (void)state->wake.try_send(boost::system::error_code{});
}

}  // namespace ct::helper
