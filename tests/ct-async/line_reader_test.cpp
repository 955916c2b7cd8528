// The one line reader over a real socket pair: limits, a byte at a time, a pipelined burst,
// the first line's deadline, the rest handed on and a payload read after a line.
#include "ct-async/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ct::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1048575;

struct Pair {
    asio::io_context io;
    LineReader::Socket server{io};
    int client = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client = fds[0];
        server.assign(asio::local::stream_protocol(), fds[1]);
    }
    ~Pair() {
        if (client >= 0)
            ::close(client);
    }
    void send(const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    // Sends the bytes and closes the sending side, from a thread of its own.
    std::thread send_and_close(const std::string& bytes) {
        return std::thread([this, &bytes] {
            send(bytes);
            ::shutdown(client, SHUT_WR);
        });
    }
};

// What the reader made of the input: each line, or "[too long]", "[end]", "[failed]" or
// "[timed out]" where it stopped, and the reads it took.
struct Outcome {
    std::vector<std::string> lines;
    int reads = 0;
};

Outcome read_all(Pair& pair, std::size_t max_lines, std::optional<std::chrono::milliseconds> deadline = {}) {
    Outcome out;
    LineReader reader(pair.server, kLimit, 65536);
    auto body = [&]() -> asio::awaitable<void> {
        std::optional<std::chrono::steady_clock::time_point> until;
        if (deadline)
            until = std::chrono::steady_clock::now() + *deadline;
        ct::base::SecretBuffer line;
        while (out.lines.size() < max_lines) {
            const LineReader::Next next = reader.next(line);
            if (next == LineReader::Next::line) {
                out.lines.emplace_back(line.view());
                continue;
            }
            if (next == LineReader::Next::too_long) {
                out.lines.emplace_back("[too long]");
                co_return;
            }
            ++out.reads;
            const LineReader::Read read = co_await reader.read_more(until);
            if (read == LineReader::Read::end)
                out.lines.emplace_back("[end]");
            else if (read == LineReader::Read::failed)
                out.lines.emplace_back("[failed]");
            else if (read == LineReader::Read::timed_out)
                out.lines.emplace_back("[timed out]");
            if (read != LineReader::Read::data)
                co_return;
        }
    };
    asio::co_spawn(pair.io, body(), asio::detached);
    pair.io.run();
    return out;
}

TEST(LineReader, FramingTable) {
    std::string pipelined;
    std::vector<std::string> expected_burst;
    for (int i = 0; i < 64; ++i) {
        pipelined += "{\"id\":" + std::to_string(i) + "}\n";
        expected_burst.push_back("{\"id\":" + std::to_string(i) + "}");
    }
    // Lines long enough to be handed over in the reader's own buffer (the reads take 65,536
    // bytes at most), and what comes after them.
    const std::string chunk_line(65535, 'c');        // with its line feed, one whole read
    const std::string three_chunks(3 * 65536 - 1, 't');  // ends exactly at a read's end
    const std::string long_line(200000, 'l');
    std::string short_lines;
    std::vector<std::string> short_expected;
    for (int i = 0; i < 900; ++i) {
        short_expected.push_back("s" + std::to_string(i) + std::string(80, '.'));
        short_lines += short_expected.back() + "\n";
    }
    const auto then = [](std::vector<std::string> first, const std::vector<std::string>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"longest line", std::string(kLimit, 'x') + "\n", {std::string(kLimit, 'x'), "[end]"}},
        {"a long line that fills one read", chunk_line + "\n", {chunk_line, "[end]"}},
        {"a long line that ends at a read's end", three_chunks + "\n", {three_chunks, "[end]"}},
        {"the bytes after a long line kept", long_line + "\nnext\nlast\n", {long_line, "next", "last", "[end]"}},
        {"a long line after short ones", "a\nb\n" + long_line + "\nc\n", {"a", "b", long_line, "c", "[end]"}},
        {"two long lines back to back", long_line + "\n" + three_chunks + "\n", {long_line, three_chunks, "[end]"}},
        {"a long line and more bytes after it than in it", chunk_line + "\n" + short_lines,
         then({chunk_line}, then(short_expected, {"[end]"}))},
        {"a long line, then one over the limit", long_line + "\n" + std::string(kLimit + 1, 'x') + "\n",
         {long_line, "[too long]"}},
        {"a long line, then an unfinished one", long_line + "\n" + long_line, {long_line, "[end]"}},
        {"a long line with a carriage return kept", long_line + "\r\n", {long_line + "\r", "[end]"}},
        {"one byte over", std::string(kLimit + 1, 'x') + "\n", {"[too long]"}},
        {"over without a line feed", std::string(kLimit + 1, 'x'), {"[too long]"}},
        {"blank and white lines kept for the caller", "\n \t\n{}\n", {"", " \t", "{}", "[end]"}},
        {"invalid UTF-8 passed on as bytes", "\xff\xfe\n", {"\xff\xfe", "[end]"}},
        {"an unfinished last line", "a\nb", {"a", "[end]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        std::thread writer = pair.send_and_close(c.bytes);
        const Outcome out = read_all(pair, 1000);
        writer.join();
        EXPECT_EQ(out.lines, c.lines);
    }

    // 64 lines in one write: cut from one read.
    {
        Pair pair;
        pair.send(pipelined);
        const Outcome out = read_all(pair, 64);
        EXPECT_EQ(out.lines, expected_burst);
        EXPECT_EQ(out.reads, 1);
    }
    // One byte at a time.
    {
        Pair pair;
        std::thread writer([&] {
            for (const char c : std::string("{\"op\":\"auth\"}\nx\n")) {
                pair.send(std::string(1, c));
                std::this_thread::sleep_for(1ms);
            }
        });
        const Outcome out = read_all(pair, 2);
        writer.join();
        EXPECT_EQ(out.lines, (std::vector<std::string>{"{\"op\":\"auth\"}", "x"}));
    }
    // A first line that does not come in time.
    {
        Pair pair;
        pair.send("{\"op\":");
        const Outcome out = read_all(pair, 1, 100ms);
        EXPECT_EQ(out.lines, std::vector<std::string>{"[timed out]"});
    }
}

TEST(LineReader, TheRestIsHandedOnWhole) {
    Pair pair;
    pair.send("first\nsecond\nthi");
    LineReader reader(pair.server, kLimit, 64);
    ct::base::SecretBuffer line;
    auto body = [&]() -> asio::awaitable<void> {
        while (reader.next(line) != LineReader::Next::line)
            (void)co_await reader.read_more();
    };
    asio::co_spawn(pair.io, body(), asio::detached);
    pair.io.run();
    EXPECT_EQ(line.view(), "first");
    EXPECT_EQ(reader.take_rest().view(), "second\nthi");
    EXPECT_FALSE(reader.has_pending());
}

// After a long line, which the reader hands over with its buffer, the bytes that followed it
// are still the reader's: the next lines, and the rest taken out whole.
TEST(LineReader, TheRestAfterALongLineIsKept) {
    const std::string long_line(100000, 'l');
    Pair pair;
    pair.send(long_line + "\nsecond\nthi");
    LineReader reader(pair.server, kLimit, 65536);
    ct::base::SecretBuffer first;
    ct::base::SecretBuffer second;
    auto body = [&]() -> asio::awaitable<void> {
        while (reader.next(first) != LineReader::Next::line)
            (void)co_await reader.read_more();
        while (reader.next(second) != LineReader::Next::line)
            (void)co_await reader.read_more();
    };
    asio::co_spawn(pair.io, body(), asio::detached);
    pair.io.run();
    EXPECT_EQ(first.view(), long_line);
    EXPECT_EQ(second.view(), "second");
    EXPECT_TRUE(reader.has_pending());
    EXPECT_EQ(reader.take_rest().view(), "thi");
    EXPECT_FALSE(reader.has_pending());
}

TEST(LineReader, APayloadAfterALineComesFromTheBufferThenTheSocket) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string outcome;  // the payload and the line after it, or where it stopped
    };
    const Case cases[] = {
        {"payload partly buffered", "head\nABCDE" + std::string(70000, 'p') + "next\n",
         "ABCDE" + std::string(70000, 'p') + "|next"},
        {"payload cut short", "head\nAB", "[end]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        std::thread writer = pair.send_and_close(c.bytes);
        LineReader reader(pair.server, kLimit, 64);
        std::string got;
        auto body = [&]() -> asio::awaitable<void> {
            ct::base::SecretBuffer line;
            while (reader.next(line) != LineReader::Next::line)
                if (co_await reader.read_more() != LineReader::Read::data)
                    co_return;
            ct::base::SecretBuffer payload(70005);
            if (co_await reader.read_exact(payload.span()) != LineReader::Read::data) {
                got = "[end]";
                co_return;
            }
            got = std::string(payload.view()) + "|";
            while (reader.next(line) != LineReader::Next::line)
                if (co_await reader.read_more() != LineReader::Read::data)
                    co_return;
            got += std::string(line.view());
        };
        asio::co_spawn(pair.io, body(), asio::detached);
        pair.io.run();
        writer.join();
        EXPECT_EQ(got, c.outcome);
    }
}

}  // namespace
}  // namespace ct::async

namespace ct::async {
namespace {

// A partial line read before the peer closes: the end is given once by the socket, and every
// later read gives it again at once instead of waiting on a socket that has nothing more.
TEST(LineReader, TheEndIsRememberedAfterAPartialLine) {
    Pair pair;
    pair.send("{\"id\":2");
    LineReader reader(pair.server, kLimit, 64);
    std::vector<std::string> reads;
    auto body = [&]() -> asio::awaitable<void> {
        const auto name = [](LineReader::Read r) {
            return r == LineReader::Read::data ? "data" : r == LineReader::Read::end ? "end" : "other";
        };
        reads.emplace_back(name(co_await reader.read_more()));
        // Closed only once the partial line has been read, so that the end comes by itself.
        ::shutdown(pair.client, SHUT_WR);
        for (int i = 0; i < 3; ++i)
            reads.emplace_back(name(co_await reader.read_more()));
    };
    asio::co_spawn(pair.io, body(), asio::detached);
    pair.io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(reads, (std::vector<std::string>{"data", "end", "end", "end"}));
    EXPECT_EQ(reader.take_rest().view(), "{\"id\":2");
}

}  // namespace
}  // namespace ct::async
