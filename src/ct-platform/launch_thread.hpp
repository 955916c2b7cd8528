// The one thread that starts the programs the helper runs for the owner. A started
// program's death signal follows the thread that forked it, so every launch runs on this
// thread, which lives as long as the helper; callers await the result from the runtime.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-platform/protected_launch.hpp"

namespace ct::platform {

class LaunchThread {
  public:
    using Launch = std::function<ct::base::Result<ProtectedProcess>()>;

    LaunchThread();
    // Finishes the launches already queued, then ends the thread (and with it every
    // program still running that it started).
    ~LaunchThread();
    LaunchThread(const LaunchThread&) = delete;
    LaunchThread& operator=(const LaunchThread&) = delete;

    // Runs `launch` on the thread and waits for it without holding a runtime thread. A
    // caller that gives up (cancellation) gets "launch abandoned"; the program its launch
    // started after all is released as soon as the launch finishes.
    boost::asio::awaitable<ct::base::Result<ProtectedProcess>> run(const Launch& launch);

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ct::platform
