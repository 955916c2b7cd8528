// An I/O context run by a few threads with a blocking lane of its own, as the helper runs its
// sessions: for tests that serve a session on one end of a socket pair.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-async/blocking_lane.hpp"

namespace ct::test {

class LaneContext {
  public:
    LaneContext() : work_(io_.get_executor()) {}
    LaneContext(const LaneContext&) = delete;
    LaneContext& operator=(const LaneContext&) = delete;
    ~LaneContext() { stop(); }

    boost::asio::io_context& io() { return io_; }

    // Installs the lane and runs the context on `threads` threads.
    void start(int threads = 2) {
        lane_.emplace();
        ct::async::install_blocking_lane(&*lane_);
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    // A lane job holds its caller's executor until it is let go on it. The context is stopped,
    // not run out of work, so, as in the helper, the lane that ran its jobs ends before its
    // context, never the process-wide one, which could outlive it.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        if (lane_) {
            ct::async::install_blocking_lane(nullptr);
            lane_.reset();
        }
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::optional<ct::async::BlockingLane> lane_;
    std::vector<std::thread> threads_;
};

}  // namespace ct::test
