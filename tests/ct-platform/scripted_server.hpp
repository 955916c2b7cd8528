// A scripted stand-in for the helper on a real Unix-domain socket: it takes one connection,
// reads the client's first line, answers with fixed bytes, then closes or stays silent
// until the client goes. Clients reach it through `connector()`, which skips the server
// check (the check itself is tested against staged helpers).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "ct-platform/control_request.hpp"
#include "support/listening_socket.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

inline boost::asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> open_unverified(
    std::filesystem::path path) {
    auto fd = ct::platform::open_pipe_client(path);
    if (!fd)
        co_return std::move(fd).error();
    ct::platform::PipeConnection connection(co_await boost::asio::this_coro::executor);
    connection.assign(boost::asio::local::stream_protocol(), fd->release());
    co_return std::move(connection);
}

inline ct::platform::PipeConnector unverified_connector(std::filesystem::path path) {
    return [path] { return open_unverified(path); };
}

class ScriptedServer {
  public:
    enum class After { close, stay_silent };

    explicit ScriptedServer(std::string reply, After after = After::close)
        : reply_(std::move(reply)), after_(after) {
        path_ = dir_.path() / "helper";
        listener_ = listen_at(path_);
        thread_ = std::thread([this] { serve(); });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept that is still waiting
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    const std::filesystem::path& path() const { return path_; }
    ct::platform::PipeConnector connector() const { return unverified_connector(path_); }
    ct::platform::ControlOptions options(std::chrono::steady_clock::duration limit =
                                             ct::platform::kControlRequestLimit) const {
        return ct::platform::ControlOptions{limit, connector()};
    }

    // Everything the client sent before it closed (waits for the connection to end). Call
    // it once the client's exchange is over: no connection is accepted afterwards.
    std::string received() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

  private:
    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        char buf[4096];
        bool line_seen = false;
        while (!line_seen) {
            const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received_.append(buf, static_cast<std::size_t>(n));
            line_seen = received_.find('\n') != std::string::npos;
        }
        if (line_seen) {
            for (std::size_t done = 0; done < reply_.size();) {
                const ssize_t n = ::send(connection, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // A silent server keeps the connection until the client lets go of it.
            while (after_ == After::stay_silent) {
                const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(connection);
    }

    TempDir dir_{"ct-srv"};
    std::filesystem::path path_;
    std::string reply_;
    After after_;
    int listener_ = -1;
    std::string received_;
    std::thread thread_;
};

}  // namespace ct::test
