/*
 * Tests how connection failures and state changes of the relay client become numbered events, from
 * the error down to the bytes on standard error. Real sockets supply platform errors,
 * io_error_from() turns them into I/O errors, and report_connection_failure() passes one text to a
 * reporter: a capturing one where the event itself is checked, StderrEventReporter where the
 * written bytes are. The tests on standard error run in a child because they replace or close
 * descriptor 2, and they hand their findings back through the exit code and the `out` descriptor.
 */
#include "ct-relay-client/events.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/pipe_client.hpp"
#include "support/listening_socket.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {
namespace fs = std::filesystem;
using ct::base::UniqueFd;

// The connection cannot outlive the runtime it was made on, so only the error leaves it.
boost::asio::awaitable<ct::base::Error> connect_error(fs::path path, std::chrono::milliseconds limit) {
    // The path is a by-value parameter, so the coroutine frame owns it across this suspension; a
    // reference could outlive its target.
    auto connection = co_await ct::platform::connect_helper_pipe(std::move(path), limit);
    // The caller expects an Error in either case, so a connection that unexpectedly succeeds is
    // turned into one with the text `connected`.
    if (connection)
        co_return ct::base::Error::other("connected");
    co_return std::move(connection).error();
}

// Blocks until the connect has ended on a runtime of its own. The default of five seconds leaves
// time for a refusal to come first; the time-out case passes a short limit instead.
ct::base::Error failed_connect(const fs::path& path, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return ct::async::detail::run_on_own_runtime(connect_error(path, limit));
}

using test::fill_backlog;

TEST(RelayEvents, ConnectionFailureTextsFromRealPlatformErrors) {
    ct::test::TempDir dir("ct-relay-ev");
    const fs::path busy_path = dir.path() / "busy";
    UniqueFd listener(ct::test::listen_at(busy_path));
    // A backlog of 0 keeps the queue of unaccepted connections short, and the test does not accept
    // on this socket, so once the queue is full a further connect has to wait.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Kept in a named variable so that what fills the queue lasts until the connect below has
    // timed out.
    const auto queued = fill_backlog(busy_path);
    ASSERT_FALSE(queued.empty());
    ct::test::ScriptedServer untrusted("{}\n");

    // The connects run while the table is being built, so the sockets above have to be ready
    // first. A missing socket gives errno 2, ENOENT, and so `os=Some(2)`. The busy case ends by
    // the program's own limit of 100 ms and the untrusted server is turned down by the client, so
    // both show `os=None`.
    struct Case {
        const char* name;
        ct::base::Error error;
        std::string text;
    } cases[] = {
        {"missing socket", ct::platform::open_pipe_client(dir.path() / "none").error(),
         "native_connection_failed;kind=NotFound;os=Some(2)"},
        {"busy", failed_connect(busy_path, std::chrono::milliseconds(100)),
         "native_connection_failed;kind=TimedOut;os=None"},
        {"untrusted server", failed_connect(untrusted.path()),
         "helper_server_binary_untrusted;kind=PermissionDenied;os=None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingReporter reporter;
        report_connection_failure(reporter, io_error_from(c.error));
        const auto events = reporter.events();
        // One failure makes exactly one event; the assertion also guards the index below.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, kEventConnectionFailed);
        EXPECT_EQ(events[0].second, c.text);
    }
    // Nothing arrived at the untrusted server, so the refusal came before the client sent a byte.
    EXPECT_EQ(untrusted.received(), "");
}

TEST(RelayEvents, LabelIsTheTextOnlyWhenItBeginsWithHelper) {
    // The prefix that counts is `helper_`, in lower case and with the underscore: `helper` alone
    // and `Helper_x` fall back to native_connection_failed. Other error text, such as `cannot
    // connect`, does not reach the event. 111 and 126 are the usual Linux numbers of ECONNREFUSED
    // and ENOKEY; an architecture that numbers them differently would need other texts here.
    struct Case {
        IoError error;
        std::string text;
    } cases[] = {
        {io_error_made(IoErrorKind::InvalidData, "helper_x"), "helper_x;kind=InvalidData;os=None"},
        {io_error_made(IoErrorKind::Other, "helper"), "native_connection_failed;kind=Other;os=None"},
        {io_error_made(IoErrorKind::Other, "Helper_x"), "native_connection_failed;kind=Other;os=None"},
        {io_error_from_errno(ECONNREFUSED, "cannot connect"),
         "native_connection_failed;kind=ConnectionRefused;os=Some(111)"},
        {io_error_from_errno(ENOKEY, ""), "native_connection_failed;kind=Uncategorized;os=Some(126)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(connection_failure_text(c.error), c.text);
    }
}

TEST(RelayEvents, UnavailableReporterDropsTheEventAndTheCallerGoesOn) {
    test::CapturingReporter reporter;
    reporter.set_available(false);
    report_connection_failure(reporter, io_error_made(IoErrorKind::TimedOut, "x"));
    reporter.report(kEventWaitingForBinding, kWaitingForBindingText);
    EXPECT_TRUE(reporter.events().empty());
    reporter.set_available(true);
    reporter.report(kEventBindingReady, kBindingReadyText);
    // The list holds the 1002 event alone, so events reported while the reporter was unavailable
    // are dropped for good and not sent later.
    EXPECT_EQ(reporter.events(), (std::vector<test::CapturingReporter::Event>{{1002, "relay_binding_ready"}}));
}

TEST(RelayEvents, StandardErrorReporterWritesOneInformationLine) {
    // What the child writes to `out` comes back as result.output. A failed gtest assertion inside
    // the child would not count in the parent, hence the return codes, with 2 for a failed set-up.
    const auto result = ct::test::run_in_child([](int out) {
        if (::dup2(out, STDERR_FILENO) < 0)
            return 2;
        StderrEventReporter reporter;
        reporter.report(kEventRunFailed, code_text(RelayClientErrorCode::helper_untrusted));
        reporter.report(kEventWaitingForBinding, kWaitingForBindingText);
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    // A line is `<6>`, the syslog level for information, then the event number, a space, the text
    // and a newline; the lines stand in the order of the calls.
    EXPECT_EQ(result.output, "<6>1003 helper_untrusted\n<6>1001 waiting_for_relay_binding\n");
}

TEST(RelayEvents, StandardErrorThatCannotBeWrittenDropsTheEvent) {
    // Standard error closed, and standard error a pipe whose reader has gone (which would
    // raise SIGPIPE): either way the report returns and the child carries on to its end.
    const auto closed = ct::test::run_in_child([](int out) {
        ::close(STDERR_FILENO);
        // A write to the closed descriptor fails with EBADF; the word sent to `out` afterwards
        // proves that report() came back.
        StderrEventReporter().report(kEventRunFailed, "helper_untrusted");
        ct::test::write_all(out, "returned");
        return 0;
    });
    EXPECT_EQ(closed.exit_code, 0);
    EXPECT_EQ(closed.output, "returned");

    const auto broken = ct::test::run_in_child([](int out) {
        ::signal(SIGPIPE, SIG_DFL);  // as a service starts, whatever the test runner set
        int p[2];
        // dup2 makes descriptor 2 a writing end, and closing both originals leaves the pipe with a
        // writer and no reader, so a write to standard error meets EPIPE. With the default action
        // set above, a SIGPIPE that got through would end the child, and the exit code could not
        // be 0.
        if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0)
            return 2;
        ::close(p[0]);
        ::close(p[1]);
        StderrEventReporter().report(kEventRunFailed, "helper_untrusted");
        // A SIGPIPE that was blocked during the write could stay pending and strike later, so the
        // pending set is read to show whether one was left behind.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        ct::test::write_all(out, sigismember(&pending, SIGPIPE) ? "pending" : "returned");
        return 0;
    });
    EXPECT_EQ(broken.exit_code, 0);
    EXPECT_EQ(broken.output, "returned");
}

TEST(RelayEvents, ReportsFromSeveralThreadsArriveAsWholeLines) {
    // These are constants, so the lambdas below can read them without a capture. Six threads with
    // 300 reports each make 1,800 lines.
    constexpr int kThreads = 6;
    constexpr int kReports = 300;
    const auto result = ct::test::run_in_child([](int out) {
        if (::dup2(out, STDERR_FILENO) < 0)
            return 2;
        StderrEventReporter reporter;
        std::vector<std::thread> threads;
        // `t` is captured by value because the loop goes on changing it while the threads run. A
        // thread has its own letter, so a mixed line can be told from a whole one, and the shared
        // reporter lets the calls overlap.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&reporter, t] {
                // Long enough that a line written in pieces would show.
                const std::string text = "t" + std::to_string(t) + "-" + std::string(1500, static_cast<char>('a' + t));
                for (int i = 0; i < kReports; ++i)
                    reporter.report(kEventConnectionFailed, text);
            });
        // The threads use `reporter` by reference, and destroying a std::thread that is still
        // joinable ends the program, so they are joined before the lambda returns.
        for (auto& thread : threads)
            thread.join();
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0);
    std::map<std::string, int> counts;
    std::istringstream lines(result.output);
    std::string line;
    // Counts identical lines; a line torn by another thread would become a key of its own.
    while (std::getline(lines, line))
        ++counts[line];
    // Six distinct lines and no more means that none was torn; 300 of each, checked below, means
    // that none was lost.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        const std::string expected =
            "<6>1004 t" + std::to_string(t) + "-" + std::string(1500, static_cast<char>('a' + t));
        EXPECT_EQ(counts[expected], kReports) << t;
    }
}

}  // namespace
}  // namespace ct::relay_client
