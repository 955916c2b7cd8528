// The helper's side of the agent socket, played by the test with plain blocking calls on a
// real socket, and the stand-ins the agent's loops take: a clock that records each pause
// and holds the loop still after a given number of them, and an identity.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-agent/runtime.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/scripted_server.hpp"
#include "support/listening_socket.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

using namespace std::chrono_literals;

// One accepted connection.
class HelperEnd {
  public:
    explicit HelperEnd(int fd) : fd_(fd) {}
    HelperEnd(const HelperEnd&) = delete;
    HelperEnd& operator=(const HelperEnd&) = delete;
    ~HelperEnd() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    int fd() const { return fd_; }

    bool write(const std::string& bytes) const {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its LF; nothing at the end of the stream or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) const {
        std::string line;
        for (;;) {
            char c = 0;
            if (!read_byte(c, limit))
                return std::nullopt;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
    }

    // Exactly `n` raw bytes.
    std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        std::string out;
        while (out.size() < n) {
            char c = 0;
            if (!read_byte(c, limit))
                return std::nullopt;
            out.push_back(c);
        }
        return out;
    }

    // Whether the agent closes the connection without writing anything more. A connection
    // closed with bytes still unread on the agent's side reads as reset.
    bool closed_silently(std::chrono::milliseconds limit = 10s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // The request line, then the reply line to it.
    std::optional<std::string> ask(const std::string& request_line) const {
        if (!write(request_line + "\n"))
            return std::nullopt;
        return read_line();
    }

  private:
    bool read_byte(char& c, std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &c, 1, 0) == 1;
    }

    int fd_;
};

// A listening socket in a folder of its own; the agent's loops reach it without the server
// check.
class ScriptedHelper {
  public:
    ScriptedHelper() {
        path_ = dir_.path() / "agent";
        listener_ = listen_at(path_);
    }
    ScriptedHelper(const ScriptedHelper&) = delete;
    ScriptedHelper& operator=(const ScriptedHelper&) = delete;
    ~ScriptedHelper() { ::close(listener_); }

    platform::PipeConnector connector() const { return unverified_connector(path_); }
    // A connector to a path nothing serves, as when the helper is stopped.
    platform::PipeConnector absent_connector() const { return unverified_connector(dir_.path() / "absent"); }

    // Whether a connection is waiting to be accepted.
    bool connection_waiting() const {
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // The next connection; fails the test when none comes within `limit`.
    std::unique_ptr<HelperEnd> accept(std::chrono::milliseconds limit = 10s) const {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
            ADD_FAILURE() << "the agent did not connect";
            return nullptr;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "accept failed";
            return nullptr;
        }
        return std::make_unique<HelperEnd>(fd);
    }

    // Accepts and answers the hello line; fails the test when the hello is not the agent's.
    std::unique_ptr<HelperEnd> accept_hello(const std::string& answer = R"({"ok":true})") const {
        auto end = accept();
        if (!end)
            return nullptr;
        const auto hello = end->read_line();
        EXPECT_EQ(hello, R"({"op":"agent-hello","protocol":1})");
        EXPECT_TRUE(end->write(answer + "\n"));
        return end;
    }

  private:
    TempDir dir_{"ct-agent-loop"};
    std::filesystem::path path_;
    int listener_ = -1;
};

// Records every pause; from pause number `hold_after` + 1 on, the loop stays in its pause
// until the runtime goes.
class ScriptedClock final : public agent::AgentClock {
  public:
    explicit ScriptedClock(std::size_t hold_after = std::numeric_limits<std::size_t>::max())
        : hold_after_(hold_after) {}

    boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) override {
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(delay);
            hold = pauses_.size() > hold_after_;
        }
        changed_.notify_all();
        if (hold) {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
    std::int64_t unix_seconds() override { return 1'800'000'000; }

    // The pauses so far, once there are at least `count` (or after 10 s).
    std::vector<std::chrono::nanoseconds> pauses(std::size_t count = 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return pauses_.size() >= count; });
        return pauses_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> pauses_;
    std::size_t hold_after_;
};

// An unelevated user's identity, as the owner's agent has it.
inline platform::ProcessIdentity owner_identity(uid_t uid = 1000) {
    platform::ProcessIdentity id;
    id.sid = platform::sid_for_uid(uid);
    id.process_id = 4242;
    id.session_id = 3;
    return id;
}

}  // namespace ct::test
