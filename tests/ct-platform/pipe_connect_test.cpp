/*
 * Checks how connect_helper_pipe ends when there is no helper to talk to: at once if nothing
 * listens, after about five seconds of retries if the server's queue is full, and with a refusal
 * if the server is not the installed helper. The tests build their server sockets by hand and call
 * connect(), which runs the coroutine on a runtime of its own and hands back only a status.
 */
#include "ct-platform/pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ct-async/own_runtime.hpp"
#include "scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::base::UniqueFd;
using Clock = std::chrono::steady_clock;

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    return addr;
}

UniqueFd bound_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(path);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + path.string());
    return fd;
}

// The connection cannot outlive the runtime it was made on, so only the outcome leaves it.
boost::asio::awaitable<ct::base::Status> connect_and_close(fs::path path) {
    auto connection = co_await connect_helper_pipe(std::move(path));
    if (!connection)
        co_return std::move(connection).error();
    co_return ct::base::Status{};
}

ct::base::Status connect(const fs::path& path) { return async::detail::run_on_own_runtime(connect_and_close(path)); }

class PipeConnect : public ::testing::Test {
  protected:
    ct::test::TempDir temp_{"ct-conn"};
    const fs::path& dir_ = temp_.path();
};

TEST_F(PipeConnect, NoHelperFailsAtOnce) {
    const UniqueFd bound = bound_socket(dir_ / "bound");  // bound, never listening
    // Nothing at the path gives ENOENT, and a socket file without a listener gives ECONNREFUSED.
    // The 200-character path does not fit the 108 bytes Linux has for a socket path, so its error
    // has to arise before any connect call.
    struct Case {
        fs::path path;
        int error;
    } cases[] = {{dir_ / "none", ENOENT}, {dir_ / "bound", ECONNREFUSED}, {fs::path(std::string(200, 'x')), ENAMETOOLONG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = Clock::now();
        auto connected = connect(c.path);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().os_errno, c.error);
        // No busy retry: the answer comes long before the five seconds a busy socket gets.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    }
}

TEST_F(PipeConnect, FullBacklogIsBusyForFiveSecondsThenRetriedWhenFree) {
    const fs::path path = dir_ / "busy";
    const UniqueFd server = bound_socket(path);
    // Even with a backlog of 0 Linux lets one connection wait, so the queue has to be filled
    // before the server counts as busy.
    ASSERT_EQ(::listen(server.get(), 0), 0);
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 8; ++i) {  // fill the backlog
        // Non-blocking, because a blocking connect would wait on a full queue instead of failing
        // with EAGAIN, which is what ends the loop.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_un addr = address_of(path);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(fd));
    }
    ASSERT_FALSE(queued.empty());

    const auto start = Clock::now();
    auto busy = connect(path);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, kPipeBusy);
    EXPECT_TRUE(is_timed_out(busy.error()));
    // Half a second below the five seconds, to leave room for timing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4500));

    // Freed after 100 ms: a later attempt gets through, to be refused by the server check
    // (this server is not the installed helper) rather than by the busy limit.
    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // One accept more than there are queued sockets: with one queued, the first call frees its
        // place and the second waits for the new client. The join below therefore returns only
        // after that client has got through.
        for (std::size_t i = 0; i <= queued.size(); ++i)
            ::close(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    auto later = connect(path);
    freer.join();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ct::base::ErrorKind::permission_denied);
    EXPECT_EQ(later.error().message, kServerUntrusted);
}

TEST_F(PipeConnect, ServerThatIsNotTheInstalledHelperReceivesNothing) {
    ct::test::ScriptedServer server("{\"sessions\":0}\n");
    auto connected = connect(server.path());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ct::base::ErrorKind::permission_denied);
    EXPECT_EQ(connected.error().message, kServerUntrusted);
    // Nothing received shows that the server is checked before the first byte is written.
    EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace ct::platform
