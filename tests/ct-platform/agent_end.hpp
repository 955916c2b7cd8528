// The pieces of agent-link tests: a multi-threaded runtime like the helper's, and the
// agent's end of a socket pair, written and read with plain blocking calls.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::platform {
namespace test_agent {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::json::Json;

// A multi-threaded runtime like the helper's.
class Runtime {
  public:
    Runtime() : work_(context_.get_executor()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_)
            t.join();
    }
    asio::io_context& context() { return context_; }
    // Results of the link have no empty state, which co_spawn's own future would need.
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            context_,
            [task = std::move(task), promise]() mutable -> asio::awaitable<void> {
                promise->set_value(co_await std::move(task));
            },
            asio::detached);
        return future;
    }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A spawned task's result. A task that does not end within `limit` fails the test (the
// exception ends it) instead of hanging the whole run.
template <typename T>
T outcome(std::future<T>& task, std::chrono::seconds limit = 30s) {
    if (task.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("the task did not end within " + std::to_string(limit.count()) + " s");
    return task.get();
}
template <typename T>
T outcome(std::future<T>&& task, std::chrono::seconds limit = 30s) {
    return outcome(task, limit);
}

// A confirmation's answer was the owner's yes (not an error, not a no).
inline bool confirmed_yes(const ct::base::Result<bool>& answer) { return answer.ok() && *answer; }

// The agent's end of one connection.
class AgentEnd {
  public:
    explicit AgentEnd(int fd) : fd_(fd) {}
    ~AgentEnd() { close(); }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // The next line the helper wrote (without LF); empty after 10 s or at end.
    std::string read_line() {
        std::string line;
        char c;
        while (readable(10s) && ::recv(fd_, &c, 1, 0) == 1) {
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return {};
    }
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    Json read_request() {
        auto doc = ct::base::json::parse(read_line());
        return doc ? doc->release() : Json();
    }

    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace test_agent
}  // namespace ct::platform
