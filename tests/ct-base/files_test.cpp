// The shared file primitives on real files in a temporary folder.
#include "ct-base/os/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/staged_root.hpp"

namespace ct::base::os {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Files, TheBoundedReaderStopsAtItsLimitWhateverTheFileSize) {
    ct::test::TempDir dir("ct-files");
    struct Case {
        std::size_t size;
        std::size_t limit;
        std::size_t expected;
    } cases[] = {
        {0, 10, 0},
        {10, 10, 10},
        {11, 10, 10},
        {200000, 200001, 200000},  // grows past its first allocation
        {200000, 150000, 150000},
        {5, SIZE_MAX, 5},          // no limit allocates nothing up front
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const auto path = dir.path() / "f";
        std::string content(c.size, 'x');
        if (c.size)
            content.front() = 'a';
        ct::test::write_text(path, content, 0600);
        auto read = read_regular_file(path, c.limit);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->view(), content.substr(0, c.expected));
        std::filesystem::remove(path);
    }
    // A link and a folder are refused.
    std::filesystem::create_symlink("/etc/hostname", dir.path() / "link");
    EXPECT_EQ(read_regular_file(dir.path() / "link", 100).error().os_errno, ELOOP);
    EXPECT_EQ(read_regular_file(dir.path(), 100).error().message, dir.path().string() + ": not a regular file");
}

TEST(Files, AReplaceIsWholeOrLeavesTheTargetAndNoTemporaryFile) {
    ct::test::TempDir dir("ct-files");
    const auto target = dir.path() / "settings.json";
    const auto temporary = dir.path() / ".settings.tmp";
    ct::test::write_text(target, "old", 0644);

    ASSERT_TRUE(replace_file(temporary, target, bytes_of("new")).ok());
    EXPECT_EQ(read_regular_file(target, 100)->view(), "new");
    EXPECT_EQ(ct::test::mode_of(target).mode & 07777, 0600u);
    EXPECT_FALSE(path_exists(temporary));

    // A refused rename: the target keeps its content, the temporary file goes, the error
    // names the target.
    ReplaceOptions refusing;
    refusing.rename = [](const char*, const char*) {
        errno = EBUSY;
        return -1;
    };
    const Status refused = replace_file(temporary, target, bytes_of("newer"), refusing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_errno, EBUSY);
    EXPECT_TRUE(refused.error().message.starts_with(target.string() + ": "));
    EXPECT_EQ(read_regular_file(target, 100)->view(), "new");
    EXPECT_FALSE(path_exists(temporary));

    // A temporary name that is taken is never written through.
    ct::test::write_text(temporary, "someone else's", 0600);
    const Status taken = replace_file(temporary, target, bytes_of("newest"));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().os_errno, EEXIST);
    EXPECT_EQ(read_regular_file(temporary, 100)->view(), "someone else's");
    EXPECT_EQ(read_regular_file(target, 100)->view(), "new");
}

}  // namespace
}  // namespace ct::base::os
