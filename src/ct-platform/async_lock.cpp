#include "ct-platform/async_lock.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ct::platform {

namespace asio = boost::asio;

// The lock holds no I/O object of its own, so it may outlive every runtime: a waiter brings a
// timer of its own runtime that never expires, and is woken by moving that timer's expiry into
// the past. Both that move and the start of the wait happen under the lock's mutex: the
// runtimes have several threads, and a wake-up that reached the timer before the wait began
// would otherwise be lost, leaving the permit with a task that sleeps for ever.
struct AsyncLock::State {
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : timer(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;  // under the lock's mutex
        bool granted = false;      // under the lock's mutex
    };

    std::mutex mutex;
    bool held = false;
    std::list<std::shared_ptr<Waiter>> waiters;

    // Gives the permit to the first waiter, or frees it.
    void release() {
        std::shared_ptr<Waiter> next;  // let go after the mutex
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            held = false;
            return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
        next->granted = true;
        // Ends a wait that has begun, and one that has not yet begun as soon as it does.
        next->timer.expires_at(asio::steady_timer::time_point::min());
    }

    // Waits on the waiter's timer, the wait begun under the mutex (see above).
    auto wait_turn(Waiter& waiter) {
        auto token = asio::as_tuple(asio::use_awaitable);
        return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this, &waiter](auto handler) {
                std::lock_guard lock(mutex);
                waiter.timer.async_wait(std::move(handler));
            },
            token);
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
        (void)co_await state.wait_turn(*waiter);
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
