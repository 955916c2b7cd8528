#include "ct-relay-client/queue/spool_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ct-async/shutdown_signal.hpp"
#include "ct-base/os/files.hpp"
#include "ct-base/whole_number.hpp"
#include "ct-relay-client/os/spool_folder.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::relay_client {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Code = RelayClientErrorCode;

namespace {

// What the queue remembers of one spooled envelope: enough to tell, without reading any file,
// that a new text is not among the spooled ones. Equal digests are confirmed against the file.
struct EnvelopeDigest {
    std::size_t hash = 0;
    std::size_t size = 0;
    bool operator==(const EnvelopeDigest&) const = default;
};

EnvelopeDigest digest_of(std::string_view text) { return {std::hash<std::string_view>{}(text), text.size()}; }

struct IndexedEntry {
    std::uint64_t seq = 0;
    std::vector<EnvelopeDigest> envelopes;  // in the entry's order
};

// The entries as they are on disk, kept beside the files so that a push or a removal touches
// only the files of its own entry: rebuilt from the folder at open, changed with every file
// that reaches its name.
class SpoolIndex {
  public:
    void append(std::uint64_t seq, const std::vector<std::string>& envelopes) {
        IndexedEntry entry{seq, {}};
        entry.envelopes.reserve(envelopes.size());
        for (const auto& text : envelopes) {
            entry.envelopes.push_back(digest_of(text));
            by_hash_.emplace(entry.envelopes.back().hash, seq);
        }
        entries_.push_back(std::move(entry));
    }
    // The front entry loses its first `count` envelopes; an entry left empty goes.
    void drop_front(std::size_t count) {
        IndexedEntry& front = entries_.front();
        count = std::min(count, front.envelopes.size());
        for (std::size_t i = 0; i < count; ++i)
            forget(front.envelopes[i].hash, front.seq);
        front.envelopes.erase(front.envelopes.begin(), front.envelopes.begin() + static_cast<std::ptrdiff_t>(count));
        if (front.envelopes.empty())
            entries_.pop_front();
    }
    bool empty() const { return entries_.empty(); }
    std::uint64_t front_seq() const { return entries_.front().seq; }
    std::vector<std::uint64_t> seqs() const {
        std::vector<std::uint64_t> out;
        out.reserve(entries_.size());
        for (const auto& entry : entries_)
            out.push_back(entry.seq);
        return out;
    }
    // The entries that may hold `text` (each once, oldest first); every other entry surely
    // does not.
    std::vector<std::uint64_t> candidates(std::string_view text) const {
        const EnvelopeDigest digest = digest_of(text);
        std::vector<std::uint64_t> out;
        const auto [from, to] = by_hash_.equal_range(digest.hash);
        for (auto at = from; at != to; ++at)
            if (holds(at->second, digest))
                out.push_back(at->second);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

  private:
    void forget(std::size_t hash, std::uint64_t seq) {
        const auto [from, to] = by_hash_.equal_range(hash);
        for (auto at = from; at != to; ++at)
            if (at->second == seq) {
                by_hash_.erase(at);
                return;
            }
    }
    bool holds(std::uint64_t seq, const EnvelopeDigest& digest) const {
        const auto at = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                         [](const IndexedEntry& entry, std::uint64_t s) { return entry.seq < s; });
        return at != entries_.end() && at->seq == seq &&
               std::find(at->envelopes.begin(), at->envelopes.end(), digest) != at->envelopes.end();
    }

    std::deque<IndexedEntry> entries_;  // front = oldest, numbers ascending
    std::unordered_multimap<std::size_t, std::uint64_t> by_hash_;
};

}  // namespace

struct SpoolQueue::State {
    fs::path dir;
    SpoolIndex pending;
    std::uint64_t next = 1;
    ct::base::UniqueFd lock_file;
    std::mutex mutex;
    bool poisoned = false;  // a file operation ended abnormally while it held the mutex
};

namespace {

constexpr std::string_view kLockName = "queue.lock";
constexpr std::size_t kSeqDigits = 20;

RelayClientError queue_io(const ct::base::Error& error) {
    return RelayClientError::queue_io_error(io_error_from(error));
}

// The number of a stem of exactly 20 ASCII digits within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_seq(std::string_view stem) {
    if (stem.size() != kSeqDigits)
        return std::nullopt;
    return ct::base::read_whole_number(stem);
}

// A name's stem and its extension after the last dot; none without a dot.
std::optional<std::pair<std::string_view, std::string_view>> split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// An entry's content: a non-empty array whose every element passes the envelope check.
RelayResult<std::vector<std::string>> decode_entry(std::string_view text) {
    if (text.size() > kSpoolEntryLimit)
        return Code::queue_corrupt;
    auto whole = scan_json(text);
    if (!whole.ok() || whole->kind != JsonKind::array)
        return Code::queue_corrupt;
    auto elements = array_elements(*whole);
    if (!elements.ok() || elements->empty())
        return Code::queue_corrupt;
    std::vector<std::string> envelopes;
    envelopes.reserve(elements->size());
    for (const auto& element : *elements) {
        if (!envelope_shape_check(element.text).ok())
            return Code::queue_corrupt;
        envelopes.emplace_back(element.text);
    }
    return envelopes;
}

// Reads one entry file, which must be a regular file and not a link.
RelayResult<std::vector<std::string>> read_entry(const fs::path& path) {
    auto kind = os::folder_entry_kind(path);
    if (!kind.ok())
        return queue_io(kind.error());
    if (*kind == os::FolderEntryKind::missing)
        return RelayClientError::queue_io_error(io_error_from_errno(ENOENT, path.string()));
    if (*kind != os::FolderEntryKind::regular)
        return Code::queue_corrupt;
    auto bytes = ct::base::os::read_regular_file(path, kSpoolEntryLimit + 1);
    if (!bytes.ok())
        return queue_io(bytes.error());
    return decode_entry(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The size of a batch as a compact array: "[", the texts, a comma between each two, "]".
std::size_t compact_array_size(const std::vector<std::string>& envelopes) {
    std::size_t size = envelopes.size() + 1;
    for (const auto& envelope : envelopes)
        size += envelope.size();
    return size;
}

void step(const SpoolQueueOptions& options, SpoolFileStep at) {
    if (options.step_hook)
        options.step_hook(at);
}

ct::base::Status sync_folder(const fs::path& dir) { return ct::base::os::sync_directory(dir); }

// The write of one entry: checked, written to <seq>.tmp, flushed, renamed over <seq>.json and
// the folder flushed. A temporary file of a failed write is removed at once, so it cannot
// block the next write under the number. `renamed` tells whether the entry reached its name.
RelayStatus write_entry(const fs::path& dir, std::uint64_t seq, const std::vector<std::string>& envelopes,
                        const SpoolQueueOptions& options, bool& renamed) {
    renamed = false;
    for (const auto& envelope : envelopes)
        if (!envelope_shape_check(envelope).ok())
            return Code::helper_protocol_error;
    if (envelopes.empty() || compact_array_size(envelopes) > kSpoolEntryLimit)
        return Code::helper_protocol_error;
    std::string text;
    text.reserve(compact_array_size(envelopes));
    text += '[';
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        if (i != 0)
            text += ',';
        text += envelopes[i];
    }
    text += ']';
    step(options, SpoolFileStep::before_write);
    ct::base::os::ReplaceOptions replace;
    replace.rename = [&options, &renamed](const char* from, const char* to) {
        step(options, SpoolFileStep::before_rename);
        const int result = ::rename(from, to);
        const int err = errno;
        if (result == 0) {
            renamed = true;
            step(options, SpoolFileStep::after_rename);
        }
        errno = err;
        return result;
    };
    const auto written = ct::base::os::replace_file(
        dir / spool_file_name(seq, "tmp"), dir / spool_file_name(seq, "json"),
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), replace);
    if (!written.ok())
        return queue_io(written.error());
    step(options, SpoolFileStep::after_folder_sync);
    return {};
}

RelayStatus remove_file_durably(const fs::path& dir, const fs::path& path) {
    if (auto removed = ct::base::os::remove_file(path); !removed.ok())
        return queue_io(removed.error());
    if (auto synced = sync_folder(dir); !synced.ok())
        return queue_io(synced.error());
    return {};
}

// A temporary file left by a crash: dropped when its entry exists; else completed when it
// holds a whole entry; else (a write cut short, whose batch the helper was never told is
// spooled) dropped and reported.
RelayStatus settle_temporary(const fs::path& dir, const std::string& name, std::uint64_t seq,
                             EventReporter& reporter) {
    const fs::path temporary = dir / name;
    const fs::path entry = dir / spool_file_name(seq, "json");
    auto entry_kind = os::folder_entry_kind(entry);
    if (!entry_kind.ok())
        return queue_io(entry_kind.error());
    if (*entry_kind != os::FolderEntryKind::missing)
        return remove_file_durably(dir, temporary);
    auto kind = os::folder_entry_kind(temporary);
    if (!kind.ok())
        return queue_io(kind.error());
    auto content = read_entry(temporary);
    if (!content.ok()) {
        if (content.error() != Code::queue_corrupt || *kind != os::FolderEntryKind::regular)
            return std::move(content).error();
        auto removed = remove_file_durably(dir, temporary);
        if (!removed.ok())
            return removed;
        reporter.report(kEventQueueTempDiscarded, std::string(kQueueTempDiscardedText) + " " + name);
        return {};
    }
    if (::rename(temporary.c_str(), entry.c_str()) != 0)
        return RelayClientError::queue_io_error(io_error_from_errno(errno, entry.string()));
    if (auto synced = sync_folder(dir); !synced.ok())
        return queue_io(synced.error());
    return {};
}

RelayResult<std::vector<std::string>> names_in(const fs::path& dir) {
    auto names = os::folder_names(dir);
    if (!names.ok())
        return queue_io(names.error());
    return std::move(*names);
}

RelayResult<std::unique_ptr<SpoolQueue::State>> open_state(const fs::path& dir, EventReporter& reporter) {
    if (auto made = os::make_folders(dir); !made.ok())
        return queue_io(made.error());
    auto kind = os::folder_entry_kind(dir);
    if (!kind.ok())
        return queue_io(kind.error());
    if (*kind != os::FolderEntryKind::folder)
        return Code::queue_corrupt;
    bool in_use = false;
    auto lock = os::hold_lock_file(dir / kLockName, in_use);
    if (!lock.ok()) {
        if (in_use)
            return Code::queue_in_use;
        return queue_io(lock.error());
    }
    // From here on a failure closes the lock file with `state`.
    auto state = std::make_unique<SpoolQueue::State>();
    state->dir = dir;
    state->lock_file = std::move(*lock);

    auto first = names_in(dir);
    if (!first.ok())
        return std::move(first).error();
    for (const auto& name : *first) {
        const auto parts = split_name(name);
        if (!parts || parts->second != "tmp")
            continue;
        const auto seq = parse_seq(parts->first);
        if (!seq)
            return Code::queue_corrupt;
        if (auto settled = settle_temporary(dir, name, *seq, reporter); !settled.ok())
            return std::move(settled).error();
    }

    auto second = names_in(dir);
    if (!second.ok())
        return std::move(second).error();
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> entries;
    for (const auto& name : *second) {
        if (name == kLockName)
            continue;
        const auto parts = split_name(name);
        if (!parts || parts->second != "json")
            return Code::queue_corrupt;
        const auto seq = parse_seq(parts->first);
        if (!seq)
            return Code::queue_corrupt;
        auto entry = read_entry(dir / name);
        if (!entry.ok())
            return std::move(entry).error();
        entries.emplace_back(*seq, std::move(*entry));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!entries.empty() && entries.back().first == std::numeric_limits<std::uint64_t>::max())
        return Code::queue_corrupt;
    state->next = entries.empty() ? 1 : entries.back().first + 1;
    for (const auto& [seq, envelopes] : entries)
        state->pending.append(seq, envelopes);
    return state;
}

}  // namespace

std::string spool_file_name(std::uint64_t seq, std::string_view extension) {
    char digits[kSeqDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
    std::string name(digits, kSeqDigits);
    name += '.';
    name += extension;
    return name;
}

// ---- the wake-up

void SpoolWakeup::notify() {
    std::shared_ptr<ct::async::ShutdownSignal> waiter;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            kept_ = true;
            return;
        }
        waiter = std::move(waiters_.front());
        waiters_.pop_front();
    }
    waiter->raise();
}

bool SpoolWakeup::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_;
}

asio::awaitable<void> SpoolWakeup::wait() {
    auto signal = std::make_shared<ct::async::ShutdownSignal>();
    {
        const std::lock_guard lock(mutex_);
        if (kept_) {
            kept_ = false;
            co_return;
        }
        waiters_.push_back(signal);
    }
    // A waiter that goes away unwoken leaves the line; one woken as it went passes its
    // wake-up on, so none is lost.
    struct Leave {
        SpoolWakeup& wakeup;
        const std::shared_ptr<ct::async::ShutdownSignal>& signal;
        ~Leave() {
            const std::lock_guard lock(wakeup.mutex_);
            const auto at = std::find(wakeup.waiters_.begin(), wakeup.waiters_.end(), signal);
            if (at != wakeup.waiters_.end())
                wakeup.waiters_.erase(at);
            else if (signal->is_raised() && !taken)
                wakeup.kept_ = true;
        }
        bool taken = false;
    } leave{*this, signal};
    co_await ct::async::wait_raised(*signal);
    leave.taken = true;
}

// ---- the queue

SpoolQueue::SpoolQueue(std::unique_ptr<State> state, SpoolQueueOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

SpoolQueue::~SpoolQueue() = default;

const fs::path& SpoolQueue::dir() const { return state_->dir; }

std::vector<std::uint64_t> SpoolQueue::pending() const {
    const std::lock_guard lock(state_->mutex);
    return state_->pending.seqs();
}

std::uint64_t SpoolQueue::next_seq() const {
    const std::lock_guard lock(state_->mutex);
    return state_->next;
}

// Runs `fn` over the locked state on the blocking step. A poisoned state, an exception out of
// `fn` (which poisons it) or work that never ran is queue_corrupt.
template <class Fn>
auto SpoolQueue::run_locked(const Fn& fn) -> asio::awaitable<std::invoke_result_t<const Fn&, State&>> {
    using Out = std::invoke_result_t<const Fn&, State&>;
    State& state = *state_;
    auto ran = co_await ct::async::run_blocking_step(options_.blocking, ct::async::LaneWork::read, [&]() -> Out {
        const std::lock_guard lock(state.mutex);
        if (state.poisoned)
            return Out(Code::queue_corrupt);
        try {
            return fn(state);
        } catch (...) {
            state.poisoned = true;
            return Out(Code::queue_corrupt);
        }
    });
    if (!ran)
        co_return Out(Code::queue_corrupt);
    co_return std::move(*ran);
}

asio::awaitable<RelayResult<std::optional<SpoolEntry>>> SpoolQueue::peek_front() {
    co_return co_await run_locked([](State& state) -> RelayResult<std::optional<SpoolEntry>> {
        if (state.pending.empty())
            return std::optional<SpoolEntry>();
        const auto seq = state.pending.front_seq();
        auto envelopes = read_entry(state.dir / spool_file_name(seq, "json"));
        if (!envelopes.ok())
            return std::move(envelopes).error();
        return std::optional<SpoolEntry>(SpoolEntry{seq, std::move(*envelopes)});
    });
}

asio::awaitable<RelayStatus> SpoolQueue::remove_front(std::uint64_t seq, std::size_t count) {
    co_return co_await run_locked([this, seq, count](State& state) -> RelayStatus {
        if (state.pending.empty() || count == 0 || state.pending.front_seq() != seq)
            return Code::queue_corrupt;
        const fs::path path = state.dir / spool_file_name(seq, "json");
        auto envelopes = read_entry(path);
        if (!envelopes.ok())
            return std::move(envelopes).error();
        if (count > envelopes->size())
            return Code::queue_corrupt;
        if (count == envelopes->size()) {
            step(options_, SpoolFileStep::before_unlink);
            if (auto removed = ct::base::os::remove_file(path); !removed.ok())
                return queue_io(removed.error());
            state.pending.drop_front(count);
            step(options_, SpoolFileStep::after_unlink);
            if (auto synced = sync_folder(state.dir); !synced.ok())
                return queue_io(synced.error());
            return {};
        }
        const std::vector<std::string> rest(envelopes->begin() + static_cast<std::ptrdiff_t>(count), envelopes->end());
        bool renamed = false;
        auto written = write_entry(state.dir, seq, rest, options_, renamed);
        if (renamed)
            state.pending.drop_front(count);
        return written;
    });
}

asio::awaitable<RelayStatus> SpoolQueue::push_back(std::vector<std::string> envelopes) {
    if (envelopes.empty())
        co_return RelayStatus{};
    if (compact_array_size(envelopes) > kSpoolEntryLimit)
        co_return Code::helper_protocol_error;
    co_return co_await run_locked([this, &envelopes](State& state) -> RelayStatus {
        // Only an entry whose index holds an envelope of the same digest is read, to tell a
        // spooled copy from a text that merely shares its digest.
        std::unordered_map<std::uint64_t, std::unordered_set<std::string>> read;
        const auto spooled = [&](const std::string& text) -> RelayResult<bool> {
            for (const auto seq : state.pending.candidates(text)) {
                auto at = read.find(seq);
                if (at == read.end()) {
                    auto entry = read_entry(state.dir / spool_file_name(seq, "json"));
                    if (!entry.ok())
                        return std::move(entry).error();
                    at = read.emplace(seq, std::unordered_set<std::string>(std::make_move_iterator(entry->begin()),
                                                                           std::make_move_iterator(entry->end())))
                             .first;
                }
                if (at->second.contains(text))
                    return true;
            }
            return false;
        };
        std::unordered_set<std::string_view> seen;
        std::vector<std::string> kept;
        for (auto& envelope : envelopes) {
            if (!seen.insert(envelope).second)
                continue;
            auto found = spooled(envelope);
            if (!found.ok())
                return std::move(found).error();
            if (!*found)
                kept.push_back(envelope);
        }
        if (kept.empty())
            return {};
        if (state.next == std::numeric_limits<std::uint64_t>::max())
            return Code::queue_corrupt;
        bool renamed = false;
        auto written = write_entry(state.dir, state.next, kept, options_, renamed);
        // An entry that reached its name is in the queue, even when the folder could not be
        // flushed afterwards: the numbers always mirror the files.
        if (renamed) {
            state.pending.append(state.next, kept);
            ++state.next;
        }
        return written;
    });
}

RelayResult<std::shared_ptr<SpoolQueue>> queue_open_now(const fs::path& dir, EventReporter& reporter,
                                                        SpoolQueueOptions options) {
    auto state = open_state(dir, reporter);
    if (!state.ok())
        return std::move(state).error();
    return std::make_shared<SpoolQueue>(std::move(*state), std::move(options));
}

asio::awaitable<RelayResult<std::shared_ptr<SpoolQueue>>> queue_open(fs::path dir,
                                                                    std::shared_ptr<EventReporter> reporter,
                                                                    SpoolQueueOptions options) {
    const auto blocking = options.blocking;
    auto opened = co_await ct::async::run_blocking_step(
        blocking, ct::async::LaneWork::read,
        [&]() -> RelayResult<std::shared_ptr<SpoolQueue>> {
            try {
                return queue_open_now(dir, *reporter, std::move(options));
            } catch (...) {
                return Code::queue_corrupt;
            }
        });
    if (!opened)
        co_return Code::queue_corrupt;
    co_return std::move(*opened);
}

}  // namespace ct::relay_client
