// The frame read that outlives the wait it began in, over a real socket pair, driven one step
// at a time on a context of one thread: a wait given up before its line ends, races won by
// either branch (also when both ended), and the stop.
#include "ct-helper/remote/pending_frame_read.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/use_tuple.hpp"
#include "support/line_client.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;

// A reader over one end of a socket pair; the test writes on the other. The context runs only
// inside settle(), until nothing is ready to run: a wait that never ends shows as a wait not
// ended, never as a hang.
class ReadOnPair {
  public:
    explicit ReadOnPair(const std::string& received = "") {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client_.adopt(fds[0]);
        socket_.assign(asio::local::stream_protocol(), fds[1]);
        reader_.emplace(socket_, ct::base::SecretBuffer(std::string_view(received)));
    }

    void send(const std::string& bytes) const { client_.send(bytes); }
    void settle() {
        context_.restart();
        while (context_.poll() > 0) {
        }
    }
    PendingFrameRead& pending() { return pending_; }
    FrameReader& reader() { return *reader_; }
    asio::io_context& context() { return context_; }

    // What the read that waits gave: the line, "[clean]", its error code, or "[none]".
    std::string taken() {
        const auto outcome = pending_.take();
        if (!outcome)
            return "[none]";
        if (!*outcome)
            return outcome->error().code.value_or("?");
        if (!**outcome)
            return "[clean]";
        return std::string((**outcome)->view());
    }

  private:
    asio::io_context context_;
    LocalSocket socket_{context_};
    ct::test::LineClient client_;
    std::optional<FrameReader> reader_;
    PendingFrameRead pending_{context_.get_executor()};
};

TEST(PendingFrameRead, AWaitGivenUpLeavesTheReadToFinishAndItsLineToTake) {
    ReadOnPair pair;
    asio::cancellation_signal give_up;
    bool ended = false;
    asio::co_spawn(pair.context(), pair.pending().wait(pair.reader()),
                   asio::bind_cancellation_slot(give_up.slot(), [&](std::exception_ptr) { ended = true; }));
    pair.send(R"({"op":)");
    pair.settle();
    ASSERT_FALSE(ended);
    give_up.emit(asio::cancellation_type::all);
    pair.settle();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(pair.pending().busy());
    EXPECT_EQ(pair.taken(), "[none]");

    // The line ends while nobody waits; the next wait ends at once with it, read once.
    pair.send(R"("x"})" "\n");
    pair.settle();
    bool waited = false;
    asio::co_spawn(pair.context(), pair.pending().wait(pair.reader()), [&](std::exception_ptr) { waited = true; });
    pair.settle();
    EXPECT_TRUE(waited);
    EXPECT_EQ(pair.taken(), R"({"op":"x"})");
    EXPECT_FALSE(pair.pending().busy());
    EXPECT_EQ(pair.taken(), "[none]");

    // A later wait starts the next read.
    waited = false;
    asio::co_spawn(pair.context(), pair.pending().wait(pair.reader()), [&](std::exception_ptr) { waited = true; });
    pair.send("second\n");
    pair.settle();
    EXPECT_TRUE(waited);
    EXPECT_EQ(pair.taken(), "second");
}

// The session's loop: a wait raced against another branch, the outcome taken after each race.
// The other branch wins the first race or none; the line was received at once (so the read
// ends as soon as it starts, as the other branch does) or comes in two halves. The line is
// taken exactly once and whole, and then no read runs.
TEST(PendingFrameRead, ALineIsTakenOnceWhicheverBranchOfTheRaceWins) {
    struct Case {
        const char* name;
        bool other_wins_first;
        bool line_at_once;
    };
    const Case cases[] = {
        {"other wins first, line already there", true, true},
        {"other wins first, line in halves", true, false},
        {"wait wins, line already there", false, true},
        {"wait wins, line in halves", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOnPair pair(c.line_at_once ? "whole line\nnext" : "");
        if (!c.line_at_once)
            pair.send("whole ");
        asio::experimental::channel<void(boost::system::error_code)> never(pair.context(), 0);
        int races = 0;
        std::string line = "[none]";
        const auto other = [&]() -> asio::awaitable<void> {
            if (c.other_wins_first && races == 0)
                co_await asio::post(pair.context(), asio::use_awaitable);
            else
                (void)co_await never.async_receive(ct::async::use_tuple);
        };
        asio::co_spawn(
            pair.context(),
            [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                while (line == "[none]") {
                    (void)co_await (pair.pending().wait(pair.reader()) || other());
                    ++races;
                    line = pair.taken();
                }
            },
            [](std::exception_ptr) {});
        pair.settle();
        if (!c.line_at_once) {
            EXPECT_EQ(line, "[none]");
            pair.send("line\nnext");
            pair.settle();
        }
        EXPECT_EQ(line, "whole line");
        EXPECT_EQ(pair.taken(), "[none]");
        EXPECT_FALSE(pair.pending().busy());
        if (!c.line_at_once) {
            EXPECT_EQ(races, c.other_wins_first ? 2 : 1);
        }
    }
}

TEST(PendingFrameRead, StopEndsAReadThatWaitsForBytes) {
    ReadOnPair pair;
    asio::cancellation_signal give_up;
    asio::co_spawn(pair.context(), pair.pending().wait(pair.reader()),
                   asio::bind_cancellation_slot(give_up.slot(), [](std::exception_ptr) {}));
    pair.settle();
    give_up.emit(asio::cancellation_type::all);
    pair.settle();
    ASSERT_TRUE(pair.pending().busy());
    bool stopped = false;
    asio::co_spawn(pair.context(), pair.pending().stop(), [&](std::exception_ptr) { stopped = true; });
    pair.settle();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(pair.pending().busy());
    EXPECT_EQ(pair.taken(), "[none]");
}

}  // namespace
}  // namespace ct::helper
