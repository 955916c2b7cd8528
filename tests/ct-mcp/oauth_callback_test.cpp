// The loopback server of the browser login, with curl as the browser and plain sockets as the
// clients that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/oauth_callback.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Given to each server by Served. The shorter "s-12" in a case below shows that a mere beginning
// of it does not match.
constexpr const char* kState = "s-123";

// A server on its own io thread.
struct Served {
    // Declared before the server and the work guard, so it is destroyed after both of them.
    asio::io_context io;
    // Without this guard run() would return as soon as nothing is pending, and coroutines spawned
    // later from the test's thread would never run.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    std::unique_ptr<CallbackServer> server;

    // The server is started before the thread exists, so it has its port by the time the
    // constructor returns. Any state in the given setup is overwritten.
    explicit Served(CallbackSetup setup) {
        setup.state = kState;
        auto started = CallbackServer::start(io.get_executor(), setup);
        EXPECT_TRUE(started.ok()) << started.error().message;
        server = std::move(*started);
        thread = std::thread([this] { io.run(); });
    }
    // Port 0 lets the system choose a free port, which url() then reads back from the server.
    explicit Served(CallbackLimits limits = {}) : Served(CallbackSetup{"127.0.0.1", 0, "", "/callback", limits}) {}
    // The order matters. stop() waits for a coroutine and needs the thread still running; only
    // then may the guard go, which lets run() return so that join() can end.
    ~Served() {
        stop();
        work.reset();
        thread.join();
    }
    // May be called twice, since a test can stop the server early and the destructor calls this
    // again; the null check makes the second call do nothing. It blocks on work done by the io
    // thread, so calling it from that thread would deadlock.
    void stop() {
        if (server) {
            asio::co_spawn(io, server->shutdown(), asio::use_future).get();
            server.reset();
        }
    }
    // The future stays pending until there is a result or the server shuts down; in the latter
    // case it yields an empty optional.
    std::future<std::optional<CallbackResult>> result() {
        return asio::co_spawn(io, server->next_result(), asio::use_future);
    }
    std::string url(const std::string& rest) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + rest;
    }
};

// curl's whole answer, head and body; "" when it got none.
std::string curl(const std::string& arguments) {
    // The arguments pass through a shell, so callers put URLs in single quotes; otherwise the &
    // between parameters would end the command. The exit status is not looked at: a failed request
    // shows as an empty answer.
    std::string out;
    FILE* pipe = ::popen(("curl -s -i --max-time 10 " + arguments + " 2>/dev/null").c_str(), "r");
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Without a CRLF, find() gives npos and the whole text is returned, so an empty answer stays empty
// and matches no expected status.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// The marker keeps a missing answer apart from an answer with an empty body, which many cases
// expect.
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "<no head>" : answer.substr(end + 4);
}

// Success means only that the kernel completed the connection; the server may not have accepted it
// yet. The caller closes the descriptor.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// What the server sends before it closes; a receive time-out fails the test instead of hanging.
std::string read_until_closed(int fd) {
    // The limit holds for each receive, not for the whole read.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A close with our request unread arrives as a reset.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return got;
        // Any other error, including the time-out, adds a marker, so a comparison with the
        // expected text fails and still shows what had arrived.
        if (n < 0)
            return got + "<not closed>";
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(OAuthCallback, RequestsAreCheckedInOrder) {
    ct::i18n::set_language("en");
    Served served;
    // One page serves both a missing state and a wrong one.
    const std::string mismatch =
        render_result_page("Authorization failed",
                           "State mismatch. Please return to the AI session and start the authorization again.");
    struct Case {
        std::string arguments;
        std::string status;
        std::string body;
    };
    // The first two requests carry the right state and a code, so only their method or path can be
    // at fault. Next come a missing and a wrong state, which get a page. The remaining cases get
    // 400 with an empty body: code or state given twice, code together with error, and an empty
    // code.
    const std::vector<Case> cases = {
        {"-X POST '" + served.url("/callback?state=s-123&code=c") + "'", "HTTP/1.1 405 Method Not Allowed", ""},
        {"'" + served.url("/other?state=s-123&code=c") + "'", "HTTP/1.1 404 Not Found", ""},
        {"'" + served.url("/callback") + "'", "HTTP/1.1 400 Bad Request", mismatch},
        {"'" + served.url("/callback?state=s-12&code=c") + "'", "HTTP/1.1 400 Bad Request", mismatch},
        {"'" + served.url("/callback?state=s-123&code=a&code=b") + "'", "HTTP/1.1 400 Bad Request", ""},
        {"'" + served.url("/callback?state=s-123&state=s-123&code=a") + "'", "HTTP/1.1 400 Bad Request", ""},
        {"'" + served.url("/callback?state=s-123&code=a&error=x") + "'", "HTTP/1.1 400 Bad Request", ""},
        {"'" + served.url("/callback?state=s-123&code=") + "'", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = curl(c.arguments);
        EXPECT_EQ(status_line(answer), c.status) << c.arguments;
        EXPECT_EQ(body_of(answer), c.body) << c.arguments;
    }
    // None of them reached the login; a later right callback still counts, and only once.
    auto result = served.result();
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    // A repeated parameter the server does not use, such as x, does no harm. The value one%2B1 is
    // percent-decoded to one+1 before it is delivered.
    const std::string first = curl("'" + served.url("/callback?x=1&x=2&state=s-123&code=one%2B1") + "'");
    // The browser sees the same success page, but this code is dropped, as the pending second
    // result further down shows.
    const std::string second = curl("'" + served.url("/callback?state=s-123&code=two") + "'");
    for (const std::string& answer : {first, second}) {
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(answer),
                  render_result_page("Authorization successful ✅",
                                     "You can close this page and return to the AI session to finish saving the "
                                     "credential."));
    }
    // The cut removes the CRLF of the last header, so the search for referrer-policy leaves out
    // that line end. The comparison of positions checks presence and order together; only the last
    // one needs its own npos test, because every found position is less than npos.
    const auto page_head = first.substr(0, first.find("\r\n\r\n"));
    const auto type = page_head.find("\r\ncontent-type: text/html; charset=utf-8\r\n");
    const auto cache = page_head.find("\r\ncache-control: no-store\r\n");
    const auto referrer = page_head.find("\r\nreferrer-policy: no-referrer");
    EXPECT_TRUE(type < cache && cache < referrer && referrer != std::string::npos) << page_head;
    const auto delivered = result.get();
    ASSERT_TRUE(delivered && delivered->code);
    EXPECT_EQ(delivered->code->view(), "one+1");
    auto again = served.result();
    EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
    // Shutting down completes the pending wait, so get() returns an empty optional instead of
    // blocking.
    served.stop();
    EXPECT_FALSE(again.get());
}

// The provider's text takes two forms: characters such as < become numeric references on the page
// (&#60;), while the session receives them decoded but unescaped.
TEST(OAuthCallback, ProviderErrorsAreEscapedOnThePageAndDeliveredPlain) {
    ct::i18n::set_language("en");
    struct Case {
        std::string query;
        std::string page_body;
        std::string delivered;
    };
    // The page shows the error, a space and the description, so without a description the space
    // remains at the end. In the second case %3Cb%3E+%26%22%27 decodes to <b> &"', with the plus
    // read as a space, and the delivered message puts it in parentheses.
    const std::vector<Case> cases = {
        {"error=access_denied&state=s-123", "access_denied ", "Authorization denied or failed: access_denied"},
        {"state=s-123&error=e&error_description=%3Cb%3E+%26%22%27", "e &#60;b&#62; &#38;&#34;&#39;",
         "Authorization denied or failed: e (<b> &\"')"},
    };
    for (const Case& c : cases) {
        // A new server for each case, because a server keeps only its first result.
        Served served;
        const std::string answer = curl("'" + served.url("/callback?" + c.query) + "'");
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(body_of(answer), render_result_page("Authorization not completed", c.page_body));
        // A later code changes nothing: the slot is taken.
        curl("'" + served.url("/callback?state=s-123&code=c") + "'");
        // The result is asked for only after both requests, so the server must have kept it until
        // then.
        const auto delivered = served.result().get();
        ASSERT_TRUE(delivered);
        EXPECT_FALSE(delivered->code);
        EXPECT_EQ(delivered->failure, c.delivered);
    }
    ct::i18n::set_language("zh");
    Served served;
    EXPECT_EQ(body_of(curl("'" + served.url("/callback?state=s-123&error=x") + "'")),
              render_result_page("授权未完成", "x "));
    // The delivered message follows the language as well, not just the page.
    EXPECT_EQ(served.result().get()->failure, "授权被拒绝或失败：x");
    // The setting would otherwise outlast this test and change the texts that later ones compare.
    ct::i18n::set_language("en");
}

TEST(OAuthCallback, ConnectionsAreBoundedAndIdleOnesClosed) {
    // Kept outside the block, so that the second server can ask for the very port the first one
    // used.
    std::uint16_t port = 0;
    {
        Served served;
        port = served.server->port();
        std::vector<int> held;
        for (std::size_t i = 0; i < kCallbackConnections; ++i)
            held.push_back(connect_to(port));
        // One connection above the limit. It sends a request that would get a 400 if it were
        // served, so reading nothing at all shows that it was closed without an answer.
        const int extra = connect_to(port);
        const std::string request = "GET /callback HTTP/1.1\r\nHost: x\r\n\r\n";
        // The server may already have closed this connection; MSG_NOSIGNAL makes that an error
        // return instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(extra, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(read_until_closed(extra), "");
        ::close(extra);
        // Shutting down ends the idle connections at once.
        served.stop();
        for (const int fd : held) {
            EXPECT_EQ(read_until_closed(fd), "");
            ::close(fd);
        }
    }
    // The fixed port binds again at once after a server that had connections.
    Served again(CallbackSetup{"127.0.0.1", port, "", "/callback", CallbackLimits{200ms, 1000ms}});
    EXPECT_EQ(again.server->port(), port);
    const int silent = connect_to(port);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(silent), "");
    // The bound lies below the 5 s receive limit of read_until_closed().
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
    ::close(silent);
}

// Records each wait and then waits it for real.
class RecordingSleeper final : public ct::base::Sleeper {
  public:
    // The method is const in the base class, so the members it changes are mutable.
    asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        {
            // The inner block releases the mutex before the coroutine suspends. Held across the
            // wait, it would block await_waits() on the test's thread.
            std::lock_guard lock(mutex_);
            waits_.push_back(duration);
        }
        changed_.notify_all();
        co_return co_await ct::base::TimerSleeper().sleep(duration);
    }
    // The waits once there are at least `count` of them, or what there is after 10 s.
    std::vector<std::chrono::milliseconds> await_waits(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return waits_.size() >= count; });
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<std::chrono::milliseconds> waits_;
};

TEST(OAuthCallback, AFailingAcceptPausesBeforeTheNextTry) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' dynamic-type check reads memory through a pipe when its cache misses; with
    // no descriptor left it fails and reports a sound object as one of the wrong type.
    GTEST_SKIP() << "descriptor exhaustion breaks the sanitizers' type check";
#endif
    // Declared before the server, which holds a pointer to it, so it outlives the server.
    RecordingSleeper sleeper;
    CallbackSetup setup{"127.0.0.1", 0, "", "/callback", {}};
    setup.accept_sleeper = &sleeper;
    Served served(setup);
    // The connection waits in the backlog while the process has no descriptor left to accept it.
    const int client = connect_to(served.server->port());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup() returns the lowest free number, and the limit is one above the highest number allowed.
    // If 0 to 11 are in use, it returns 12, and a limit of 12 leaves nothing to open.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit exhausted = saved;
    // Only the soft limit is lowered; the hard one stays, so the old value can be set again.
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    // Three waits show that the server goes on trying after repeated failures.
    const auto waits = sleeper.await_waits(3);
    // Restored before the waits are checked, because a failing ASSERT leaves the function at once
    // and would keep the limit in force for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(waits.size(), 3u);
    for (const auto wait : waits)
        EXPECT_EQ(wait, kCallbackAcceptRetry);

    // Once descriptors are free again, the waiting connection is served.
    auto result = served.result();
    // Connection: close is needed because read_until_closed() reads until the server ends the
    // connection.
    const std::string request = "GET /callback?state=s-123&code=c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(status_line(read_until_closed(client)), "HTTP/1.1 200 OK");
    ::close(client);
    const auto delivered = result.get();
    ASSERT_TRUE(delivered && delivered->code);
    EXPECT_EQ(delivered->code->view(), "c");
}

TEST(OAuthCallback, LocalhostListensOnBothLoopbacksAndBindFailuresAreNamed) {
    Served served(CallbackSetup{"localhost", 0, "", "/cb", {}});
    const std::string port = std::to_string(served.server->port());
    EXPECT_EQ(status_line(curl("'http://127.0.0.1:" + port + "/cb?state=s-123&code=c'")), "HTTP/1.1 200 OK");
    // With a single listener there is no second loopback address to try, so the IPv6 request is
    // skipped.
    if (served.server->listener_count() == 2) {
        EXPECT_EQ(status_line(curl("'http://[::1]:" + port + "/cb?state=s-123&code=c'")), "HTTP/1.1 200 OK");
    }

    ct::i18n::set_language("en");
    // This context is never run: start() reports the failed bind directly, without any handler
    // having to execute.
    asio::io_context io;
    const auto taken = CallbackServer::start(io.get_executor(), CallbackSetup{"127.0.0.1", served.server->port()});
    ASSERT_FALSE(taken.ok());
    // The number 98 is Linux's EADDRINUSE, so this text holds on that platform.
    EXPECT_EQ(taken.error().message, "Cannot listen on 127.0.0.1:" + port + ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace ct::mcp
