/*
 * Runs a coroutine detached and keeps its outcome in a State that the task object and the driving
 * coroutine share, so either may go first. The result is stored before the one-slot channel is
 * signalled, and ended() looks at the result first, so a late wait returns at once.
 */
#include "ct-relay-client/run_task.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::relay_client {

namespace asio = boost::asio;

RunTask::RunTask(const asio::any_io_executor& executor, asio::awaitable<RelayStatus> run)
    : executor_(executor), state_(std::make_shared<State>(executor)) {
    asio::co_spawn(executor, drive(state_, std::move(run)),
                   asio::bind_cancellation_slot(state_->cancel.slot(), asio::detached));
}

RunTask::~RunTask() {
    // Posted with its own hold on the state, so the signal still exists when it is emitted, after
    // this object is gone.
    if (!state_->result)
        asio::post(executor_, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> RunTask::ended() {
    if (!state_->result)
        co_await state_->ended.async_receive(asio::use_awaitable);
}

RelayStatus RunTask::take() { return std::move(*state_->result); }

asio::awaitable<RelayStatus> RunTask::finished() {
    co_await ended();
    co_return take();
}

asio::awaitable<void> RunTask::drive(std::shared_ptr<State> state, asio::awaitable<RelayStatus> run) {
    state->result.emplace(co_await std::move(run));
    state->ended.try_send(boost::system::error_code{});
}

}  // namespace ct::relay_client
