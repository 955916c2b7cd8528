#include "ct-base/secret.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace ct::base {
namespace {

TEST(SecretString, KeepsTextAcrossCopiesMovesAndGrowth) {
    SecretString s("short");
    for (int i = 0; i < 100; ++i)
        s.append("xyz");
    SecretString copy = s;
    SecretString moved = std::move(s);
    EXPECT_EQ(copy.view(), moved.view());
    EXPECT_EQ(moved.size(), 5u + 300u);
    moved.truncate(5);
    EXPECT_EQ(moved.view(), "short");
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}

TEST(SecretBuffer, WipeEmptiesAndComparesByContent) {
    SecretBuffer a(std::string_view("key material"));
    SecretBuffer b(std::string_view("key material"));
    EXPECT_EQ(a, b);
    b.wipe();
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(a == b);
}

// Pieces of every size, across many growths, and a buffer's own bytes appended to it (whose
// storage a growth moves) all arrive whole and in order.
TEST(SecretBuffer, AppendKeepsEveryByteAcrossGrowthAndFromItself) {
    SecretBuffer grown;
    std::string expected;
    for (std::size_t n = 0; n < 300; ++n) {
        const std::string piece(n, static_cast<char>('a' + n % 26));
        grown.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        expected += piece;
    }
    EXPECT_EQ(grown.view(), expected);

    SecretBuffer self(std::string_view("abcdef"));
    for (int i = 0; i < 6; ++i) {
        const std::string before(self.view());
        self.append(self.span());
        EXPECT_EQ(self.view(), before + before);
    }
    self.append(self.span().subspan(2, 3));
    EXPECT_EQ(self.view().substr(self.size() - 3), "cde");
}

TEST(PinnedSecret, IsZeroedAndWritable) {
    PinnedSecret key(32);
    ASSERT_EQ(key.size(), 32u);
    for (std::size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key.data()[i], 0);
    key.data()[31] = 7;
    PinnedSecret moved = std::move(key);
    EXPECT_EQ(moved.data()[31], 7);
    EXPECT_EQ(key.data(), nullptr);
}

std::size_t memory_maps() {
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);)
        ++lines;
    return lines;
}

// Many secret buffers of a few pages each, kept alive side by side on the heap, as a client's
// input becomes: they must not split the process's memory maps one by one.
TEST(SecretBuffer, ManyLargeBuffersLeaveTheMemoryMapsAlone) {
    const std::size_t before = memory_maps();
    std::vector<SecretBuffer> held;
    held.reserve(4000);
    for (int i = 0; i < 4000; ++i)
        held.emplace_back(std::size_t{3 * 4096 + 100});
    EXPECT_LT(memory_maps(), before + 200);
}

}  // namespace
}  // namespace ct::base
