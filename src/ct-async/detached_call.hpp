// A blocking call on a thread of its own, which the caller may stop waiting for at any time
// (a time limit, a stop signal, a cancelled task). The thread owns the call, with everything
// the call captured, and the place its result goes, and never touches the caller's runtime:
// an abandoned call finishes harmlessly whenever it ends, its result unused. So a call must
// own what it uses (values, shared pointers), never borrow from its caller.
// This is for work that must own its thread: a dialog the owner may leave open for minutes, a
// check that must not hold a lane thread while it may hang. Everything else that blocks goes
// to the blocking lane (blocking_lane.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::async {

namespace detail {
// A one-time signal from another thread to a waiting caller, as two descriptors of one
// eventfd: the caller waits on `ended`, the other thread raises `signal`, which it owns, so
// raising it never touches the caller (nor its runtime), even one long gone.
struct EndSignal {
    ct::base::UniqueFd ended;
    ct::base::UniqueFd signal;
};
// `failure` names what could not start when no descriptor is left.
ct::base::Result<EndSignal> make_end_signal(const std::string& failure);
void raise_end_signal(const ct::base::UniqueFd& signal);
// Starts `work` on a detached thread; the descriptor returned becomes readable once `work`
// has ended and been destroyed.
ct::base::Result<ct::base::UniqueFd> start_detached_thread(std::function<void()> work);
// Takes the descriptor from `ended` and waits until it is readable; false when the wait was
// cancelled first or failed.
boost::asio::awaitable<bool> wait_readable(ct::base::UniqueFd& ended);
// Blocks the calling thread until `ended` is readable or `limit` has passed; false for the
// latter or a failed wait.
bool wait_readable_for(const ct::base::UniqueFd& ended, std::chrono::milliseconds limit);
}  // namespace detail

template <typename T>
class DetachedCall {
  public:
    // Starts `call` (any callable returning T, which may be move-only) on its own thread.
    template <typename Call>
    static ct::base::Result<DetachedCall> start(Call call) {
        auto outcome = std::make_shared<Outcome>();
        // Shared only to fit std::function; the thread is its sole user once started.
        auto owned = std::make_shared<Call>(std::move(call));
        auto ended = detail::start_detached_thread([outcome, owned]() mutable {
            T value = (*owned)();
            owned.reset();  // what the call captured goes before the caller is woken
            std::lock_guard lock(outcome->mutex);
            outcome->value.emplace(std::move(value));
        });
        if (!ended)
            return std::move(ended).error();
        return DetachedCall(std::move(outcome), std::move(*ended));
    }

    DetachedCall(DetachedCall&&) noexcept = default;
    DetachedCall& operator=(DetachedCall&&) noexcept = default;

    // The call's result; none when the wait was cancelled first (the call goes on, on its
    // own). Awaited at most once.
    boost::asio::awaitable<std::optional<T>> result() {
        std::optional<T> out;
        if (!co_await detail::wait_readable(ended_))
            co_return out;
        std::lock_guard lock(outcome_->mutex);
        out = std::move(outcome_->value);
        co_return out;
    }

    // The blocking form, for callers on a thread they may block: the call's result once it
    // has ended within `limit`; none when it has not (it goes on, on its own, and may be
    // waited for again). Once it has given the result, it gives none.
    std::optional<T> result_within(std::chrono::milliseconds limit) {
        std::optional<T> out;
        if (!detail::wait_readable_for(ended_, limit))
            return out;
        ended_.reset();
        std::lock_guard lock(outcome_->mutex);
        out = std::move(outcome_->value);
        return out;
    }

  private:
    struct Outcome {
        std::mutex mutex;
        std::optional<T> value;
    };
    DetachedCall(std::shared_ptr<Outcome> outcome, ct::base::UniqueFd ended)
        : outcome_(std::move(outcome)), ended_(std::move(ended)) {}

    std::shared_ptr<Outcome> outcome_;
    ct::base::UniqueFd ended_;
};

// Runs `work` on a thread of its own and resumes the caller on its own executor once it has
// run; an exception of `work` is rethrown to the caller, and a thread that cannot be started
// throws std::system_error. When the awaiting coroutine is cancelled first, the wait ends at
// once with operation_aborted and `work` finishes unawaited, so it must own everything it
// touches.
boost::asio::awaitable<void> run_on_own_thread(const std::function<void()>& work);

}  // namespace ct::async
