#include "ct-async/async_semaphore.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ct::async {

namespace asio = boost::asio;

// The semaphore holds no I/O object of its own, so it may outlive every runtime: a waiter
// brings a timer of its own runtime that never expires, and is woken by moving that timer's
// expiry into the past. Both that move and the start of the wait happen under the mutex: the
// runtimes have several threads, and a wake-up that reached the timer before the wait began
// would otherwise be lost, leaving a permit with a task that sleeps for ever.
struct AsyncSemaphore::State {
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : timer(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;  // under the mutex
        bool granted = false;      // under the mutex
        bool refused = false;      // closed while waiting; under the mutex
    };

    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    std::list<std::shared_ptr<Waiter>> waiters;

    // Ends a wait that has begun, and one that has not yet begun as soon as it does. Called
    // under the mutex.
    static void wake(Waiter& waiter) { waiter.timer.expires_at(asio::steady_timer::time_point::min()); }

    void release() {
        std::shared_ptr<Waiter> next;  // let go after the mutex
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            ++available;
            return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
        next->granted = true;
        wake(*next);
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
    LeaveQueue(AsyncSemaphore::State& state, std::shared_ptr<AsyncSemaphore::State::Waiter> waiter)
        : state_(state), waiter_(std::move(waiter)) {}
    LeaveQueue(const LeaveQueue&) = delete;
    LeaveQueue& operator=(const LeaveQueue&) = delete;
    ~LeaveQueue() {
        if (done_)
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
    void done() { done_ = true; }

  private:
    AsyncSemaphore::State& state_;
    std::shared_ptr<AsyncSemaphore::State::Waiter> waiter_;
    bool done_ = false;
};

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_unique<State>()) {
    state_->available = permits;
}
AsyncSemaphore::~AsyncSemaphore() = default;

asio::awaitable<bool> AsyncSemaphore::acquire() {
    State& state = *state_;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<State::Waiter>(executor);
    {
        std::lock_guard lock(state.mutex);
        if (state.closed)
            co_return false;
        if (state.available > 0) {
            --state.available;
            co_return true;
        }
        state.waiters.push_back(waiter);
    }
    LeaveQueue queued(state, waiter);
    for (;;) {
        (void)co_await state.wait_turn(*waiter);
        {
            std::lock_guard lock(state.mutex);
            if (waiter->granted || waiter->refused) {
                queued.done();
                co_return waiter->granted;
            }
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

bool AsyncSemaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->available == 0)
        return false;
    --state_->available;
    return true;
}

void AsyncSemaphore::release() { state_->release(); }

void AsyncSemaphore::close() {
    std::list<std::shared_ptr<State::Waiter>> refused;  // let go after the mutex
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    refused.swap(state_->waiters);
    for (const auto& waiter : refused) {
        waiter->refused = true;
        State::wake(*waiter);
    }
}

bool AsyncSemaphore::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

}  // namespace ct::async
