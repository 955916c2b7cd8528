// The running connection tasks of one listener: each on a strand of its own, counted, and
// cancellable all at once when the listener shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace ct::helper {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
  public:
    static std::shared_ptr<TaskSet> create() { return std::shared_ptr<TaskSet>(new TaskSet()); }

    // Runs the task on its own strand of `executor`; it leaves the set when it ends.
    void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

    std::size_t size() const;

    // Completes when the set is empty or `limit` has passed; true when it is empty.
    boost::asio::awaitable<bool> wait_empty(std::chrono::steady_clock::duration limit);

    // Asks every running task to stop at its next wait.
    void cancel_all();

  private:
    TaskSet() = default;
    struct Entry {
        boost::asio::any_io_executor strand;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
    };
    void finished(std::uint64_t id);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> tasks_;
};

}  // namespace ct::helper
