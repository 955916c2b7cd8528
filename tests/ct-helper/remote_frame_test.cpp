// Frames of the remote session protocol over a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-helper/remote/remote_frame.hpp"

namespace ct::helper {
namespace {
namespace asio = boost::asio;

// Reads every frame the peer's bytes make, then the ending: "frames|…|end" where end is
// "clean" or the error code.
std::string read_all(const std::string& bytes, const std::string& received = "", std::string* rest = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::io_context context;
    LocalSocket socket(context);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fds[1], bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 3000), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    std::string out;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            FrameReader reader(socket, ct::base::SecretBuffer(std::string_view(received)));
            for (;;) {
                auto frame = co_await reader.read_frame();
                if (!frame) {
                    out += frame.error().code.value_or("?");
                    break;
                }
                if (!*frame) {
                    out += "clean";
                    break;
                }
                out += std::to_string((*frame)->size()) + ":" + std::string((*frame)->view().substr(0, 8)) + "|";
                if (rest) {
                    *rest = std::string(reader.take_rest().view());
                    break;
                }
            }
        },
        asio::detached);
    context.run();
    socket.close();  // a writer still sending then fails instead of waiting
    writer.join();
    ::close(fds[1]);
    return out;
}

TEST(FrameReader, FramesEndsAndLimits) {
    EXPECT_EQ(read_all(""), "clean");
    EXPECT_EQ(read_all("a\n\nbc\n"), "1:a|0:|2:bc|clean");
    EXPECT_EQ(read_all("abc"), "truncated_frame");
    // 1,048,576 bytes counting the LF is the largest frame.
    EXPECT_EQ(read_all(std::string(1048575, 'x') + "\nz\n"), "1048575:xxxxxxxx|1:z|clean");
    EXPECT_EQ(read_all(std::string(1048576, 'x') + "\n"), "payload_too_large");
    EXPECT_EQ(read_all(std::string(1048576, 'x')), "payload_too_large");
    // Invalid UTF-8 is passed on as bytes; 64 frames in one write come out one by one.
    EXPECT_EQ(read_all("\xff\xfe\n"), "2:\xff\xfe|clean");
    std::string burst;
    std::string frames;
    for (int i = 0; i < 64; ++i) {
        burst += "{\"id\":" + std::to_string(i % 10) + "}\n";
        frames += "8:{\"id\":" + std::to_string(i % 10) + "}|";
    }
    EXPECT_EQ(read_all(burst), frames + "clean");
}

// Only the line feed is taken off: a carriage return before it stays in the line.
TEST(FrameReader, OnlyTheLineFeedEndsALine) {
    EXPECT_EQ(read_all("ab\r\n\r\n"), "3:ab\r|1:\r|clean");
    EXPECT_EQ(read_all("ab\r"), "truncated_frame");
}

// A line that never ends costs at most one read beyond the limit before it is refused.
TEST(FrameReader, AnEndlessLineIsRefusedWithinOneReadOfTheLimit) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::io_context context;
    LocalSocket socket(context);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    std::thread writer([peer = fds[1]] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 64; ++i)
            if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                return;
    });
    std::string ending;
    std::size_t held = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            FrameReader reader(socket);
            auto frame = co_await reader.read_frame();
            ending = frame ? "a frame" : frame.error().code.value_or("?");
            held = reader.take_rest().size();
        },
        asio::detached);
    context.run();
    socket.close();  // the writer's next send fails
    writer.join();
    ::close(fds[1]);
    EXPECT_EQ(ending, "payload_too_large");
    EXPECT_GE(held, kRemoteFrameLimit);
    EXPECT_LE(held, kRemoteFrameLimit + kRemoteReadChunk);
}

TEST(FrameReader, BytesAlreadyReceivedComeFirstAndTheRestIsHandedOn) {
    EXPECT_EQ(read_all("def\n", "abc\nd"), "3:abc|4:ddef|clean");
    std::string rest;
    EXPECT_EQ(read_all("", "{\"op\":\"remote.status\"}\n{\"id\":2}\npartial", &rest), "22:{\"op\":\"r|");
    EXPECT_EQ(rest, "{\"id\":2}\npartial");
}

}  // namespace
}  // namespace ct::helper
