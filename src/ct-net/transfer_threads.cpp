#include "ct-net/transfer_threads.hpp"

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ct-net/os/process_threads.hpp"

namespace ct::net::detail {

namespace asio = boost::asio;

struct TransferThreads::Thread {
    asio::io_context context{1};  // one thread: its handlers never run at once
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    // Makes the context's reactor (and its descriptors) now: what the threads keep for the
    // process's life is all made when they start, none of it in a first transfer.
    asio::steady_timer reactor_made{context};
    std::thread thread;
};

namespace {

// Taken across a fork (prepare, then parent or child), so that no other thread holds it there.
std::mutex g_threads_lock;
TransferThreads* g_threads = nullptr;

void lock_threads() { g_threads_lock.lock(); }
void unlock_threads() { g_threads_lock.unlock(); }
void forget_threads_in_child() {
    g_threads = nullptr;  // not ours: the threads it names do not run here
    g_threads_lock.unlock();
}

}  // namespace

TransferThreads& TransferThreads::of_process() {
    static const bool watched = [] {
        os::on_fork(&lock_threads, &unlock_threads, &forget_threads_in_child);
        return true;
    }();
    (void)watched;
    std::lock_guard lock(g_threads_lock);
    if (g_threads == nullptr) {
        // A quarter of the cores, one to four: the transfers' work is a share of what the
        // process does with their bodies.
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        g_threads = new TransferThreads(std::clamp<std::size_t>(cores / 4, 1, 4));
    }
    return *g_threads;
}

TransferThreads::TransferThreads(std::size_t count) : threads_(new Thread[count]), count_(count) {
    // Each thread has run a first handler before the first transfer is handed to any: a fork
    // right after the start then finds them waiting, not in the midst of their own set-up (a
    // child can inherit a lock a thread held at the fork, such as the allocator's of a
    // sanitizer build).
    std::latch started(static_cast<std::ptrdiff_t>(count_));
    for (std::size_t i = 0; i < count_; ++i) {
        asio::io_context& context = threads_[i].context;
        asio::post(context, [&started] { started.count_down(); });
        threads_[i].thread = os::start_thread_without_signals([&context] { context.run(); });
        threads_[i].thread.detach();
    }
    started.wait();
}

asio::any_io_executor TransferThreads::next() {
    std::lock_guard lock(turn_lock_);
    const std::size_t at = turn_++ % count_;
    return threads_[at].context.get_executor();
}

namespace {

// Kept in each awaiting context: the sides that context is owed, told at its shutdown, which
// comes before any of the context's services is destroyed: the handlers a side drops can still
// close the sockets and timers their frames hold.
class ShutdownWatch final : public asio::execution_context::service {
  public:
    using key_type = ShutdownWatch;
    static inline asio::execution_context::id id;

    explicit ShutdownWatch(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<AwaitingSide>& side) {
        {
            std::lock_guard lock(mutex_);
            if (!shut_down_) {
                // Sides whose transfers ended are cleared once they are as many as the rest.
                if (sides_.size() >= 2 * live_after_prune_) {
                    std::erase_if(sides_, [](const std::weak_ptr<AwaitingSide>& s) { return s.expired(); });
                    live_after_prune_ = std::max<std::size_t>(sides_.size(), 8);
                }
                sides_.push_back(side);
                return;
            }
        }
        side->abandon();
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<AwaitingSide>> sides;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            sides.swap(sides_);
        }
        for (const std::weak_ptr<AwaitingSide>& weak : sides)
            if (std::shared_ptr<AwaitingSide> side = weak.lock())
                side->abandon();
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<std::weak_ptr<AwaitingSide>> sides_;
    std::size_t live_after_prune_ = 8;
};

}  // namespace

void watch_shutdown(const asio::any_io_executor& owner, const std::shared_ptr<AwaitingSide>& side) {
    asio::execution_context& context = asio::query(owner, asio::execution::context);
    asio::use_service<ShutdownWatch>(context).add(side);
}

}  // namespace ct::net::detail
