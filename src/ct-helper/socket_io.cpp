#include "ct-helper/socket_io.hpp"

#include <sys/socket.h>

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-ipc/records.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<bool> write_all(LocalSocket& socket, const ct::base::json::String& line,
                                std::span<const std::uint8_t> payload) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(line.data(), line.size()),
                                                    asio::buffer(payload.data(), payload.size())};
    auto [error, written] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// The rest of a line whose start is already out; the writer is let go with the frame.
asio::awaitable<bool> write_rest(LocalSocket& socket, ct::base::json::String rest,
                                 std::unique_ptr<async::AsyncLockGuard> held) {
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(rest.data(), rest.size()), asio::as_tuple(asio::use_awaitable));
    held.reset();
    co_return !error;
}

}  // namespace

asio::awaitable<bool> write_json_line(LocalSocket& socket, const ct::base::json::Json& value,
                                      std::span<const std::uint8_t> payload,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
    ct::base::json::String line = ct::base::json::write_compact(value);
    line.push_back('\n');
    if (!limit)
        co_return co_await write_all(socket, line, payload);
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto outcome = co_await (write_all(socket, line, payload) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<bool> SessionWriter::write_json_line(const ct::base::json::Json& value) {
    ct::base::json::String line = ct::base::json::write_compact(value);
    line.push_back('\n');
    co_await lock_.lock();
    async::AsyncLockGuard held(lock_);
    auto [error, written] =
        co_await asio::async_write(*socket_, asio::buffer(line.data(), line.size()), asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<bool> SessionWriter::write_written_response(std::uint64_t id, const ct::base::SecretBuffer& result) {
    const std::string head = ipc::success_response_head(id);
    static constexpr std::string_view kTail = "}\n";
    const std::array<asio::const_buffer, 3> line{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(result.data(), result.size()),
                                                 asio::buffer(kTail.data(), kTail.size())};
    co_await lock_.lock();
    async::AsyncLockGuard held(lock_);
    auto [error, written] = co_await asio::async_write(*socket_, line, asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

SessionWriter::Started SessionWriter::write_json_line_now(const ct::base::json::Json& value) {
    Started out;
    if (!lock_.try_lock())
        return out;
    out.begun = true;
    auto held = std::make_unique<async::AsyncLockGuard>(lock_);
    ct::base::json::String line = ct::base::json::write_compact(value);
    line.push_back('\n');
    // Under the writer, so no other line is between: the socket is written without waiting,
    // and a failure is left to the task, which meets it again.
    const ssize_t sent = ::send(socket_->native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(line.size()))
        return out;
    line.erase(0, sent > 0 ? static_cast<std::size_t>(sent) : 0);
    out.rest.emplace(write_rest(*socket_, std::move(line), std::move(held)));
    return out;
}

}  // namespace ct::helper
