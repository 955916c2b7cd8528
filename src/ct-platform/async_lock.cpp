#include "ct-platform/async_lock.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ct::platform {

namespace asio = boost::asio;

// The lock holds no I/O object of its own, so it may outlive every runtime: a waiter brings a
// timer of its own runtime that never expires, and is woken by cancelling it.
struct AsyncLock::State {
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : executor(executor), timer(executor, asio::steady_timer::time_point::max()) {}
        asio::any_io_executor executor;
        asio::steady_timer timer;
        bool granted = false;  // under the lock's mutex
    };

    std::mutex mutex;
    bool held = false;
    std::list<std::shared_ptr<Waiter>> waiters;

    // Gives the permit to the first waiter, or frees it.
    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        asio::post(next->executor, [next] { next->timer.cancel(); });
    }
};

namespace {

// A waiter that leaves without the permit (cancelled) takes itself off the list; one that
// was given the permit meanwhile passes it on.
class LeaveQueue {
  public:
    LeaveQueue(AsyncLock::State& state, std::shared_ptr<AsyncLock::State::Waiter> waiter)
        : state_(state), waiter_(std::move(waiter)) {}
    LeaveQueue(const LeaveQueue&) = delete;
    LeaveQueue& operator=(const LeaveQueue&) = delete;
    ~LeaveQueue() {
        if (holding_)
            return;
        bool pass_on = false;
        {
            std::lock_guard lock(state_.mutex);
            pass_on = waiter_->granted;
            if (!pass_on)
                state_.waiters.remove(waiter_);
        }
        if (pass_on)
            state_.release();
    }
    void holding() { holding_ = true; }

  private:
    AsyncLock::State& state_;
    std::shared_ptr<AsyncLock::State::Waiter> waiter_;
    bool holding_ = false;
};

}  // namespace

AsyncLock::AsyncLock() : state_(std::make_unique<State>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<void> AsyncLock::lock() {
    State& state = *state_;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<State::Waiter>(executor);
    {
        std::lock_guard lock(state.mutex);
        if (!state.held) {
            state.held = true;
            co_return;
        }
        state.waiters.push_back(waiter);
    }
    LeaveQueue queued(state, waiter);
    for (;;) {
        (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(state.mutex);
            if (waiter->granted) {
                queued.holding();
                co_return;
            }
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool AsyncLock::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->held)
        return false;
    state_->held = true;
    return true;
}

void AsyncLock::unlock() { state_->release(); }

}  // namespace ct::platform
