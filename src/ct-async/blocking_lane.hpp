// The blocking lane: a few threads of its own for the work that may block for longer than a
// read of a small file (vault loads and saves, the write lock's wait, fsync, file locks, the
// unlock's wait for the owner, a pipe that a peer may leave unread), so that the I/O threads
// never sleep or wait on a lock. Work that may wait for the vault's write lock takes one of a
// limited number of write slots, so that waiting writers always leave a thread for reads.
// The one other way to run blocking work is a thread of its own (detached_call.hpp), for work
// that must own its thread, such as a dialog the owner may leave open for minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ct::async {

enum class LaneWork {
    read,   // loads, audit appends, small writes under a short file lock
    write,  // anything that may wait for the vault's write lock
};

class BlockingLane {
  public:
    static constexpr unsigned kThreads = 4;
    static constexpr unsigned kWriteSlots = 3;
    static constexpr std::chrono::seconds kIdleTrimDelay{1};

    BlockingLane(unsigned threads = kThreads, unsigned write_slots = kWriteSlots);
    BlockingLane(const BlockingLane&) = delete;
    BlockingLane& operator=(const BlockingLane&) = delete;
    // Lets the work already started finish; work not started yet is dropped unrun.
    ~BlockingLane();

    // Runs `job` on a lane thread and resumes the caller on its own executor. A caller
    // cancelled before `job` starts never runs it (false), unless `always` (work that must not
    // be lost, such as an audit record). Once it runs, the caller waits for it to finish even
    // when cancelled, so `job` may borrow the caller's locals.
    boost::asio::awaitable<bool> run(const std::function<void()>& job, LaneWork kind, bool always = false);

    // Like run, but `job` owns everything it touches: a caller cancelled while it runs is
    // resumed at once (false) and the job finishes on its own, its result unused.
    boost::asio::awaitable<bool> run_detached(const std::function<void()>& job, LaneWork kind);

    // Gives freed heap memory back to the system, at most once per `kIdleTrimDelay`; called on
    // a lane thread after each job. A trim skipped for that is made once the lane has been
    // idle for `kIdleTrimDelay`.
    void trim_memory();

    // Jobs started and not yet finished, and those waiting (for tests).
    std::size_t busy() const;

  private:
    struct Job;
    boost::asio::awaitable<bool> submit(const std::function<void()>& job, LaneWork kind, bool detached, bool always);
    void enqueue(std::shared_ptr<Job> job, LaneWork kind);
    void worker();
    std::shared_ptr<Job> next_locked(bool& write);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> reads_;
    std::deque<std::shared_ptr<Job>> writes_;
    unsigned write_slots_;
    unsigned writes_running_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_trim_{};
    bool trim_owed_ = false;
    std::vector<std::thread> threads_;
};

#if CT_TEST_HOOKS
// Runs in a caller's wait after each wake-up that did not end it, just before the caller waits
// again: where, on an executor without a strand, the job's end may come in from another thread.
void set_lane_rewait_hook_for_tests(std::function<void()> hook);
#endif

// The lane installed for the program's runtime, or none (then blocking work runs inline, as a
// caller without a runtime of its own, such as a unit test, expects).
BlockingLane* installed_blocking_lane();

// Installs `lane` (null removes it) for the lifetime of the runtime that owns it. A job keeps
// its caller's context as outstanding work until it is let go there, which holds off a context
// that runs out of work; a context that is stopped instead must outlive every lane that ran its
// jobs, so the runtime that stops it installs a lane of its own and ends that lane first.
void install_blocking_lane(BlockingLane* lane);

// The installed lane, or one kept for the whole process for work that must never run on the
// caller's thread (the unlock's wait for the owner) when no runtime installed one.
BlockingLane& blocking_lane_or_fallback();

// Runs `job` on the installed lane (inline without one); false when the caller was cancelled
// before it began.
boost::asio::awaitable<bool> run_on_installed_lane(const std::function<void()>& job, LaneWork kind);

// Runs `fn` on `lane` and hands back its result; nullopt when the caller was cancelled before
// `fn` ran (never with `always`). `fn` may borrow the caller's locals.
template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<const Fn&>>> run_blocking_on(BlockingLane& lane, const Fn& fn,
                                                                                      LaneWork kind = LaneWork::read,
                                                                                      bool always = false) {
    std::optional<std::invoke_result_t<const Fn&>> out;
    const std::function<void()> job = [&out, &fn] { out.emplace(fn()); };
    const bool ran = co_await lane.run(job, kind, always);
    if (!ran)
        out.reset();
    co_return out;
}

// run_blocking_on the installed lane, or `fn` in place without one.
template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<const Fn&>>> run_blocking(const Fn& fn,
                                                                                   LaneWork kind = LaneWork::read,
                                                                                   bool always = false) {
    BlockingLane* lane = installed_blocking_lane();
    if (!lane) {
        std::optional<std::invoke_result_t<const Fn&>> out;
        out.emplace(fn());
        co_return out;
    }
    co_return co_await run_blocking_on(*lane, fn, kind, always);
}

// The lane as a library below the program takes it from its caller, which may also be a test
// that counts or holds back the jobs: runs `job` off the caller's thread and resumes the caller
// when it is done; false when the caller was cancelled before `job` began, which then did not
// run. `job` borrows the caller's locals. An empty step runs the work in place.
using BlockingStep = std::function<boost::asio::awaitable<bool>(const std::function<void()>& job, LaneWork kind)>;

// The step that runs on the installed lane (in place without one).
BlockingStep installed_lane_step();

// Runs `fn` through `step` (in place without one) and hands back its result; nullopt when the
// caller was cancelled before `fn` began.
template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<const Fn&>>> run_blocking_step(const BlockingStep& step,
                                                                                        LaneWork kind, const Fn& fn) {
    std::optional<std::invoke_result_t<const Fn&>> out;
    if (!step) {
        out.emplace(fn());
        co_return out;
    }
    const std::function<void()> job = [&out, &fn] { out.emplace(fn()); };
    const bool ran = co_await step(job, kind);
    if (!ran)
        out.reset();
    co_return out;
}

}  // namespace ct::async
