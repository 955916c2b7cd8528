// The agent's runtime: an I/O context served by a few threads, a blocking lane for blocking
// calls (the server check, request handlers, presence steps), and the clock the loops wait on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/result.hpp"

namespace ct::agent {

// The waits between connection attempts and the time the request loop reads. Tests stand in
// for it, so that no test has to sleep through a back-off.
class AgentClock {
  public:
    virtual ~AgentClock() = default;
    // Waits `delay` on the calling task's executor.
    virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) = 0;
    // The system clock in whole seconds since 1970; 0 before 1970.
    virtual std::int64_t unix_seconds() = 0;
};

std::shared_ptr<AgentClock> system_clock();

class AgentRuntime {
  public:
    static constexpr unsigned kIoThreads = 2;
    static constexpr unsigned kBlockingThreads = 4;

    // Fails when a thread cannot be started.
    static base::Result<std::unique_ptr<AgentRuntime>> create();

    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;
    // Stops both and waits for their threads; tasks still suspended are dropped.
    ~AgentRuntime();

    boost::asio::io_context& context() noexcept { return context_; }
    ct::async::BlockingLane& blocking() noexcept { return lane_; }

    // Starts the task made by `make` on a strand of the runtime. The future is ready when the
    // task has ended, with the exception that ended it if any; a task dropped when the
    // runtime goes leaves it broken.
    std::future<void> spawn(std::function<boost::asio::awaitable<void>()> make);
    // spawn, then blocks the calling thread until the task has ended.
    void run(std::function<boost::asio::awaitable<void>()> make) { spawn(std::move(make)).get(); }

  private:
    AgentRuntime();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    // After the context: destroyed first, so that what its jobs post back stays queued on
    // the stopped context, which outlives the lane.
    ct::async::BlockingLane lane_{kBlockingThreads};
};

}  // namespace ct::agent
