#include "ct-platform/async_semaphore.hpp"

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

// A waiter brings a timer of its own runtime that never expires and is woken by cancelling
// it, so the semaphore itself holds no I/O object.
struct AsyncSemaphore::State {
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor)
            : executor(executor), timer(executor, asio::steady_timer::time_point::max()) {}
        asio::any_io_executor executor;
        asio::steady_timer timer;
        bool granted = false;  // under the mutex
        bool refused = false;  // closed while waiting
    };

    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    std::list<std::shared_ptr<Waiter>> waiters;

    static void wake(const std::shared_ptr<Waiter>& waiter) {
        asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
    }

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                ++available;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        wake(next);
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
        (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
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
    std::list<std::shared_ptr<State::Waiter>> refused;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        refused.swap(state_->waiters);
        for (const auto& waiter : refused)
            waiter->refused = true;
    }
    for (const auto& waiter : refused)
        State::wake(waiter);
}

bool AsyncSemaphore::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

}  // namespace ct::platform
