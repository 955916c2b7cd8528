#include "ct-helper/service_host.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/idle_release.hpp"
#include "ct-helper/fatal.hpp"
#include "ct-helper/os/process_setup.hpp"
#include "ct-platform/os/service_notify.hpp"
#include "ct-helper/run_helper.hpp"
#include "ct-helper/shutdown_signal.hpp"
#include "ct-vault/seal_buffers.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kServiceShutdownGrace = 5s;

unsigned runtime_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

// The multi-threaded asynchronous runtime: one io_context run by a pool of threads.
class Runtime {
  public:
    Runtime() : context_(static_cast<int>(runtime_threads())), work_(context_.get_executor()) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop_now(); }

    asio::io_context& context() { return context_; }

    base::Status start() {
        try {
            // A burst of saves reuses one set of buffers; they go once the lane is idle.
            async::set_lane_idle_release(&vault::free_idle_seal_buffers);
            lane_ = std::make_unique<async::BlockingLane>();
            async::install_blocking_lane(lane_.get());
            for (unsigned i = runtime_threads(); i > 0; --i) {
                {
                    std::lock_guard lock(mutex_);
                    ++running_;
                }
                try {
                    threads_.emplace_back([this] { run_thread(); });
                } catch (...) {
                    std::lock_guard lock(mutex_);
                    --running_;
                    throw;
                }
            }
        } catch (const std::exception& e) {
            stop_now();
            return base::Error::other(e.what());
        }
        return base::ok_status();
    }

    // Lets the tasks still running finish for at most `grace`, then stops the rest; their
    // frames are destroyed with the context, which runs their clean-up.
    void finish_within(std::chrono::steady_clock::duration grace) {
        work_.reset();
        {
            std::unique_lock lock(mutex_);
            idle_.wait_for(lock, grace, [this] { return running_ == 0; });
        }
        stop_now();
    }

    void stop_now() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
        // After the runtime's threads: a lane job still running finishes here, and what it
        // posts back stays queued on the stopped context, which outlives the lane.
        async::install_blocking_lane(nullptr);
        lane_.reset();
    }

  private:
    void run_thread() {
        context_.run();
        std::lock_guard lock(mutex_);
        if (--running_ == 0)
            idle_.notify_all();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable idle_;
    unsigned running_ = 0;
    std::unique_ptr<async::BlockingLane> lane_;
};

// Runs run_helper on the runtime and waits on this thread until it has returned.
void run_body(Runtime& runtime, std::shared_ptr<ShutdownSignal> shutdown) {
    // Shared with the completion handler, so that the promise outlives its set_value call.
    auto returned = std::make_shared<std::promise<void>>();
    auto done = returned->get_future();
    asio::co_spawn(runtime.context(), run_helper(std::move(shutdown)),
                   [returned](std::exception_ptr) { returned->set_value(); });
    done.wait();
}

// A signal set whose waiter runs on `strand`. `finished` tells the waiter to stop; both are
// touched only on the strand.
struct SignalListener {
    explicit SignalListener(Strand& strand) : signals(strand) {}
    asio::signal_set signals;
    bool finished = false;
};

// Ends the waiter. The set itself stays registered until it is destroyed, so a signal that
// arrives meanwhile is still taken, never met by its default action.
void finish_on_strand(Strand& strand, SignalListener& listener) {
    asio::post(strand, [&listener] {
        listener.finished = true;
        listener.signals.cancel();
    });
}

// Service controls arrive as signals. The first SIGTERM (Stop and Shutdown alike) reports
// STOPPING=1 and raises the shutdown signal; later ones, and SIGHUP, SIGUSR1 and SIGUSR2 at
// any time, are taken and ignored so that their default action never ends the service.
asio::awaitable<void> stop_waiter(SignalListener& controls,
                                  std::shared_ptr<ShutdownSignal> shutdown) {
    bool stopping = false;
    while (!controls.finished) {
        auto [error, signo] =
            co_await controls.signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error || controls.finished)
            co_return;
        if (signo == SIGTERM && !stopping) {
            stopping = true;
            ct::platform::os::notify_stopping();
            shutdown->raise();
        }
    }
}

// Console: the first SIGINT raises the shutdown signal; later ones are taken and ignored.
asio::awaitable<void> interrupt_waiter(SignalListener& interrupts,
                                       std::shared_ptr<ShutdownSignal> shutdown) {
    while (!interrupts.finished) {
        auto [error, signo] =
            co_await interrupts.signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error || interrupts.finished)
            co_return;
        shutdown->raise();
    }
}

int service_mode() {
    if (auto manager = ct::platform::os::check_service_manager(); !manager)
        fatal_exit("cannot start the service dispatcher: " + manager.error().message);

    Runtime runtime;
    Strand strand = asio::make_strand(runtime.context());
    // The control handler: registered before the running report, so that a Stop sent right
    // after READY=1 is never met by the default action of SIGTERM.
    SignalListener controls(strand);
    for (int signo : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        boost::system::error_code error;
        controls.signals.add(signo, error);
        if (error) {
            write_stderr_line(std::string(kMessagePrefix) +
                              "cannot register the service control handler: " + error.message());
            return 1;  // a failure, so that the service manager restarts it
        }
    }

    if (auto ready = ct::platform::os::notify_ready(); !ready)
        fatal_exit("cannot start the service dispatcher: " + ready.error().message);

    auto shutdown = std::make_shared<ShutdownSignal>();
    if (auto started = runtime.start(); !started) {
        write_stderr_line(std::string(kMessagePrefix) +
                          "cannot start the asynchronous runtime: " + started.error().message);
        return 1;
    }
    asio::co_spawn(strand, stop_waiter(controls, shutdown), asio::detached);
    run_body(runtime, shutdown);

    finish_on_strand(strand, controls);
    runtime.finish_within(kServiceShutdownGrace);
    os::block_signals({SIGTERM, SIGHUP, SIGUSR1, SIGUSR2});
    return 0;
}

int console_mode() {
    Runtime runtime;
    if (auto started = runtime.start(); !started) {
        write_stderr_line(std::string(kMessagePrefix) +
                          "cannot start the asynchronous runtime: " + started.error().message);
        return 1;
    }
    auto shutdown = std::make_shared<ShutdownSignal>();
    Strand strand = asio::make_strand(runtime.context());
    SignalListener interrupts(strand);
    boost::system::error_code error;
    interrupts.signals.add(SIGINT, error);
    if (error)
        shutdown->raise();  // without a way to be interrupted, do not run at all
    else
        asio::co_spawn(strand, interrupt_waiter(interrupts, shutdown), asio::detached);
    run_body(runtime, shutdown);

    finish_on_strand(strand, interrupts);
    runtime.stop_now();
    os::block_signals({SIGINT});
    return 0;
}

}  // namespace

int run_service_mode() {
    try {
        return service_mode();
    } catch (const std::exception& e) {
        fatal_exit(std::string("service failed: ") + e.what());
    }
}

int run_console_mode() {
    try {
        return console_mode();
    } catch (const std::exception& e) {
        fatal_exit(std::string("console mode failed: ") + e.what());
    }
}

}  // namespace ct::helper
