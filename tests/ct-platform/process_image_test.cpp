#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ct-base/random.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/process_image.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace {

using ct::base::UniqueFd;
namespace os = ct::platform::os;

UniqueFd sparse_file(const std::filesystem::path& path, off_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
    return fd;
}

void expect_unavailable(const ct::base::Result<ct::base::crypto::Sha256Digest>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code.value_or(""), "agent_unavailable");
}

TEST(ProcessImage, HashesUpToOneGibibyteAndRefusesOneByteMore) {
    ct::test::TempDir dir("ct-image");
    constexpr off_t kGiB = off_t{1} << 30;
    {
        const UniqueFd fd = sparse_file(dir.path() / "exact", kGiB);
        const auto digest = os::hash_bounded_file(fd.get());
        ASSERT_TRUE(digest) << digest.error().message;
        // sha256sum of 1,073,741,824 zero bytes.
        EXPECT_EQ(ct::base::to_hex(*digest), "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
    }
    {
        const UniqueFd fd = sparse_file(dir.path() / "over", kGiB + 1);
        expect_unavailable(os::hash_bounded_file(fd.get()));
    }
}

TEST(ProcessImage, OnlyRegularFilesAreHashed) {
    ct::test::TempDir dir("ct-image");
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    expect_unavailable(os::hash_bounded_file(folder.get()));
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const UniqueFd pipe(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    expect_unavailable(os::hash_bounded_file(pipe.get()));
    const UniqueFd empty = sparse_file(dir.path() / "empty", 0);
    const auto digest = os::hash_bounded_file(empty.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(ct::base::to_hex(*digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ProcessImage, AFileThatChangesWhileHashedIsRefused) {
    // A kernel file that reports size 0 and yet reads bytes: what was hashed is not what was seen.
    const UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(status.valid());
    expect_unavailable(os::hash_bounded_file(status.get()));

    // Written to throughout the hashing, at the same size: the change stamp moves.
    ct::test::TempDir dir("ct-image");
    const UniqueFd fd = sparse_file(dir.path() / "busy", off_t{256} << 20);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const UniqueFd out(::open((dir.path() / "busy").c_str(), O_WRONLY | O_CLOEXEC));
        for (std::uint8_t byte = 1; !done.load(); ++byte) {
            EXPECT_EQ(::pwrite(out.get(), &byte, 1, 0), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto digest = os::hash_bounded_file(fd.get());
    done = true;
    writer.join();
    expect_unavailable(digest);
}

TEST(ProcessImage, StartStampIsFixedPerProcessAndDiffersBetweenProcesses) {
    ct::test::ChildProcess first({"/bin/sleep", "30"}, ct::test::base_environment());
    ct::test::ChildProcess second({"/bin/sleep", "30"}, ct::test::base_environment());
    const auto a = os::process_start_stamp("/proc", static_cast<std::uint32_t>(first.pid()));
    const auto again = os::process_start_stamp("/proc", static_cast<std::uint32_t>(first.pid()));
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(again);
    EXPECT_EQ(*a, *again);
    const auto own = os::process_start_stamp("/proc", static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_NE(*a, *own);  // started later than this test
    // Both carry the same boot tag above the 40 bits of ticks.
    const auto b = os::process_start_stamp("/proc", static_cast<std::uint32_t>(second.pid()));
    ASSERT_TRUE(b);
    EXPECT_EQ(*a >> 40, *b >> 40);
    // A whole number that JSON carries exactly.
    EXPECT_LE(*a, (std::uint64_t{1} << 53) - 1);
    EXPECT_FALSE(os::process_start_stamp("/proc", 0x7ffffff0));
}

TEST(ProcessImage, StartStampReadsFieldTwentyTwoAfterTheLastParenthesis) {
    ct::test::TempDir dir("ct-proc");
    std::filesystem::create_directories(dir.path() / "42");
    std::filesystem::create_directories(dir.path() / "sys/kernel/random");
    ct::test::write_text(dir.path() / "sys/kernel/random/boot_id", "0f1e2d3c-0000-4000-8000-000000000000\n", 0644);
    // A command name holding ") S 1 2" must not shift the fields.
    std::string stat = "42 (evil) S 1 2) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
    stat += "123456 1000 100 18446744073709551615\n";
    ct::test::write_text(dir.path() / "42/stat", stat, 0644);
    const auto stamp = os::process_start_stamp(dir.path(), 42);
    ASSERT_TRUE(stamp) << stamp.error().message;
    EXPECT_EQ(*stamp & ((std::uint64_t{1} << 40) - 1), 123456u);
    ct::test::write_text(dir.path() / "42/stat", "42 (x) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ", 0644);
    EXPECT_FALSE(os::process_start_stamp(dir.path(), 42));
}

}  // namespace
