#include "ct-async/async_lock.hpp"

#include "ct-async/async_semaphore.hpp"

namespace ct::async {

namespace asio = boost::asio;

// A semaphore of one permit that is never closed.
struct AsyncLock::State {
    AsyncSemaphore permit{1};
};

AsyncLock::AsyncLock() : state_(std::make_unique<State>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<void> AsyncLock::lock() { (void)co_await state_->permit.acquire(); }

bool AsyncLock::try_lock() { return state_->permit.try_acquire(); }

void AsyncLock::unlock() { state_->permit.release(); }

}  // namespace ct::async
