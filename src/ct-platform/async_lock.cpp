#include "ct-platform/async_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::platform {

namespace asio = boost::asio;

// The permit is the one slot of a channel: whoever put a message in holds it, taking the
// message out gives it back, and senders that find the slot full wait in order.
struct AsyncLock::State {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{asio::system_executor(), 1};
};

AsyncLock::AsyncLock() : state_(std::make_unique<State>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<void> AsyncLock::lock() {
    co_await state_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
}

bool AsyncLock::try_lock() { return state_->slot.try_send(boost::system::error_code{}); }

void AsyncLock::unlock() { (void)state_->slot.try_receive([](boost::system::error_code) {}); }

}  // namespace ct::platform
