// An MCP connection over a real socket pair: the server side (transport, connection, the
// handler under test) runs on an I/O context of its own thread; the test is the client on the
// other end, writing lines and reading the answers with a time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-mcp/mcp/connection.hpp"
#include "ct-mcp/mcp/transport.hpp"
#include "support/process.hpp"

namespace ct::test {

using ct::base::json::Json;
using ct::base::json::JsonBox;

class McpPair {
  public:
    explicit McpPair(std::shared_ptr<ct::mcp::layer::Handler> handler) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        client_ = fds[0];
        ct::mcp::layer::Stream stream(io_);
        stream.assign(boost::asio::local::stream_protocol(), fds[1]);
        transport_ = std::make_shared<ct::mcp::layer::LineTransport>(std::move(stream));
        connection_ = std::make_shared<ct::mcp::layer::Connection>(transport_, std::move(handler));
        boost::asio::co_spawn(io_, run(connection_, &start_, &serve_), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    McpPair(const McpPair&) = delete;
    McpPair& operator=(const McpPair&) = delete;
    ~McpPair() {
        if (client_ >= 0)
            ::close(client_);
        io_.stop();
        thread_.join();
    }

    // Runs `work` on the server's thread and waits for it (what must end before the server's
    // I/O context does, such as a helper connection opened by the handler).
    void on_server(const std::function<void()>& work) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The server's side, for what a test observes of it from its own thread.
    const ct::mcp::layer::Connection& connection() const { return *connection_; }
    const ct::mcp::layer::LineTransport& transport() const { return *transport_; }
    int client_fd() const { return client_; }

    void send(const std::string& line) { write_all(client_, line + "\n"); }
    void send_raw(const std::string& bytes) { write_all(client_, bytes); }
    // The next line the server wrote, without its LF; empty on end of stream or after 10 s.
    std::string next_line() {
        for (;;) {
            if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return {};
            char chunk[65536];
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    Json next() {
        const std::string line = next_line();
        auto parsed = ct::base::json::parse(line);
        return parsed ? parsed->release() : Json("(no JSON line: " + line + ")");
    }
    Json request(const std::string& line) {
        send(line);
        return next();
    }
    // Ends the client's writing direction: the server sees the end of its input.
    void end_input() { ::shutdown(client_, SHUT_WR); }
    // Whether nothing arrives within `wait`.
    bool quiet_for(std::chrono::milliseconds wait) {
        if (!buffer_.empty())
            return false;
        pollfd p{client_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // The results of start() and serve(), once each has ended (none after 10 s).
    std::optional<std::string> start_result() { return wait_for(start_); }
    std::optional<std::string> serve_result() { return wait_for(serve_); }

  private:
    static boost::asio::awaitable<void> run(std::shared_ptr<ct::mcp::layer::Connection> connection,
                                            std::promise<std::string>* start, std::promise<std::string>* serve) {
        const auto text = [](const ct::base::Status& status) { return status.ok() ? std::string("ok") : status.error().message; };
        const ct::base::Status started = co_await connection->start();
        start->set_value(text(started));
        if (!started.ok())
            co_return;
        const ct::base::Status served = co_await connection->serve();
        serve->set_value(text(served));
    }
    static std::optional<std::string> wait_for(std::promise<std::string>& promise) {
        auto future = promise.get_future();
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    boost::asio::io_context io_{1};
    int client_ = -1;
    std::string buffer_;
    std::shared_ptr<ct::mcp::layer::LineTransport> transport_;
    std::shared_ptr<ct::mcp::layer::Connection> connection_;
    std::promise<std::string> start_;
    std::promise<std::string> serve_;
    std::thread thread_;
};

// A JSON value from its text (for expected values in tests).
inline Json json(std::string_view text) { return ct::base::json::parse(text).value().release(); }

}  // namespace ct::test
