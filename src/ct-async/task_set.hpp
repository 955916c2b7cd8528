// Sets of running tasks. TaskSet: the connection tasks of one listener, each on a strand of
// its own, counted, and cancellable all at once when the listener shuts down. StrandTasks:
// the tasks of one session, all on the session's own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ct::async {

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

// Tasks that share one strand with the task that starts them. A task counts from the moment
// it is spawned until its body has ended (or its frame is dropped unstarted), so a task that
// has finished is never counted again. Every member is called on that strand.
class StrandTasks : public std::enable_shared_from_this<StrandTasks> {
  public:
    static std::shared_ptr<StrandTasks> create(const boost::asio::any_io_executor& strand) {
        return std::shared_ptr<StrandTasks>(new StrandTasks(strand));
    }

    // Starts the task on the strand; it runs once the caller next suspends.
    void spawn(boost::asio::awaitable<void> task);

    std::size_t size() const { return live_.size(); }

    // Asks every running task to stop at its next wait.
    void cancel_all();

    // Completes once no task is left.
    boost::asio::awaitable<void> wait_empty();

    // Held by each task's frame for as long as the task counts.
    class Ticket {
      public:
        Ticket(std::shared_ptr<StrandTasks> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
        Ticket(Ticket&& other) noexcept : set_(std::move(other.set_)), id_(other.id_) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (set_)
                set_->finished(id_);
        }

      private:
        std::shared_ptr<StrandTasks> set_;
        std::uint64_t id_;
    };

  private:
    explicit StrandTasks(const boost::asio::any_io_executor& strand) : strand_(strand), idle_(strand) {}
    void finished(std::uint64_t id);

    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer idle_;  // woken when the last task ends
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> live_;
};

}  // namespace ct::async
