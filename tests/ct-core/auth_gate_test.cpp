/*
 * Tests the gate in front of the owner's authentication, which lets one attempt through at a time
 * and makes callers wait after a failure. Its whole state is two entries in the data folder: a
 * lock folder that exists while someone holds the gate, and a file with the time of the last
 * failure in milliseconds. The first tests drive these pieces alone, setting file times and clock
 * values by hand instead of sleeping. The last ones run full unlocks against a scripted agent,
 * where an attempt takes the lock, checks the wait, asks the agent, then records or clears the
 * failure and lets go.
 */
#include "ct-core/auth_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ct-base/time.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/temp_dir.hpp"
#include "scripted_agent.hpp"

namespace ct::core {
namespace {

using namespace std::chrono;
using ct::vault::testing::TempDir;
using testing::run_task;
using testing::ScriptedOwner;

class AuthGate : public ::testing::Test {
  protected:
    // Messages are compared word for word, and one test switches to Chinese, so the language is
    // set again before each test.
    void SetUp() override { i18n::set_language("en"); }

    std::filesystem::path lock() const { return dir / ".auth-lock"; }
    std::filesystem::path failure() const { return dir / "auth-failure"; }

    std::string read_failure() const {
        std::ifstream in(failure(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Dates an entry (not following a link) `age` before now; a negative age is the future.
    void date(const std::filesystem::path& path, nanoseconds age) const {
        const auto when = duration_cast<nanoseconds>((system_clock::now() - age).time_since_epoch()).count();
        // Splits the count into whole seconds and the rest. The rest must lie between 0 and
        // 999,999,999 for utimensat, which holds because these dates are well after 1970.
        const timespec t{static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Must stay above dir, which is initialized from it: members are built in the order of their
    // declaration.
    TempDir temp;
    std::filesystem::path dir = temp.path();
};

TEST_F(AuthGate, OneHolderAtATimeAndReleaseRemovesTheFolderWithItsContent) {
    auto held = acquire_auth_lock(dir);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(lock()));
    EXPECT_FALSE(acquire_auth_lock(dir).has_value());
    // A plain rmdir fails on a folder that is not empty, so this file makes sure that release
    // removes the content too.
    temp.write(".auth-lock/left-behind", "x");
    held->release();
    EXPECT_FALSE(std::filesystem::exists(lock()));
    {
        // The inner scope ends without a call to release(), so the destructor has to give the lock
        // back.
        auto again = acquire_auth_lock(dir);
        ASSERT_TRUE(again.has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(lock())) << "released when dropped";
}

TEST_F(AuthGate, AStaleLockIsTakenOverAtOneHundredThirtyWholeSeconds) {
    struct Case {
        nanoseconds age;
        bool taken;
    };
    // Age is cut to whole seconds before it is compared, so 129.9 seconds counts as 129 and the
    // lock still stands. A date in the future gives a negative age and must not look stale.
    const Case cases[] = {
        {seconds(129), false}, {milliseconds(129'900), false}, {seconds(130), true},
        {hours(5), true},      {-seconds(10), false},  // dated in the future
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(duration_cast<milliseconds>(c.age).count());
        std::filesystem::remove_all(lock());
        std::filesystem::create_directory(lock());
        temp.write(".auth-lock/inside", "x");
        // Has to come after the file is written, because adding an entry to a folder updates the
        // folder's own modification time.
        date(lock(), c.age);
        auto held = acquire_auth_lock(dir);
        EXPECT_EQ(held.has_value(), c.taken);
        // A takeover replaces the folder instead of adopting it, so the old content is gone. A
        // refused attempt leaves it untouched.
        EXPECT_EQ(std::filesystem::exists(lock() / "inside"), !c.taken);
    }
}

TEST_F(AuthGate, AStaleEntryOfAnotherTypeIsRemovedWithoutFollowingIt) {
    temp.write(".auth-lock", "old least-form lock file");
    date(lock(), seconds(131));
    {
        // The scope releases this lock at its end, which frees the path for the link created
        // below.
        auto held = acquire_auth_lock(dir);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(std::filesystem::is_directory(lock()));
    }
    std::filesystem::create_directory(dir / "target");
    temp.write("target/keep", "x");
    std::filesystem::create_directory_symlink(dir / "target", lock());
    // Ages the link itself and not its target. The takeover must then remove only the link:
    // following it would delete target/keep.
    date(lock(), seconds(200));
    auto held = acquire_auth_lock(dir);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "target/keep"));
    EXPECT_FALSE(std::filesystem::is_symlink(lock()));
}

// Release has to recognize its own lock and not just the path. Otherwise a slow holder would
// remove the folder of whoever took over, and a third caller could get in beside the second.
TEST_F(AuthGate, AHolderWhoseLockWasTakenOverLeavesItsSuccessorsLock) {
    auto first = acquire_auth_lock(dir);
    ASSERT_TRUE(first.has_value());
    date(lock(), seconds(140));
    auto second = acquire_auth_lock(dir);
    ASSERT_TRUE(second.has_value());
    first->release();
    EXPECT_TRUE(std::filesystem::is_directory(lock()));
    EXPECT_FALSE(acquire_auth_lock(dir).has_value());
}

// Acquiring must not create the data folder on the way, so a wrong path stays visible as a
// refusal.
TEST_F(AuthGate, AMissingDataFolderIsBusy) {
    EXPECT_FALSE(acquire_auth_lock(dir / "missing").has_value());
    EXPECT_FALSE(acquire_auth_lock(dir / "missing/deeper").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The current time is passed in, so the edges of the window can be tested to the nanosecond.
TEST_F(AuthGate, RetryWaitCountsThirtySecondsFromTheRecordedFailure) {
    const std::int64_t t = 1734420000123;
    temp.write("auth-failure", std::to_string(t));
    const auto at = [&](nanoseconds after) { return system_clock::time_point(milliseconds(t)) + after; };
    struct Case {
        nanoseconds after;
        std::string text;  // empty: proceeds
    };
    // The remaining time is rounded up to seconds: after 10.2 seconds 19.8 remain and read as 20,
    // and 0.4 reads as 1. Less than a millisecond does not count, so the half millisecond left
    // after 29.9995 seconds reads as 0. At exactly 30 seconds the window is over.
    const Case cases[] = {
        {milliseconds(10'200), "The last authentication failed; please try again in 20 seconds"},
        {milliseconds(29'600), "The last authentication failed; please try again in 1 seconds"},
        {microseconds(29'999'500), "The last authentication failed; please try again in 0 seconds"},
        {nanoseconds(1), "The last authentication failed; please try again in 30 seconds"},
        {seconds(30), ""},
        {seconds(31), ""},
        {-seconds(5), ""},  // recorded after now: the clock was set back, no failure counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto wait = compute_auth_retry_wait(dir, at(c.after));
        if (c.text.empty())
            EXPECT_EQ(wait, nanoseconds::zero());
        else
            EXPECT_EQ(auth_retry_text(wait), c.text);
    }
    // The text follows the language set at the time of the call. 19,800 ms round up to 20 here as
    // well.
    i18n::set_language("zh");
    EXPECT_EQ(auth_retry_text(milliseconds(19'800)), "上次认证未通过，请 20 秒后再试");
    EXPECT_EQ(auth_busy_text(), "已有另一个解锁请求正在等待认证，请稍后再试");
}

TEST_F(AuthGate, FailureFileIsReadLeniently) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> time;
    };
    // White space around the number and a single plus sign are accepted, anything else beside the
    // digits is not. The limit is that of an unsigned 64-bit integer: 18446744073709551615 is
    // read, one more is refused instead of wrapping to 0.
    const Case cases[] = {
        {" +1734420000123 ", 1734420000123},
        {"\n1734420000123\r\n", 1734420000123},
        {"18446744073709551615", UINT64_MAX},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"1.5", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_auth_failure_time(c.text), c.time) << c.text;
    // An unreadable time counts as no failure, so a damaged file cannot lock the owner out.
    temp.write("auth-failure", "123456789012345678901");
    EXPECT_EQ(compute_auth_retry_wait(dir), nanoseconds::zero());
    temp.write("auth-failure", "18446744073709551615");
    EXPECT_EQ(compute_auth_retry_wait(dir), nanoseconds::zero()) << "beyond the clock: no failure";
}

TEST_F(AuthGate, RecordingWritesDigitsOnlyAndClearingDeletes) {
    // Taken before the recording, so it is a lower bound for the time in the file.
    const auto before = base::now_unix_millis();
    record_auth_failure(dir);
    const std::string text = read_failure();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(std::stoll(text), before);
    EXPECT_GT(compute_auth_retry_wait(dir), seconds(29));
    struct stat st {};
    ASSERT_EQ(::stat(failure().c_str(), &st), 0);
    // Only the owner may read or write the file. The mask keeps the permission bits and drops the
    // file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    clear_auth_failure(dir);
    EXPECT_FALSE(std::filesystem::exists(failure()));
    clear_auth_failure(dir);               // a missing file is fine
    record_auth_failure(dir / "missing");  // errors are ignored

    // A link planted in its place is not followed: its target keeps its content.
    temp.write("target", "keep");
    // The clearing above has removed the real file, so the name is free for the link.
    std::filesystem::create_symlink(dir / "target", failure());
    record_auth_failure(dir);
    std::ifstream target(dir / "target");
    std::string kept;
    std::getline(target, kept);
    EXPECT_EQ(kept, "keep");
}

// ---- the owner's authentication under the gate ----

TEST_F(AuthGate, TwoUnlocksAtOnceOnlyOneReachesTheAgent) {
    // In milliseconds this is one second after the start of 1970, so the window is long over and
    // both attempts get past it. The file still exists, which makes it visible whether an attempt
    // touches it.
    temp.write("auth-failure", "1000");  // long ago
    ScriptedOwner agent;
    // Keeps the first attempt waiting inside the agent, still holding the lock, while the second
    // one starts on the same thread.
    agent.hold = milliseconds(100);
    boost::asio::io_context io;
    std::vector<std::string> outcomes;
    std::string failure_after_refusal;
    // The coroutine uses the captures through this object, so attempt has to outlive io.run(). The
    // reason is taken by value and therefore lives in the coroutine's own frame.
    auto attempt = [&](std::string reason) -> boost::asio::awaitable<void> {
        const auto answer = co_await agent_authenticate_unlock(dir, agent, reason);
        outcomes.push_back(answer.ok() ? "approved" : answer.error().message);
        // Read at the moment of the refusal. Once io.run() returns, the approved attempt has
        // already deleted the file.
        if (!answer.ok())
            failure_after_refusal = read_failure();
    };
    boost::asio::co_spawn(io, attempt("first"), boost::asio::detached);
    boost::asio::co_spawn(io, attempt("second"), boost::asio::detached);
    io.run();
    EXPECT_EQ(agent.reasons, std::vector<std::string>{"first"});
    ASSERT_EQ(outcomes.size(), 2u);
    // The refusal arrives first although that attempt started second, since it does not wait for
    // the agent.
    EXPECT_EQ(outcomes[0], "Another unlock request is already waiting for authentication; please try again later");
    EXPECT_EQ(outcomes[1], "approved");
    EXPECT_EQ(failure_after_refusal, "1000") << "the refused attempt leaves auth-failure alone";
    EXPECT_FALSE(std::filesystem::exists(failure())) << "approval clears the failure";
    EXPECT_FALSE(std::filesystem::exists(lock()));
}

TEST_F(AuthGate, ADeniedUnlockStartsTheWindowAndTheNextAttemptIsRefusedUntouched) {
    ScriptedOwner agent = ScriptedOwner::denying();
    const auto denied = run_task(agent_authenticate_unlock(dir, agent, "unlock"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message, "Corsanth Hello authentication failed (denied, canceled, or timed out)");
    const std::string recorded = read_failure();
    EXPECT_FALSE(recorded.empty());

    // A fresh agent that would approve: if it were asked, the attempt would succeed, so its empty
    // list of reasons shows that the refusal came before the agent.
    ScriptedOwner approving;
    const auto refused = run_task(agent_authenticate_unlock(dir, approving, "again"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("The last authentication failed; please try again in ", 0), 0u);
    EXPECT_TRUE(approving.reasons.empty());
    // A refused retry does not record a new time. Otherwise each impatient attempt would push the
    // end of the wait further away.
    EXPECT_EQ(read_failure(), recorded);
    EXPECT_FALSE(std::filesystem::exists(lock())) << "released after the refusal";
}

TEST_F(AuthGate, AbandoningTheWaitReleasesTheGate) {
    ScriptedOwner agent;
    // Far longer than the 50 ms the loop runs, so the attempt is certain to be still waiting when
    // its io_context goes away. The agent is declared outside that scope because the pending task
    // refers to it.
    agent.hold = seconds(60);
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, agent_authenticate_unlock(dir, agent, "r"), boost::asio::detached);
        io.run_for(milliseconds(50));
        EXPECT_TRUE(std::filesystem::exists(lock()));
    }  // the pending task is destroyed with its io_context
    // Destroying the suspended coroutine runs the destructors in its frame, and that is what
    // returns the lock. No answer came, so no failure is recorded and the next attempt need not
    // wait.
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_FALSE(std::filesystem::exists(failure()));
}

}  // namespace
}  // namespace ct::core
