#include "ct-async/blocking_lane.hpp"
#include "ct-async/idle_release.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {

namespace asio = boost::asio;

namespace {

std::atomic<BlockingLane*> g_lane{nullptr};
std::atomic<void (*)() noexcept> g_idle_release{nullptr};

#if CT_TEST_HOOKS
std::function<void()> g_rewait_hook;
#endif

}  // namespace

void set_lane_idle_release(void (*release)() noexcept) { g_idle_release.store(release); }

#if CT_TEST_HOOKS
void set_lane_rewait_hook_for_tests(std::function<void()> hook) { g_rewait_hook = std::move(hook); }
#endif

// One submitted job. `cancelled` is shared with the lane thread. The end is told through a
// channel that holds its one message until the caller takes it: the caller's executor may run
// on several threads without a strand, so the finishing handler can run while the caller is
// between its look at `finished` and its wait, and a wake-up that waited for nobody would be lost.
// Boost 1.81's channel stops holding that message once a receive that waited alone is
// cancelled (try_send is refused until the next receive begins), so the caller makes the
// channel fresh after each cancelled wait, before it looks at `finished` again.
struct BlockingLane::Job {
    explicit Job(const asio::any_io_executor& executor)
        : owner(asio::prefer(executor, asio::execution::outstanding_work.tracked)), done(executor, 1) {}
    std::function<void()> work;
    // Counts as work of the owner's context until the job is let go there, so that the
    // context cannot run out of work and be destroyed while a lane thread still posts to it
    // or holds its executor.
    asio::any_io_executor owner;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::atomic<bool> cancelled{false};
    bool always = false;  // runs even for a cancelled caller
    bool ran = false;     // written by the lane thread before the finishing post
    std::atomic<bool> finished{false};
};

BlockingLane::BlockingLane(unsigned threads, unsigned write_slots)
    : write_slots_(std::max(1u, std::min(write_slots, threads > 1 ? threads - 1 : 1u))) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i)
        threads_.emplace_back([this] { worker(); });
}

BlockingLane::~BlockingLane() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

BlockingLane* installed_blocking_lane() { return g_lane.load(std::memory_order_acquire); }

void install_blocking_lane(BlockingLane* lane) { g_lane.store(lane, std::memory_order_release); }

boost::asio::awaitable<bool> run_on_installed_lane(const std::function<void()>& job, LaneWork kind) {
    BlockingLane* lane = installed_blocking_lane();
    if (!lane) {
        job();
        co_return true;
    }
    co_return co_await lane->run(job, kind);
}

BlockingStep installed_lane_step() {
    return [](const std::function<void()>& job, LaneWork kind) { return run_on_installed_lane(job, kind); };
}

BlockingLane& blocking_lane_or_fallback() {
    if (BlockingLane* lane = installed_blocking_lane())
        return *lane;
    // Never destroyed: a job may still be running when the process exits.
    static BlockingLane* const fallback = new BlockingLane();
    return *fallback;
}

std::size_t BlockingLane::busy() const {
    std::lock_guard lock(mutex_);
    return running_ + reads_.size() + writes_.size();
}

void BlockingLane::enqueue(std::shared_ptr<Job> job, LaneWork kind) {
    {
        std::lock_guard lock(mutex_);
        (kind == LaneWork::write ? writes_ : reads_).push_back(std::move(job));
    }
    wake_.notify_one();
}

// Writes first while a write slot is free (they are what holds up the vault's other users),
// reads otherwise; a waiting write never takes the last thread from the reads.
std::shared_ptr<BlockingLane::Job> BlockingLane::next_locked(bool& write) {
    if (!writes_.empty() && writes_running_ < write_slots_) {
        auto job = std::move(writes_.front());
        writes_.pop_front();
        write = true;
        return job;
    }
    if (!reads_.empty()) {
        auto job = std::move(reads_.front());
        reads_.pop_front();
        write = false;
        return job;
    }
    return nullptr;
}

void BlockingLane::worker() {
    while (true) {
        std::shared_ptr<Job> job;
        bool write = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] { return stopping_ || (job = next_locked(write)) != nullptr; };
            while (!ready()) {
                if (!trim_owed_) {
                    wake_.wait(lock);
                    continue;
                }
                // Work ran since the last trim: once the lane has had nothing to do for a
                // moment, what that work freed (a large vault document, a save's buffers)
                // goes back to the system, so an idle helper does not keep its busiest size.
                if (wake_.wait_for(lock, kIdleTrimDelay, ready))
                    break;
                if (trim_owed_) {
                    trim_owed_ = false;
                    last_trim_ = std::chrono::steady_clock::now();
                    lock.unlock();
                    if (auto* const release = g_idle_release.load())
                        release();
                    ::malloc_trim(0);
                    lock.lock();
                }
            }
            if (!job)
                return;
            ++running_;
            if (write)
                ++writes_running_;
        }
        const bool ran = job->always || !job->cancelled.load(std::memory_order_acquire);
        if (ran) {
            job->work();
            job->ran = true;
        }
        job->work = nullptr;  // what the job captured goes here, on the lane
        // The job (and its timer) is let go on the owner's executor, never here: the owner's
        // context may be gone by the time this thread would drop it. The job's executor counts
        // as work of that context, so this thread posts through a copy that does not: dropping
        // a counting copy here, after the post, would reach into a context the answer may
        // already have let its owner destroy.
        const asio::any_io_executor owner = asio::prefer(job->owner, asio::execution::outstanding_work.untracked);
        asio::post(owner, [job = std::move(job)] {
            job->finished.store(true, std::memory_order_release);
            (void)job->done.try_send(boost::system::error_code());
        });
        if (ran)
            trim_memory();  // after the answer is on its way: a vault operation may have freed a large document
        {
            std::lock_guard lock(mutex_);
            --running_;
            if (write)
                --writes_running_;
        }
        wake_.notify_one();
    }
}

asio::awaitable<bool> BlockingLane::run(const std::function<void()>& job, LaneWork kind, bool always) {
    co_return co_await submit(job, kind, false, always);
}

asio::awaitable<bool> BlockingLane::run_detached(const std::function<void()>& job, LaneWork kind) {
    co_return co_await submit(job, kind, true, false);
}

asio::awaitable<bool> BlockingLane::submit(const std::function<void()>& work, LaneWork kind, bool detached,
                                           bool always) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Cancelled already: work that may be skipped is never queued.
    if (!always && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return false;
    auto job = std::make_shared<Job>(executor);
    job->work = work;
    job->always = always;
    enqueue(job, kind);
    // After a cancellation the wait goes on (for a job that borrows the caller's locals), so
    // it must not throw.
    co_await asio::this_coro::throw_if_cancelled(false);
    [[maybe_unused]] bool waited_before = false;  // read by the test builds' hook only
    while (!job->finished.load(std::memory_order_acquire)) {
#if CT_TEST_HOOKS
        if (waited_before && g_rewait_hook)
            g_rewait_hook();
#endif
        auto [error] = co_await job->done.async_receive(asio::as_tuple(asio::use_awaitable));
        waited_before = true;
        // Only a cancelled wait ends with an error, before the message came (it would have ended
        // the wait). A fresh channel holds the message still to come; one refused before the
        // reset was sent after `finished` was set, which the look below sees.
        if (error)
            job->done.reset();
        if (job->finished.load(std::memory_order_acquire))
            break;
        const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        if (error && cancelled && !job->cancelled.exchange(true) && detached) {
            co_await asio::this_coro::throw_if_cancelled(true);
            co_return false;
        }
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    co_return job->ran;
}

void BlockingLane::trim_memory() {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (last_trim_ != std::chrono::steady_clock::time_point{} && now - last_trim_ < kIdleTrimDelay) {
            trim_owed_ = true;  // paid by a lane thread once the lane is idle
            return;
        }
        last_trim_ = now;
        // With something to release at idle, the idle moment after this job is still owed.
        trim_owed_ = g_idle_release.load() != nullptr;
    }
    ::malloc_trim(0);
}

}  // namespace ct::async
