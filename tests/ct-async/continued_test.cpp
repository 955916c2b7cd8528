// The continued completion token: operations awaited with it report themselves as the
// continuation of their coroutine, hand over their results as the plain tuple token does, and
// keep the coroutine's executor and cancellation.
#include "ct-async/continued.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace ct::async {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A runtime of several threads, as the programs run.
struct Pool {
    // The work guard keeps io.run() from returning while nothing is queued, so the threads stay up
    // until the destructor.
    explicit Pool(int threads) : work(io.get_executor()) {
        for (int i = 0; i < threads; ++i)
            runners.emplace_back([this] { io.run(); });
    }
    // stop() makes run() return even with handlers still pending, so the joins don't wait for
    // them; each thread must be joined before io, which it uses, is destroyed.
    ~Pool() {
        work.reset();
        io.stop();
        for (auto& t : runners)
            t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> runners;
};

// Two connected loopback sockets on `executor`.
std::pair<tcp::socket, tcp::socket> socket_pair(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(executor), b(executor);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
}

// Blocks the calling thread, so other threads have to be running the executor's context. An
// exception thrown in the coroutine comes out of get().
template <typename T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto done = asio::co_spawn(executor, std::move(task), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready)
        throw std::runtime_error("the coroutine did not finish");
    return done.get();
}

TEST(ContinuedToken, OperationsReportThemselvesAsContinuations) {
    asio::io_context io;
    // Both flags start at the value that fails, so a probe that never ran can't pass.
    bool continued = false;
    bool plain = true;
    // Builds an initiation that starts no real operation: it puts the question to the handler it
    // is given, then completes it at once with success.
    const auto probe = [](bool& seen) {
        return [&seen](auto handler) {
            using boost::asio::asio_handler_is_continuation;
            seen = asio_handler_is_continuation(&handler);
            std::move(handler)(boost::system::error_code());
        };
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_initiate<decltype(use_tuple_continued), void(boost::system::error_code)>(
                probe(continued), use_tuple_continued);
            co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(probe(plain),
                                                                                              use_tuple);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(continued);
    EXPECT_FALSE(plain) << "the plain token is no continuation, so the difference is the token's";
}

TEST(ContinuedToken, ResultsArriveOnTheCoroutinesStrand) {
    Pool pool(3);
    const auto strand = asio::make_strand(pool.io);
    auto [a, b] = socket_pair(strand);
    const std::string text(100 * 1024, 'c');
    // The closure is a temporary and the coroutine reaches its captures through it, so the task
    // has to finish before this statement ends.
    const bool ok = run_on(strand, [&]() -> asio::awaitable<bool> {
        bool on_strand = true;
        std::string got(text.size(), '\0');
        for (int round = 0; round < 20; ++round) {
            // Each round finishes its write before the read starts, which relies on the socket
            // buffers taking 1000 bytes; the full 102400 bytes below are written while being read,
            // so they needn't fit.
            auto [wec, written] = co_await asio::async_write(a, asio::buffer(text.data(), 1000), use_tuple_continued);
            // Three threads run the pool, so a resumption that lost the strand shows up here as
            // false.
            on_strand = on_strand && strand.running_in_this_thread();
            auto [rec, read] = co_await asio::async_read(b, asio::buffer(got.data(), 1000), use_tuple_continued);
            on_strand = on_strand && strand.running_in_this_thread();
            if (wec || rec || written != 1000 || read != 1000)
                co_return false;
        }
        // A write and a read awaited together on the one strand.
        auto both = asio::async_write(a, asio::buffer(text), use_tuple_continued) &&
                    asio::async_read(b, asio::buffer(got), use_tuple_continued);
        const auto results = co_await std::move(both);
        // && flattens only the left tuple: the write's error and count come first, and the read's
        // pair stays a nested tuple.
        const auto& [wec, written, read] = results;
        co_return on_strand && !wec && written == text.size() && !std::get<0>(read) &&
            std::get<1>(read) == text.size() && got == text;
    }());
    EXPECT_TRUE(ok);
}

TEST(ContinuedToken, AnAwaitedOperationStaysCancellable) {
    Pool pool(2);
    const asio::any_io_executor strand = asio::make_strand(pool.io);
    auto [a, b] = socket_pair(strand);
    const auto outcome = run_on(strand, [&]() -> asio::awaitable<std::string> {
        char byte = 0;
        // || cancels the loser and waits for it to end, so a read that ignored cancellation would
        // leave this stuck until run_on gives up after 10 s.
        asio::steady_timer timer(strand, 50ms);
        // Nothing is sent: only the timer can end this, by cancelling the read.
        auto first = co_await (b.async_read_some(asio::buffer(&byte, 1), use_tuple_continued) ||
                               timer.async_wait(use_tuple_continued));
        // Index 1 is the timer. Errors arrive as tuple values, not exceptions, so a read that
        // failed early would also count as first and give index 0.
        if (first.index() != 1)
            co_return std::string("the read ended without data");
        // The socket is still usable after the cancelled read.
        co_await asio::async_write(a, asio::buffer("x", 1), use_tuple_continued);
        auto [ec, n] = co_await b.async_read_some(asio::buffer(&byte, 1), use_tuple_continued);
        // An error's message becomes the outcome, so the comparison below prints it.
        co_return ec ? ec.message() : std::string(1, byte);
    }());
    EXPECT_EQ(outcome, "x");
}

}  // namespace
}  // namespace ct::async
