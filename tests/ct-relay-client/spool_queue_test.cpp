/*
 * Tests the disk-backed spool queue: opening a folder, pushing batches, peeking at and removing
 * from the oldest entry, and the wake-up between writer and reader. An entry is a numbered `.json`
 * file holding an array of envelopes, written first as a `.tmp` file with the same number and then
 * renamed. Tests plant files by hand or stop the work at a chosen step, then compare the queue's
 * own view, `pending` and `next_seq`, with what is on disk. An open queue holds the folder's lock,
 * so a test that reopens a folder must first let the earlier queue go.
 */
#include "ct-relay-client/queue/spool_queue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/os/spool_folder.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::CapturingReporter;
using test::envelope_text;
using test::outcome;

const std::string kA = envelope_text("a");
const std::string kB = envelope_text("b");
const std::string kC = envelope_text("c");

// What an entry file must contain byte for byte: the envelope texts as one JSON array.
std::string compact(const std::vector<std::string>& envelopes) { return test::json_array(envelopes); }

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text) { ct::test::write_text(path, text, 0600); }

// Both names use the number padded to twenty digits, so entry 5 is `00000000000000000005.json` and
// its temporary `00000000000000000005.tmp`. The shared stem is what ties a leftover temporary to
// its entry.
fs::path entry_path(const fs::path& dir, std::uint64_t seq) { return dir / spool_file_name(seq, "json"); }
fs::path temp_path(const fs::path& dir, std::uint64_t seq) { return dir / spool_file_name(seq, "tmp"); }

// The names in a folder, sorted, the lock file left out.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "queue.lock")
            out.push_back(entry.path().filename().string());
    // A directory listing has no set order. Thanks to the padding, sorting by name also sorts
    // entries by number.
    std::sort(out.begin(), out.end());
    return out;
}

// Whether another holder could take the folder's lock now.
bool lock_is_free(const fs::path& dir) {
    // Probes by trying to take the lock. Any failure counts as not free, so `in_use` is not looked
    // at.
    bool in_use = false;
    auto lock = os::hold_lock_file(dir / "queue.lock", in_use);
    return lock.ok();
}

template <class T>
T run_queue_task(asio::awaitable<T> task) {
    // Blocks the calling thread until the queue's coroutine has finished, so the tests can be
    // written as plain sequential code.
    return ct::async::detail::run_on_own_runtime(std::move(task));
}

// The three wrappers below run one queue call to its end. The queue is passed by reference and has
// to stay alive only for that call.
RelayStatus push(SpoolQueue& queue, std::vector<std::string> batch) { return run_queue_task(queue.push_back(std::move(batch))); }
RelayStatus remove(SpoolQueue& queue, std::uint64_t seq, std::size_t count) { return run_queue_task(queue.remove_front(seq, count)); }
RelayResult<std::optional<SpoolEntry>> peek(SpoolQueue& queue) { return run_queue_task(queue.peek_front()); }

// An entry file of exactly `size` bytes holding a valid array (spaces before its end).
std::string entry_of_size(std::size_t size) {
    // Twelve envelopes at the limit give 12 × 81,920 bytes, 11 commas and 2 brackets: 983,053
    // bytes. Without the bracket that is 983,052, so for a size of 1,048,576 it adds 65,523 spaces
    // and puts the bracket back. JSON allows the spaces there. A size below 983,053 would wrap the
    // unsigned subtraction, so callers must ask for at least that.
    std::vector<std::string> batch;
    for (int i = 0; i < 12; ++i)
        batch.push_back(envelope_text("m" + std::to_string(i), "message", 100, kEnvelopeTextLimit));
    std::string text = compact(batch);
    text.pop_back();
    text += std::string(size - text.size() - 1, ' ');
    return text + "]";
}

TEST(SpoolQueue, OpenSettlesTheFolderAsItFindsIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string outcome;
        // This and the fields below it are compared only when the open succeeds; rows that expect
        // an error leave them at their defaults.
        std::vector<std::uint64_t> pending;
        std::uint64_t next = 1;
        std::vector<std::string> left;      // the names afterwards, the lock left out
        std::vector<std::string> events{};  // the 1005 texts
        const char* sub = "";               // the queue folder below the test's folder
    };
    // The largest 64-bit number. An entry with it leaves no number for the next one, so the open
    // refuses it, while one below still opens with this as its next number.
    const std::string max = "18446744073709551615.json";
    // The rows follow one rule: what an interrupted write can leave is settled, and a name, file
    // type or content the queue does not expect makes the open fail. A temporary without its entry
    // is kept if it is whole, and otherwise deleted and reported. A discarded temporary does not
    // use up its number, so `next` is still 1 after the one numbered 5 is dropped.
    const std::vector<Case> cases = {
        {"empty folder", [](const fs::path&) {}, "ok", {}, 1, {}},
        {"missing folder and parents made", [](const fs::path&) {}, "ok", {}, 1, {}, {}, "a/b/queue"},
        {"entries 7 and 3",
         [](const fs::path& d) {
             // Written in reverse to show that `pending` is sorted by number. The next number is
             // one above the highest, 8, and the gap between 3 and 7 is left as it is.
             put(entry_path(d, 7), compact({kB}));
             put(entry_path(d, 3), compact({kA}));
         },
         "ok", {3, 7}, 8, {spool_file_name(3, "json"), spool_file_name(7, "json")}},
        {"temporary beside its entry is deleted",
         [](const fs::path& d) {
             // The two hold different texts, but the entry counts as the finished write and the
             // temporary goes without a report.
             put(entry_path(d, 5), compact({kA}));
             put(temp_path(d, 5), compact({kB}));
         },
         "ok", {5}, 6, {spool_file_name(5, "json")}},
        {"whole temporary alone becomes its entry", [](const fs::path& d) { put(temp_path(d, 5), compact({kA, kB})); },
         "ok", {5}, 6, {spool_file_name(5, "json")}},
        {"truncated temporary alone is dropped and reported",
         [](const fs::path& d) { put(temp_path(d, 5), compact({kA, kB}).substr(0, 40)); }, "ok", {}, 1, {},
         {"queue_temp_discarded 00000000000000000005.tmp"}},
        {"empty temporary alone is dropped and reported", [](const fs::path& d) { put(temp_path(d, 9), ""); }, "ok", {},
         1, {}, {"queue_temp_discarded 00000000000000000009.tmp"}},
        {"temporary that is a link is corrupt",
         [](const fs::path& d) {
             put(d / "elsewhere", compact({kA}));
             fs::create_symlink(d / "elsewhere", temp_path(d, 5));
         },
         "queue_corrupt"},
        {"temporary with a short stem", [](const fs::path& d) { put(d / "5.tmp", compact({kA})); }, "queue_corrupt"},
        {"notes.txt", [](const fs::path& d) { put(d / "notes.txt", "x"); }, "queue_corrupt"},
        {"queue.lock.bak", [](const fs::path& d) { put(d / "queue.lock.bak", ""); }, "queue_corrupt"},
        {"no extension", [](const fs::path& d) { put(d / "00000000000000000001", compact({kA})); }, "queue_corrupt"},
        {"sub-folder", [](const fs::path& d) { fs::create_directory(d / "sub"); }, "queue_corrupt"},
        {"sub-folder with an entry's name", [](const fs::path& d) { fs::create_directory(entry_path(d, 2)); },
         "queue_corrupt"},
        {"5.json", [](const fs::path& d) { put(d / "5.json", compact({kA})); }, "queue_corrupt"},
        {"stem with a letter", [](const fs::path& d) { put(d / "0000000000000000000x.json", compact({kA})); },
         "queue_corrupt"},
        {"stem beyond 64 bits", [](const fs::path& d) { put(d / "18446744073709551616.json", compact({kA})); },
         "queue_corrupt"},
        {"highest number has no successor", [max](const fs::path& d) { put(d / max, compact({kA})); }, "queue_corrupt"},
        {"one below the highest number",
         [](const fs::path& d) { put(d / "18446744073709551614.json", compact({kA})); }, "ok", {18446744073709551614u},
         18446744073709551615u, {"18446744073709551614.json"}},
        {"entry []", [](const fs::path& d) { put(entry_path(d, 1), "[]"); }, "queue_corrupt"},
        {"entry not JSON", [](const fs::path& d) { put(entry_path(d, 1), "[" + kA); }, "queue_corrupt"},
        {"entry an object", [](const fs::path& d) { put(entry_path(d, 1), kA); }, "queue_corrupt"},
        {"entry with an envelope failing the check",
         [](const fs::path& d) { put(entry_path(d, 1), compact({kA, R"({"id":"x"})"})); }, "queue_corrupt"},
        {"entry of 1,048,577 bytes", [](const fs::path& d) { put(entry_path(d, 1), entry_of_size(kSpoolEntryLimit + 1)); },
         "queue_corrupt"},
        {"entry of 1,048,576 bytes", [](const fs::path& d) { put(entry_path(d, 1), entry_of_size(kSpoolEntryLimit)); },
         "ok", {1}, 2, {spool_file_name(1, "json")}},
        {"entry that is a link",
         [](const fs::path& d) {
             put(d / "elsewhere.json.x", compact({kA}));
             fs::create_symlink("elsewhere.json.x", entry_path(d, 1));
         },
         "queue_corrupt"},
        {"a corrupt entry after a good one",
         [](const fs::path& d) {
             // One bad entry fails the whole open, even when the oldest entry could still be read.
             put(entry_path(d, 1), compact({kA}));
             put(entry_path(d, 2), "[]");
         },
         "queue_corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ct::test::TempDir root("ct-spool");
        // With `sub` set, the queue's folder and its parents do not exist yet, and the open has to
        // make them.
        const fs::path dir = *c.sub ? root.path() / c.sub : root.path();
        c.prepare(dir);
        CapturingReporter reporter;
        auto queue = queue_open_now(dir, reporter);
        ASSERT_EQ(outcome(queue), c.outcome);
        std::vector<std::string> events;
        for (const auto& [id, text] : reporter.events()) {
            // A discarded temporary is the only thing an open reports here; a failed open is told
            // by its result alone.
            EXPECT_EQ(id, kEventQueueTempDiscarded);
            events.push_back(text);
        }
        EXPECT_EQ(events, c.events);
        if (!queue.ok()) {
            // A failed open has to give the lock back, or no later open in this process could
            // succeed.
            EXPECT_TRUE(lock_is_free(dir)) << "the lock outlived a failed open";
            continue;
        }
        EXPECT_EQ((*queue)->pending(), c.pending);
        EXPECT_EQ((*queue)->next_seq(), c.next);
        EXPECT_EQ(names(dir), c.left);
        EXPECT_FALSE(lock_is_free(dir));
        // The queue folder must be open to its owner only, also when the open created it below new
        // parents.
        EXPECT_EQ(ct::test::mode_of(dir).mode & 07777, 0700u);
    }
}

// Entry 5 has a leftover temporary with another text and keeps its own. Temporary 6 stands alone
// and is whole, so it becomes entry 6 with its content unchanged.
TEST(SpoolQueue, AWholeTemporaryKeepsItsContentAndALeftoverNeverReplacesItsEntry) {
    ct::test::TempDir dir("ct-spool");
    put(entry_path(dir.path(), 5), compact({kA}));
    put(temp_path(dir.path(), 5), compact({kB}));
    put(temp_path(dir.path(), 6), compact({kC, kA}));
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter);
    ASSERT_TRUE(queue.ok());
    EXPECT_EQ(read_text(entry_path(dir.path(), 5)), compact({kA}));
    EXPECT_EQ(read_text(entry_path(dir.path(), 6)), compact({kC, kA}));
    auto front = peek(**queue);
    ASSERT_TRUE(front.ok());
    ASSERT_TRUE(front->has_value());
    EXPECT_EQ((*front)->seq, 5u);
    EXPECT_EQ((*front)->envelopes, std::vector<std::string>{kA});
}

// A link to a folder and a plain file are both refused as corrupt, whereas a path that runs
// through a file fails as an I/O error.
TEST(SpoolQueue, TheFolderMustBeAFolderOfItsOwn) {
    ct::test::TempDir root("ct-spool");
    fs::create_directory(root.path() / "real");
    fs::create_directory_symlink(root.path() / "real", root.path() / "queue");
    put(root.path() / "file", "x");
    CapturingReporter reporter;
    EXPECT_EQ(outcome(queue_open_now(root.path() / "queue", reporter)), "queue_corrupt");
    EXPECT_EQ(outcome(queue_open_now(root.path() / "file", reporter)), "queue_corrupt");
    EXPECT_EQ(outcome(queue_open_now(root.path() / "file" / "queue", reporter)), "queue_io_error (NotADirectory)");
    // Not even a lock file was created through the link.
    EXPECT_TRUE(fs::is_empty(root.path() / "real"));
}

// The work is done in a child process because giving up root cannot be undone, and later tests may
// need it.
TEST(SpoolQueue, AFolderTheAccountCannotMakeIsPermissionDenied) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another uid";
    ct::test::TempDir root("ct-spool", 0755);
    fs::create_directory(root.path() / "relay");
    ::chmod((root.path() / "relay").c_str(), 0750);
    const auto child = ct::test::run_in_child([&](int out) {
        // Exit code 2 tells a failed change of user apart from a wrong answer by the queue.
        if (!ct::test::drop_to(65534, 65534))
            return 2;
        CapturingReporter reporter;
        ct::test::write_all(out, outcome(queue_open_now(root.path() / "relay" / "queue", reporter)));
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "queue_io_error (PermissionDenied)");
}

// The second open in the same process matters: a lock that belongs to the process as a whole would
// let it through. Once the first queue is destroyed the folder opens again.
TEST(SpoolQueue, ASecondOpenIsInUseUntilTheFirstGoes) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto first = queue_open_now(dir.path(), reporter);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(outcome(queue_open_now(dir.path(), reporter)), "queue_in_use");
    // Another process too.
    const auto child = ct::test::run_in_child([&](int out) {
        CapturingReporter r;
        ct::test::write_all(out, outcome(queue_open_now(dir.path(), r)));
        return 0;
    });
    EXPECT_EQ(child.output, "queue_in_use");
    // Assigning an error replaces the queue held in the result, which destroys it and so releases
    // the lock.
    first = RelayClientErrorCode::queue_corrupt;  // drops the queue
    EXPECT_EQ(outcome(queue_open_now(dir.path(), reporter)), "ok");
}

// Copies are left out within a batch and against what is already spooled: [A, B, A] is written as
// [A, B], and [B, C, C] after it as [C]. When nothing remains the push still succeeds, but writes
// no file and uses no number, which is why the last `next_seq` is 3 after five calls' worth of
// input.
TEST(SpoolQueue, PushWritesOneCompactEntryLeavingOutWhatIsSpooled) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter).value();

    ASSERT_EQ(outcome(push(*queue, {kA, kB, kA})), "ok");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000000000000000001.json"});
    EXPECT_EQ(read_text(entry_path(dir.path(), 1)), compact({kA, kB}));
    EXPECT_EQ(ct::test::mode_of(entry_path(dir.path(), 1)).mode & 07777, 0600u);
    EXPECT_EQ(queue->pending(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(queue->next_seq(), 2u);

    ASSERT_EQ(outcome(push(*queue, {kA})), "ok");
    EXPECT_EQ(names(dir.path()).size(), 1u);
    EXPECT_EQ(queue->next_seq(), 2u);

    ASSERT_EQ(outcome(push(*queue, {kB, kC, kC})), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 2)), compact({kC}));
    EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{1, 2}));

    ASSERT_EQ(outcome(push(*queue, {})), "ok");
    EXPECT_EQ(queue->next_seq(), 3u);
}

TEST(SpoolQueue, ABatchBeyondOneEntryOrWithABadEnvelopeWritesNothing) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter).value();
    std::vector<std::string> batch;
    // Thirteen envelopes at the limit make 13 × 81,920 + 14 = 1,064,974 bytes, more than the
    // 1,048,576 an entry may have. Twelve make 983,053 and fit.
    for (int i = 0; i < 13; ++i)
        batch.push_back(envelope_text("m" + std::to_string(i), "message", 100, kEnvelopeTextLimit));
    ASSERT_EQ(batch[0].size(), kEnvelopeTextLimit);

    EXPECT_EQ(outcome(push(*queue, batch)), "helper_protocol_error");
    EXPECT_TRUE(names(dir.path()).empty());
    batch.pop_back();
    ASSERT_EQ(outcome(push(*queue, batch)), "ok");
    EXPECT_EQ(fs::file_size(entry_path(dir.path(), 1)), 983'053u);

    // A batch is taken whole or not at all: the good kC beside an envelope one byte too long, or
    // beside text that is not JSON, is not written either. The refused batches use no number.
    EXPECT_EQ(outcome(push(*queue, {kC, envelope_text("d", "message", 100, kEnvelopeTextLimit + 1)})),
              "helper_protocol_error");
    EXPECT_EQ(outcome(push(*queue, {kC, "not json"})), "helper_protocol_error");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000000000000000001.json"});
    EXPECT_EQ(queue->next_seq(), 2u);
}

// The temporary is created only if the name is free, so a file already there fails the push and
// keeps its content. The number is used up only by a successful push: after the obstacle is
// removed, the same batch becomes entry 1.
TEST(SpoolQueue, AFailedWriteKeepsTheStateAndItsNumber) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter).value();
    put(temp_path(dir.path(), 1), "planted");
    EXPECT_EQ(outcome(push(*queue, {kA})), "queue_io_error (AlreadyExists)");
    EXPECT_TRUE(queue->pending().empty());
    EXPECT_EQ(queue->next_seq(), 1u);
    EXPECT_EQ(read_text(temp_path(dir.path(), 1)), "planted");
    fs::remove(temp_path(dir.path(), 1));
    EXPECT_EQ(outcome(push(*queue, {kA})), "ok");
    EXPECT_EQ(queue->pending(), std::vector<std::uint64_t>{1});
}

TEST(SpoolQueue, PeekAndRemoveWorkOnTheOldestEntryOnly) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter).value();
    // An empty queue is a normal answer for a peek, a success without a value, but removing from
    // it is an error.
    auto nothing = peek(*queue);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_EQ(outcome(remove(*queue, 1, 1)), "queue_corrupt");

    ASSERT_TRUE(push(*queue, {kA, kB, kC}).ok());
    ASSERT_TRUE(push(*queue, {envelope_text("d")}).ok());
    struct Case {
        std::uint64_t seq;
        std::size_t count;
        const char* outcome;
    };
    // With [A, B, C] at the front, the refused calls are a count of 0, a count of 4 beyond the
    // entry's end, the number of the second entry, and a number that was never given. They leave
    // both the file and the list as they were.
    for (const Case& c : {Case{1, 0, "queue_corrupt"}, Case{1, 4, "queue_corrupt"}, Case{2, 1, "queue_corrupt"},
                          Case{0, 1, "queue_corrupt"}}) {
        SCOPED_TRACE(std::to_string(c.seq) + "/" + std::to_string(c.count));
        EXPECT_EQ(outcome(remove(*queue, c.seq, c.count)), c.outcome);
        EXPECT_EQ(read_text(entry_path(dir.path(), 1)), compact({kA, kB, kC}));
        EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{1, 2}));
    }

    // Taking part of an entry rewrites its file under the same number, so it stays the oldest and
    // `pending` does not change.
    ASSERT_EQ(outcome(remove(*queue, 1, 1)), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 1)), compact({kB, kC}));
    EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{1, 2}));
    auto front = peek(*queue);
    ASSERT_TRUE(front.ok() && front->has_value());
    EXPECT_EQ((*front)->seq, 1u);
    EXPECT_EQ((*front)->envelopes, (std::vector<std::string>{kB, kC}));

    // The count equals what is left in the entry, so the file is deleted rather than rewritten as
    // an empty array, which an open would refuse. The number 1 is not given out again.
    ASSERT_EQ(outcome(remove(*queue, 1, 2)), "ok");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000000000000000002.json"});
    EXPECT_EQ(queue->pending(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(queue->next_seq(), 3u);
}

TEST(SpoolQueue, AnEntrySpoiledWhileOpenFailsItsReadersAndStays) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter).value();
    ASSERT_TRUE(push(*queue, {kA}).ok());
    // An empty file is prepared beside the entry and renamed over it, so the open queue finds a
    // different file under the name it knows.
    put(entry_path(dir.path(), 1) += ".x", "");
    fs::rename(entry_path(dir.path(), 1).string() + ".x", entry_path(dir.path(), 1));
    EXPECT_EQ(outcome(peek(*queue)), "queue_corrupt");
    EXPECT_EQ(outcome(remove(*queue, 1, 1)), "queue_corrupt");
    // A push reads no entry but one that may hold a copy of what it spools: a new text is
    // spooled beside the spoiled entry, a copy of the spoiled entry's text meets it.
    EXPECT_EQ(outcome(push(*queue, {kB})), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 2)), compact({kB}));
    // kA is known to belong to entry 1, so the push has to read that entry to confirm the copy and
    // meets the damage. The batch fails as a whole, and kC is not spooled either.
    EXPECT_EQ(outcome(push(*queue, {kC, kA})), "queue_corrupt");
    fs::remove(entry_path(dir.path(), 1));
    EXPECT_EQ(outcome(peek(*queue)), "queue_io_error (NotFound)");
    EXPECT_EQ(outcome(push(*queue, {kA})), "queue_io_error (NotFound)");
    // None of the failed calls changed what the queue keeps in memory: entry 1 is still listed
    // although its file is gone, and only the push of kB used a number.
    EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(queue->next_seq(), 3u);
}

// The queue remembers what each entry holds: across a reopen, after part of an entry or a
// whole one is taken, and for texts the folder held before the open.
TEST(SpoolQueue, ThePushKnowsWhatIsSpooledWithoutReadingTheEntries) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    const std::string kD = envelope_text("d");
    // This entry is placed before the first open, so the queue can know its text only from
    // settling the folder.
    put(entry_path(dir.path(), 4), compact({kD}));
    {
        // The inner scope destroys the queue and frees the lock for the reopen below. kD is
        // already in entry 4, so entry 5 gets just the other three.
        auto queue = queue_open_now(dir.path(), reporter).value();
        ASSERT_EQ(outcome(push(*queue, {kD, kA, kB, kC})), "ok");
        EXPECT_EQ(read_text(entry_path(dir.path(), 5)), compact({kA, kB, kC}));
    }
    auto queue = queue_open_now(dir.path(), reporter).value();
    // All three texts are found after the reopen, spread over entries 4 and 5, so nothing is
    // written.
    ASSERT_EQ(outcome(push(*queue, {kC, kB, kD})), "ok");
    EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{4, 5}));

    ASSERT_EQ(outcome(remove(*queue, 4, 1)), "ok");  // kD leaves the spool
    ASSERT_EQ(outcome(remove(*queue, 5, 1)), "ok");  // so does kA; kB and kC stay
    // After the two removals the spool holds only [B, C] in entry 5. Of this batch A and D are new
    // again and go to entry 6, in the order of the batch.
    ASSERT_EQ(outcome(push(*queue, {kB, kA, kC, kD})), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 6)), compact({kA, kD}));
    EXPECT_EQ(queue->pending(), (std::vector<std::uint64_t>{5, 6}));
    ASSERT_EQ(outcome(push(*queue, {kA, kB, kC, kD})), "ok");
    EXPECT_EQ(queue->next_seq(), 7u);

    // The rest of an entry written again is what the index holds of it.
    ASSERT_EQ(outcome(remove(*queue, 5, 1)), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 5)), compact({kC}));
    // Entry 5 now holds just C. B may be spooled again and becomes entry 7, while C is still
    // recognised as a copy.
    ASSERT_EQ(outcome(push(*queue, {kB, kC})), "ok");
    EXPECT_EQ(read_text(entry_path(dir.path(), 7)), compact({kB}));
}

TEST(SpoolQueue, FileWorkRunsOnTheGivenStepAndAFailedTaskIsCorrupt) {
    ct::test::TempDir dir("ct-spool");
    CapturingReporter reporter;
    // The counter and the switches are captured by reference, so they are declared before the
    // queue and outlive it.
    std::atomic<int> steps{0};
    std::atomic<bool> refuse{false};
    SpoolQueueOptions options;
    // Stands in for the lane that does blocking file work. It runs the job on the spot and counts
    // it, or returns false without running it, as a lane that takes no more work would.
    options.blocking = [&](const std::function<void()>& job, ct::async::LaneWork) -> asio::awaitable<bool> {
        ++steps;
        if (refuse)
            co_return false;
        job();
        co_return true;
    };
    bool throw_now = false;
    // The hook fires inside the job, between writing the temporary and renaming it, so the
    // exception leaves the task with its work half done.
    options.step_hook = [&throw_now](SpoolFileStep at) {
        if (throw_now && at == SpoolFileStep::before_rename)
            throw std::runtime_error("stopped");
    };
    auto shared = std::make_shared<CapturingReporter>();
    auto queue = run_queue_task(queue_open(dir.path(), shared, options));
    ASSERT_TRUE(queue.ok());
    // Opening is one step however many files it settles, and a push is one more.
    EXPECT_EQ(steps.load(), 1);
    ASSERT_TRUE(push(**queue, {kA}).ok());
    EXPECT_EQ(steps.load(), 2);
    EXPECT_EQ(outcome(push(**queue, {})), "ok");  // nothing to do: no task
    EXPECT_EQ(steps.load(), 2);

    refuse = true;
    // A refused job never started, so the state is untouched and the same peek succeeds once jobs
    // run again. This differs from the thrown case below, which lasts.
    EXPECT_EQ(outcome(peek(**queue)), "queue_corrupt");
    refuse = false;
    ASSERT_TRUE(peek(**queue).ok());

    // A task that ends abnormally while it holds the state leaves it unusable.
    throw_now = true;
    EXPECT_EQ(outcome(push(**queue, {kB})), "queue_corrupt");
    throw_now = false;
    // The hook no longer throws, yet the queue stays unusable for reading and for writing, because
    // what the stopped task left in memory cannot be relied on.
    EXPECT_EQ(outcome(peek(**queue)), "queue_corrupt");
    EXPECT_EQ(outcome(push(**queue, {kC})), "queue_corrupt");
}

TEST(SpoolQueue, TheWakeUpWakesOneWaiterOrKeepsOne) {
    SpoolWakeup wakeup;
    // Rung twice with nobody waiting: wake-ups do not add up, and a single one is kept. A reader
    // must therefore look at the whole queue after waking, not at one entry per ring.
    wakeup.notify();
    wakeup.notify();
    EXPECT_TRUE(wakeup.kept());
    asio::io_context context;
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await wakeup.wait();
        ++woken;
    };
    asio::co_spawn(context, waiter(), asio::detached);
    context.run();
    EXPECT_EQ(woken, 1);  // the kept one, taken
    EXPECT_FALSE(wakeup.kept());

    // `run` stopped the context when it ran out of work. Without the restart, the next `poll`
    // would return at once and start no waiter.
    context.restart();
    asio::co_spawn(context, waiter(), asio::detached);
    asio::co_spawn(context, waiter(), asio::detached);
    // `poll` runs both coroutines up to their wait and returns. Neither passes it, as the kept
    // wake-up was already taken.
    context.poll();
    EXPECT_EQ(woken, 1);
    // With a waiter present the ring goes to one of the two and is not kept as well, so the other
    // still sleeps.
    wakeup.notify();
    context.poll();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(wakeup.kept());
    wakeup.notify();
    // This returns only because the second ring lets the last waiter finish; the context then has
    // no work left.
    context.run();
    EXPECT_EQ(woken, 3);
}

// ---- a process killed in the middle of the file work

struct CrashCase {
    const char* name;
    // The child kills itself when the hook reports this step, so the steps before it have happened
    // and those after it have not.
    SpoolFileStep at;
    bool removing;  // killed while removing the first envelope of [A, B, C], else spooling [A, B]
    std::vector<std::string> front;  // what the oldest entry holds after the reopen
    std::vector<std::string> left;   // the names the reopen leaves
};

TEST(SpoolCrash, AKilledWriterLeavesAQueueThatOpensWholeAndWithoutCopies) {
    const std::string one = spool_file_name(1, "json");
    // Before the write nothing is left, and the batch is lost with the child. A temporary without
    // its entry is taken over by the reopen, so a push counts from the temporary write on. When
    // rewriting, the old entry still stands beside the temporary and wins, so the removal is
    // undone and [A, B, C] comes back; only after the rename does [B, C] hold.
    const std::vector<CrashCase> cases = {
        {"spooling, before anything is written", SpoolFileStep::before_write, false, {}, {}},
        {"spooling, after the temporary write", SpoolFileStep::before_rename, false, {kA, kB}, {one}},
        {"spooling, after the rename", SpoolFileStep::after_rename, false, {kA, kB}, {one}},
        {"spooling, after the folder flush", SpoolFileStep::after_folder_sync, false, {kA, kB}, {one}},
        {"rewriting, after the temporary write", SpoolFileStep::before_rename, true, {kA, kB, kC}, {one}},
        {"rewriting, after the rename", SpoolFileStep::after_rename, true, {kB, kC}, {one}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ct::test::TempDir dir("ct-spool");
        // The starting entry is planted by hand, so the child's only write is the rewrite under
        // test.
        if (c.removing)
            put(entry_path(dir.path(), 1), compact({kA, kB, kC}));
        // The kill needs a process of its own. SIGKILL runs no destructors, so the files stay as
        // they were at that step, and the kernel drops the lock with the process.
        const auto child = ct::test::run_in_child([&](int) {
            CapturingReporter reporter;
            SpoolQueueOptions options;
            options.step_hook = [&c](SpoolFileStep at) {
                if (at == c.at)
                    ::raise(SIGKILL);
            };
            auto queue = queue_open_now(dir.path(), reporter, options);
            // 3 and 4 mark a failed open and a failed call, and 0 a call that finished without
            // reaching the step. Each differs from the -1 expected for a child ended by the
            // signal.
            if (!queue.ok())
                return 3;
            const auto done = c.removing ? remove(**queue, 1, 1) : push(**queue, {kA, kB});
            return done.ok() ? 0 : 4;
        });
        EXPECT_EQ(child.exit_code, -1) << "the child was not stopped at its step";

        CapturingReporter reporter;
        auto queue = queue_open_now(dir.path(), reporter);
        // The reopen succeeds although the killed child never released the lock itself.
        ASSERT_EQ(outcome(queue), "ok");
        EXPECT_EQ(names(dir.path()), c.left);
        auto front = peek(**queue);
        ASSERT_TRUE(front.ok());
        // An empty list in the table stands for a queue without entries, which a peek reports as
        // no value.
        EXPECT_EQ(front->has_value() ? (*front)->envelopes : std::vector<std::string>{}, c.front);
        if (c.removing)
            continue;
        // The batch comes again from the helper, which was never told it is spooled: it ends
        // up spooled once.
        ASSERT_TRUE(push(**queue, {kA, kB}).ok());
        std::vector<std::string> spooled;
        for (const auto seq : (*queue)->pending()) {
            const std::string text = read_text(entry_path(dir.path(), seq));
            spooled.push_back(text);
        }
        EXPECT_EQ(spooled, std::vector<std::string>{compact({kA, kB})});
    }
}

}  // namespace
}  // namespace ct::relay_client
