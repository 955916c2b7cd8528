/*
 * Tracks running coroutines by giving each a cancellation signal and a map entry under an
 * increasing id. TaskSet guards its map with a mutex because its tasks run on separate strands,
 * and a completion handler removes the entry. StrandTasks takes no lock and relies on its one
 * strand, with a ticket in the coroutine's frame removing the entry. In both, cancel_all() only
 * emits signals and entries go as tasks end, so a caller that needs the set drained awaits
 * wait_empty() afterwards.
 */
#include "ct-async/task_set.hpp"

#include <exception>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {

namespace asio = boost::asio;

void TaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::any_io_executor strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id;
    {
        // The entry goes in before co_spawn, so finished() cannot run before there is something to
        // erase. The lock ends with this block.
        std::lock_guard lock(mutex_);
        id = next_id_++;
        tasks_.emplace(id, Entry{strand, signal});
    }
    // The handler owns the set and the signal, so both last as long as the task. The exception is
    // dropped: a task that throws leaves the set like one that returns.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id, signal](std::exception_ptr) {
                       self->finished(id);
                   }));
}

void TaskSet::finished(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

std::size_t TaskSet::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

asio::awaitable<bool> TaskSet::wait_empty(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Emptiness is tested before the deadline, so an empty set gives true even with a zero limit.
    // Polling can notice either condition about 20 ms late.
    while (size() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

void TaskSet::cancel_all() {
    // post() never runs the emit inline, so no task can end and re-enter this mutex through
    // finished() during the loop.
    std::lock_guard lock(mutex_);
    // A signal is emitted on its task's strand, where the task's operations run.
    for (auto& [id, entry] : tasks_)
        asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

namespace {

// The ticket is a parameter, so it goes with the frame even when the task never starts.
asio::awaitable<void> counted([[maybe_unused]] StrandTasks::Ticket ticket, asio::awaitable<void> task) {
    co_await std::move(task);
}

}  // namespace

void StrandTasks::spawn(asio::awaitable<void> task) {
    const std::uint64_t id = next_id_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    live_.emplace(id, signal);
    Ticket ticket(shared_from_this(), id);
    // The ticket is made after the map entry and moves into the frame; its destructor calls
    // finished(), which leaves the completion handler nothing to erase.
    auto body = counted(std::move(ticket), std::move(task));
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void StrandTasks::finished(std::uint64_t id) {
    live_.erase(id);
    if (live_.empty())
        idle_.cancel();
}

void StrandTasks::cancel_all() {
    // Copied first: a task may end (and leave the map) while its signal is emitted.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (auto& [id, signal] : live_)
        signals.push_back(signal);
    for (auto& signal : signals)
        signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> StrandTasks::wait_empty() {
    while (!live_.empty()) {
        // This expiry is never reached, so the wait ends by the cancel in finished(). The loop
        // then looks again, as a new task may have been spawned before this coroutine resumed.
        idle_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace ct::async
