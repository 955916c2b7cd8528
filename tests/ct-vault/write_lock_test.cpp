/*
 * Checks the vault's write lock, a `.lock` folder whose last-write time separates a live holder
 * from a stale one. Tests plant that folder or shift its time instead of waiting for it to age,
 * then acquire and look at the result, the time taken and whether the folder remains. Waiting is
 * measured on the steady clock, while lock ages come from the system clock, which file times
 * follow. The last test adds real contention between processes.
 */
#include "ct-vault/write_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class WriteLock : public ::testing::Test {
  protected:
    TempDir tmp;
    // Initialised from tmp, so it must stay declared after it.
    Vault vault = build_data_dir_paths(tmp.path());
};

const char* const kBusy = "Vault is busy (timed out acquiring write lock)";

// Sets the last-write time `age` ago (negative: in the future).
void set_write_time(const std::filesystem::path& lock, std::chrono::seconds age) {
    // A negative age moves the time forward: -3600 gives one hour from now.
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // timespec wants whole seconds and a rest below one second: 1500000000 ns becomes 1 s and
    // 500000000 ns.
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A `.lock` folder made by another writer, last written `age` ago.
void plant_lock(const std::filesystem::path& lock, std::chrono::seconds age) {
    // The folder must exist before its time is set, since creating it stamps it with the current
    // time.
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    set_write_time(lock, age);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(WriteLock, HeldWhileTheGuardLivesAndRemovedOnRelease) {
    {
        auto lock = acquire_vault_lock(vault);
        ASSERT_TRUE(lock.ok()) << lock.error().message;
        EXPECT_TRUE(std::filesystem::is_directory(tmp / ".lock"));
        VaultWriteLock moved = std::move(*lock);
        EXPECT_TRUE(moved.held());
        // Ownership went to `moved`, which alone removes the folder when the block ends.
        EXPECT_FALSE(lock->held());
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));

    auto again = acquire_vault_lock(vault);
    ASSERT_TRUE(again.ok());
    again->release();
    EXPECT_FALSE(again->held());
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
}

TEST_F(WriteLock, AFailureOtherThanExistsEndsAtOnceAsAnInternalError) {
    // Creating `.lock` fails here because its parent is missing, and waiting cannot cure that. The
    // 5 s bound is half the ten-second wait, so retrying until the timeout would fail the test.
    const Vault missing = build_data_dir_paths(tmp / "no-such-folder");
    const auto start = Clock::now();
    auto lock = acquire_vault_lock(missing);
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().message.starts_with("Internal error: ")) << lock.error().message;
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(WriteLock, ALockLastWrittenOver30SecondsAgoIsTakenOverAtOnce) {
    plant_lock(tmp / ".lock", std::chrono::seconds(31));
    const auto start = Clock::now();
    auto lock = acquire_vault_lock(vault);
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    EXPECT_LT(seconds_since(start), 5.0);
    lock->release();
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
}

TEST_F(WriteLock, ALockWritten25SecondsAgoIsTakenOverOnceItTurnsStale) {
    plant_lock(tmp / ".lock", std::chrono::seconds(25));
    const auto start = Clock::now();
    auto lock = acquire_vault_lock(vault);
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    // A lock 25 s old needs about 5 s more to pass 30 s, which fits inside the ten-second wait.
    // The bound of 4.5 s leaves some slack for timing.
    EXPECT_GE(seconds_since(start), 4.5);
}

TEST_F(WriteLock, ALiveHolderMakesTheOtherWriterGiveUpAfterTenSeconds) {
    auto holder = acquire_vault_lock(vault);
    ASSERT_TRUE(holder.ok());
    // The holder's lock is new, so after ten seconds it is still far from 30 s old and the waiting
    // writer may not take it over.
    const auto start = Clock::now();
    auto other = acquire_vault_lock(vault);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, kBusy);
    EXPECT_GE(seconds_since(start), 10.0);
    EXPECT_TRUE(std::filesystem::exists(tmp / ".lock"));  // still the holder's
}

// An hour ahead, the lock's age stays negative for the whole wait, so it must count as live.
TEST_F(WriteLock, ALockWrittenInTheFutureIsNeverStale) {
    plant_lock(tmp / ".lock", std::chrono::seconds(-3600));
    auto lock = acquire_vault_lock(vault);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message, kBusy);
    EXPECT_TRUE(std::filesystem::exists(tmp / ".lock"));
}

TEST_F(WriteLock, AStaleLockThatCannotBeRemovedEndsAsBusy) {
    ASSERT_EQ(::mkdir((tmp / ".lock").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp / ".lock" / "inside").c_str(), 0700), 0);  // rmdir fails: not empty
    // Set after `inside` is made, because adding an entry refreshes the parent folder's last-write
    // time and would make the lock look new.
    set_write_time(tmp / ".lock", std::chrono::seconds(60));
    auto lock = acquire_vault_lock(vault);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message, kBusy);
}

TEST_F(WriteLock, AHolderWhoseLockWasTakenOverLeavesTheNewHolderAlone) {
    auto stalled = acquire_vault_lock(vault);
    ASSERT_TRUE(stalled.ok());
    // The first holder stalls past 30 s: its lock ages, and the next writer takes it over.
    set_write_time(tmp / ".lock", std::chrono::seconds(40));
    auto next = acquire_vault_lock(vault);
    ASSERT_TRUE(next.ok()) << next.error().message;

    // Both holders used the same path, so release has to tell its own lock from a successor's
    // before removing anything.
    stalled->release();
    EXPECT_TRUE(std::filesystem::exists(tmp / ".lock"));  // the new holder's lock stays
    next->release();
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
}

TEST_F(WriteLock, WritersRacingForOneStaleLockNeverHoldItTogether) {
    plant_lock(tmp / ".lock", std::chrono::seconds(60));
    const auto marker = tmp / "holder";
    // Each child takes the lock and, while holding it, claims a marker that only one process
    // can hold at a time.
    const auto codes = run_children_together(8, [&](int) {
        const Vault own = build_data_dir_paths(tmp.path());
        for (int round = 0; round < 5; ++round) {
            auto lock = acquire_vault_lock(own);
            if (!lock.ok())
                return 2;
            // O_EXCL makes the open fail if the marker exists, so overlapping holders show up as
            // exit status 3.
            const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                return 3;  // someone else holds the lock at the same time
            ::close(fd);
            // Holding on briefly widens the window in which an overlap would be caught. The marker
            // goes before the guard does, so the next holder does not meet it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::unlink(marker.c_str());
        }
        return 0;
    });
    for (int code : codes)
        EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".lock"));
}

}  // namespace
}  // namespace ct::vault
