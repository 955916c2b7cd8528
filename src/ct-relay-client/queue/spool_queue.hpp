// The spool queue: the relay client's store on disk of the envelopes the helper handed over,
// kept until the relay took them. One folder, owned by one process at a time through an
// exclusive lock on `queue.lock`; each batch is one entry file `<seq>.json` named by its
// sequence number in 20 digits, holding the envelopes as the exact texts the helper sent. An
// entry is written to `<seq>.tmp`, flushed, renamed over its name and the folder flushed, so an
// entry is absent or whole and survives a power cut once the helper is told it is spooled.
//
// Every file operation runs on a blocking thread under the queue's one mutex; the callers
// await it and are never cut off half way. Envelope texts never reach an error or an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/shutdown_signal.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/events.hpp"

namespace ct::relay_client {

// The longest entry file, and so the longest batch as a compact JSON array.
inline constexpr std::size_t kSpoolEntryLimit = 1'048'576;

// The points of an entry's file work at which a test may stop the process.
enum class SpoolFileStep : std::uint8_t {
    before_write,       // nothing of the entry on disk yet
    before_rename,      // the temporary file whole and flushed
    after_rename,       // the entry under its name, the folder not yet flushed
    after_folder_sync,  // the entry durable
    before_unlink,      // a whole entry about to go
    after_unlink,
};

struct SpoolQueueOptions {
    // Where the file work runs (in place when empty).
    ct::async::BlockingStep blocking;
    // Called at each step of the file work; only tests pass one.
    std::function<void(SpoolFileStep)> step_hook;
};

// The oldest entry: its number and its envelopes in order.
struct SpoolEntry {
    std::uint64_t seq = 0;
    std::vector<std::string> envelopes;
};

// Wakes one waiter, or keeps one wake-up for the next wait when nobody waits.
class SpoolWakeup {
  public:
    void notify();
    // Done at once when a wake-up is kept (which it takes), else at the next notify.
    boost::asio::awaitable<void> wait();
    bool kept() const;

  private:
    mutable std::mutex mutex_;
    bool kept_ = false;
    std::deque<std::shared_ptr<ct::async::ShutdownSignal>> waiters_;
};

class SpoolQueue {
  public:
    struct State;
    SpoolQueue(std::unique_ptr<State> state, SpoolQueueOptions options);
    SpoolQueue(const SpoolQueue&) = delete;
    SpoolQueue& operator=(const SpoolQueue&) = delete;
    // Lets the lock go.
    ~SpoolQueue();

    const std::filesystem::path& dir() const;
    SpoolWakeup& wakeup() { return wakeup_; }

    // The oldest entry, or none when the queue is empty.
    boost::asio::awaitable<RelayResult<std::optional<SpoolEntry>>> peek_front();
    // Removes the first `count` envelopes of the oldest entry, which must be `seq`: the file
    // goes when they are all of it, else the rest is written again under the same number.
    boost::asio::awaitable<RelayStatus> remove_front(std::uint64_t seq, std::size_t count);
    // Spools a batch as one new entry, leaving out every envelope already spooled and every
    // repetition inside the batch (the first is kept); writes nothing when none is left.
    boost::asio::awaitable<RelayStatus> push_back(std::vector<std::string> envelopes);

    // What the queue holds now (tests read these between operations).
    std::vector<std::uint64_t> pending() const;
    std::uint64_t next_seq() const;

  private:
    template <class Fn>
    auto run_locked(const Fn& fn) -> boost::asio::awaitable<std::invoke_result_t<const Fn&, State&>>;

    std::unique_ptr<State> state_;
    SpoolQueueOptions options_;
    SpoolWakeup wakeup_;
};

// "<seq in 20 digits>.<extension>".
std::string spool_file_name(std::uint64_t seq, std::string_view extension);

// Opens the queue in `dir` on this thread: the folder (made when missing), its lock, then the
// temporary files left by a crash (completed when whole, dropped when their entry exists or
// when they hold no entry at all, each drop reported as event 1005), then every entry.
RelayResult<std::shared_ptr<SpoolQueue>> queue_open_now(const std::filesystem::path& dir, EventReporter& reporter,
                                                        SpoolQueueOptions options = {});

// queue_open_now on the options' blocking step.
boost::asio::awaitable<RelayResult<std::shared_ptr<SpoolQueue>>> queue_open(std::filesystem::path dir,
                                                                           std::shared_ptr<EventReporter> reporter,
                                                                           SpoolQueueOptions options = {});

}  // namespace ct::relay_client
