#include "ct-helper/connection_tasks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-helper/os/socket_fd.hpp"
#include "ct-helper/shutdown_signal.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;

// Sends standard error to a memory file for the life of the object.
class StderrCapture {
  public:
    // Members are initialised in declaration order and before the body runs, so saved_ refers to
    // the real standard error by the time dup2 replaces it.
    StderrCapture() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
        ::dup2(file_, STDERR_FILENO);
    }
    // Covers a test that leaves through a failed ASSERT before calling text().
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so messages of later failed expectations reach the real
    // standard error. Output written after this call is no longer collected.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        ::lseek(file_, 0, SEEK_SET);
        // The duplicated descriptors share one file offset, which stands at the end after writing;
        // without the seek above this loop would read nothing.
        while ((n = ::read(file_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Marks the restore as done. The destructor runs it again after text(), and must not
            // close a descriptor number that may have been reused by then.
            saved_ = -1;
        }
    }
    int file_;
    int saved_;
};

// A connected socket pair where the session's end is reachable only through the duplicate
// handed to the task: the peer reads end-of-file once that duplicate is closed.
struct Connection {
    // The original descriptor is closed after duplication. If it stayed open, the peer would see
    // no end-of-file even after the task had closed its copy.
    Connection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto copy = os::duplicate_fd(fds[0]);
        EXPECT_TRUE(copy.ok());
        ::close(fds[0]);
        duplicate = std::move(*copy);
        peer = base::UniqueFd(fds[1]);
    }
    bool session_end_closed() const {
        char byte;
        // Zero bytes from recv means end-of-file. While the other end is open and silent,
        // MSG_DONTWAIT makes the call return -1 at once instead of blocking the test.
        return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    base::UniqueFd duplicate;
    base::UniqueFd peer;
};

// Counter values as they stood inside the running session; after the task has ended they are back
// at their idle values.
struct Seen {
    std::uint64_t active = 0;
    std::size_t registered = 0;
    std::size_t free_permits = 0;
};

// An awaitable does not start until it is awaited, so these reads happen when session_task runs
// the session, not when the test builds the argument. The cells and the book are taken by value
// and so stay valid in the coroutine frame.
asio::awaitable<base::Status> stand_in_session(ListenerCells cells, SessionBook book, Seen* seen,
                                               base::Status outcome) {
    seen->active = cells.active_sessions->load();
    seen->registered = book.registry->size();
    seen->free_permits = cells.connections->available();
    co_return outcome;
}

// Stays suspended until the signal is raised. The shared pointer in the frame keeps the signal
// alive for as long as the session is parked.
asio::awaitable<base::Status> parked_session(std::shared_ptr<ShutdownSignal> release) {
    co_await wait_raised(*release);
    co_return base::ok_status();
}

TEST(SessionTask, ReportsAFailureOnceAndReleasesEverything) {
    struct Case {
        base::Status outcome;
        std::string expected_stderr;
    };
    // The outcome carries just "boom"; the prefix and the line end in the expected text are added
    // by the task.
    const Case cases[] = {
        {base::Error::other("boom"), "corsanth-helper: session protocol error: boom\n"},
        {base::ok_status(), ""},
    };
    for (const Case& c : cases) {
        asio::io_context context;
        auto cells = ListenerCells::create(32);
        auto book = SessionBook::create();
        Connection connection;
        Seen seen;
        // One of 32 permits is taken here and moved into the task, so the session must see 31
        // free.
        auto permit = cells.connections->try_acquire();
        ASSERT_TRUE(permit);

        StderrCapture capture;
        asio::co_spawn(context,
                       session_task(cells, book, std::move(*permit),
                                    std::move(connection.duplicate),
                                    stand_in_session(cells, book, &seen, c.outcome)),
                       asio::detached);
        // Returns when no work is left, so the counters read below are final.
        context.run();
        EXPECT_EQ(capture.text(), c.expected_stderr);

        EXPECT_EQ(seen.active, 1u);
        EXPECT_EQ(seen.registered, 1u);
        EXPECT_EQ(seen.free_permits, 31u);
        EXPECT_EQ(cells.active_sessions->load(), 0u);
        EXPECT_EQ(book.registry->size(), 0u);
        EXPECT_EQ(cells.connections->available(), 32u);
        EXPECT_TRUE(connection.session_end_closed());
    }
}

TEST(SessionTask, SessionsGetConsecutiveNumbersAndCountFromTheStart) {
    asio::io_context context;
    auto cells = ListenerCells::create(32);
    auto book = SessionBook::create();
    // Starting at 41 shows that numbers come from the shared counter: the sessions get 41 and 42,
    // and 43 is left for the next.
    book.next_number->store(41);
    auto release = std::make_shared<ShutdownSignal>();
    Connection first, second;
    for (Connection* c : {&first, &second}) {
        asio::co_spawn(context,
                       session_task(cells, book, *cells.connections->try_acquire(),
                                    std::move(c->duplicate), parked_session(release)),
                       asio::detached);
    }
    // Runs what is ready and returns with both sessions parked, which makes the state in
    // mid-session visible.
    context.poll();
    EXPECT_EQ(cells.active_sessions->load(), 2u);
    EXPECT_TRUE(book.registry->contains(41));
    EXPECT_TRUE(book.registry->contains(42));
    EXPECT_EQ(book.next_number->load(), 43u);
    EXPECT_EQ(cells.connections->available(), 30u);

    release->raise();
    context.run();
    EXPECT_EQ(cells.active_sessions->load(), 0u);
    EXPECT_EQ(book.registry->size(), 0u);
    EXPECT_EQ(cells.connections->available(), 32u);
    EXPECT_TRUE(first.session_end_closed());
    EXPECT_TRUE(second.session_end_closed());
}

// A session cancelled while it waits (the listener's shutdown) or dropped with the runtime
// writes nothing and still gives everything back.
TEST(SessionTask, CancelledSessionReleasesEverythingSilently) {
    for (const bool drop_runtime : {false, true}) {
        auto cells = ListenerCells::create(4);
        auto book = SessionBook::create();
        auto never = std::make_shared<ShutdownSignal>();
        Connection connection;
        StderrCapture capture;
        {
            // The optional lets the test destroy the context, and the suspended coroutine with it,
            // at a chosen moment. The cancellation signal still exists then, so the slot bound to
            // the task stays valid.
            std::optional<asio::io_context> context(std::in_place);
            asio::cancellation_signal cancel;
            asio::co_spawn(*context,
                           session_task(cells, book, *cells.connections->try_acquire(),
                                        std::move(connection.duplicate), parked_session(never)),
                           asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            // Brings the session to its wait first, so both endings meet a session that is already
            // counted and registered.
            context->poll();
            ASSERT_EQ(cells.active_sessions->load(), 1u);
            ASSERT_EQ(book.registry->size(), 1u);
            if (drop_runtime) {
                context.reset();
            } else {
                // Emitting only requests the end; the run that follows lets the coroutine unwind
                // and release what it holds.
                cancel.emit(asio::cancellation_type::terminal);
                context->run();
            }
        }
        // Read after the inner scope has closed, so anything written while the context was being
        // destroyed would be caught too.
        EXPECT_EQ(capture.text(), "") << "drop_runtime " << drop_runtime;
        EXPECT_EQ(cells.active_sessions->load(), 0u);
        EXPECT_EQ(book.registry->size(), 0u);
        EXPECT_EQ(cells.connections->available(), 4u);
        EXPECT_TRUE(connection.session_end_closed());
    }
}

asio::awaitable<void> stand_in_router(std::shared_ptr<async::ConnectionSemaphore> semaphore,
                                      std::size_t* free_while_routing) {
    *free_while_routing = semaphore->available();
    co_return;
}

asio::awaitable<void> parked_router(std::shared_ptr<ShutdownSignal> release) {
    co_await wait_raised(*release);
}

TEST(RouterTask, GivesThePermitBackWhenTheRouterEnds) {
    asio::io_context context;
    auto semaphore = async::ConnectionSemaphore::create(32);
    std::size_t free_while_routing = 0;
    asio::co_spawn(context,
                   router_task(*semaphore->try_acquire(),
                               stand_in_router(semaphore, &free_while_routing)),
                   asio::detached);
    context.run();
    EXPECT_EQ(free_while_routing, 31u);
    EXPECT_EQ(semaphore->available(), 32u);
}

// With a single permit the count goes from 0 to 1. Nothing raises the signal, so the permit can
// come back solely through the destruction of the parked coroutine when the context leaves its
// scope.
TEST(RouterTask, GivesThePermitBackWhenDroppedWithTheRuntime) {
    auto semaphore = async::ConnectionSemaphore::create(1);
    auto never = std::make_shared<ShutdownSignal>();
    {
        asio::io_context context;
        asio::co_spawn(context, router_task(*semaphore->try_acquire(), parked_router(never)),
                       asio::detached);
        context.poll();
        EXPECT_EQ(semaphore->available(), 0u);
    }
    EXPECT_EQ(semaphore->available(), 1u);
}

}  // namespace
}  // namespace ct::helper
