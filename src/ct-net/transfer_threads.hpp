// The threads that streamed transfers do their libcurl work on, and the watch on the contexts
// that await them.
//
// A streamed body is forwarded piece by piece while it arrives: with the transfer on threads of
// its own, decrypting the next piece goes on while the awaiting side redacts and writes the last
// one, instead of both taking turns on the awaiting side's threads.
//
// Rules, each for a reason:
// - A few threads, started together by the first streamed transfer and kept for the process's
//   life: a thread per transfer would cost more than a small transfer's own work, a process
//   that streams once streams again, and one that never streams (most programs, and the tests
//   that fork) has none.
// - They receive no signal (os::start_thread_without_signals): the programs take theirs on
//   threads of their own choosing.
// - A forked child starts threads of its own on first use: it has none of its parent's, and the
//   parent's record of them (with whatever locks were held at the fork) is left untouched there.
// - A context that awaits a transfer counts as busy while it is owed a completion (its run()
//   must not return while the only work left is on a transfer thread), and is watched: when it
//   shuts down, what it is owed is destroyed there and then (the coroutine frames those
//   handlers own hold its sockets and timers), and nothing is posted to it afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace ct::net::detail {

class TransferThreads {
  public:
    // This process's threads, started on first use.
    static TransferThreads& of_process();

    // The executor of the next thread in turn.
    boost::asio::any_io_executor next();
    std::size_t size() const noexcept { return count_; }

    TransferThreads(const TransferThreads&) = delete;
    TransferThreads& operator=(const TransferThreads&) = delete;

  private:
    struct Thread;
    explicit TransferThreads(std::size_t count);
    ~TransferThreads() = delete;  // the threads live as long as the process

    std::unique_ptr<Thread[]> threads_;
    std::size_t count_ = 0;
    std::mutex turn_lock_;
    std::size_t turn_ = 0;
};

// What a transfer owes a context that awaits it.
class AwaitingSide {
  public:
    virtual ~AwaitingSide() = default;
    // The context is shutting down (called on its thread, once): drop every handler held for
    // it, post nothing more to it, end the transfer.
    virtual void abandon() = 0;
};

// Tells `side` when the context of `owner` shuts down; at once when it has already.
void watch_shutdown(const boost::asio::any_io_executor& owner, const std::shared_ptr<AwaitingSide>& side);

}  // namespace ct::net::detail
