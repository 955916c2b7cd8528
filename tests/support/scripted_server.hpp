// A scripted stand-in for the helper on a real Unix-domain socket: it takes one connection,
// answers each of the client's lines with the next reply of its script (a reply may come in
// pieces, each after a pause), then closes or stays silent until the client goes. Clients
// reach it through `connector()`, which skips the server check (the check itself is tested
// against staged helpers).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

    // Bytes written after a pause.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    using Reply = std::vector<Piece>;

    // One reply to the first line.
    explicit ScriptedServer(std::string reply, After after = After::close)
        : ScriptedServer(std::vector<Reply>{Reply{Piece{std::move(reply)}}}, after) {}

    // Reply k answers the k-th line; once the script is done the server closes or stays silent.
    explicit ScriptedServer(std::vector<Reply> script, After after = After::close)
        : script_(std::move(script)), after_(after) {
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

    // Whether a client connected (read after received()).
    bool connected() const { return connected_; }

    // The lines the client sent, LF removed (a last line without LF included).
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        const std::string all = received();
        std::size_t from = 0;
        while (from < all.size()) {
            const std::size_t lf = all.find('\n', from);
            out.push_back(all.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
            from = lf == std::string::npos ? all.size() : lf + 1;
        }
        return out;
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
        connected_ = true;
        char buf[4096];
        std::size_t lines_seen = 0;
        bool open = true;
        for (const Reply& reply : script_) {
            while (open && lines_seen == 0) {
                const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                received_.append(buf, static_cast<std::size_t>(n));
                lines_seen += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
            }
            if (!open)
                break;
            --lines_seen;
            for (const Piece& piece : reply) {
                std::this_thread::sleep_for(piece.pause);
                for (std::size_t done = 0; done < piece.bytes.size();) {
                    const ssize_t n = ::send(connection, piece.bytes.data() + done, piece.bytes.size() - done,
                                             MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
            }
        }
        // A silent server keeps the connection until the client lets go of it.
        while (open && after_ == After::stay_silent) {
            const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(connection);
    }

    TempDir dir_{"ct-srv"};
    std::filesystem::path path_;
    std::vector<Reply> script_;
    After after_;
    std::atomic<bool> connected_{false};
    int listener_ = -1;
    std::string received_;
    std::thread thread_;
};

}  // namespace ct::test
