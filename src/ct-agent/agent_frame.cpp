#include "ct-agent/agent_frame.hpp"

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"

namespace ct::agent {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Error;
using base::Result;
using base::json::Json;
using base::json::JsonBox;
using base::json::String;

namespace {

using ct::async::use_tuple;

// One byte. The socket is in non-blocking mode, so a byte that is already there costs one
// system call and no trip through the runtime; otherwise the task waits until one comes.
asio::awaitable<Result<unsigned char>> read_byte(platform::PipeConnection& connection) {
    for (;;) {
        unsigned char byte = 0;
        boost::system::error_code ec;
        const std::size_t n = connection.read_some(asio::buffer(&byte, 1), ec);
        if (!ec && n == 1)
            co_return byte;
        if (ec != asio::error::would_block && ec != asio::error::try_again)
            co_return platform::stream_error(ec ? ec : asio::error::eof);
        const auto [wait_ec] = co_await connection.async_wait(asio::socket_base::wait_read, use_tuple);
        if (wait_ec)
            co_return platform::stream_error(wait_ec);
    }
}

asio::awaitable<Result<String>> read_header(platform::PipeConnection& connection, const FrameTexts& texts) {
    String header;
    for (;;) {
        CT_CO_ASSIGN_OR_RETURN(const unsigned char byte, co_await read_byte(connection));
        if (byte == '\n')
            co_return header;
        if (header.size() == kFrameHeaderLimit)
            co_return Error::invalid(std::string(texts.too_large));
        header.push_back(static_cast<char>(byte));
    }
}

// Puts the raw key input into the header as `data`.
asio::awaitable<base::Status> read_key_input(platform::PipeConnection& connection, std::size_t length, Json& header) {
    base::SecretBuffer raw(length);
    const auto [ec, n] = co_await asio::async_read(connection, asio::buffer(raw.data(), raw.size()), use_tuple);
    if (ec)
        co_return platform::stream_error(ec);
    std::string encoded = base::base64url_encode(raw.span());
    header["data"] = String(encoded.data(), encoded.size());
    base::secure_wipe(encoded.data(), encoded.capacity());
    header.erase("input_len");
    co_return base::ok_status();
}

asio::awaitable<Result<JsonBox>> write_then_read(platform::PipeConnection& connection, std::string_view line,
                                                 const FrameTexts& texts) {
    const auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line.data(), line.size()), use_tuple);
    if (ec)
        co_return platform::stream_error(ec);
    co_return co_await read_agent_frame(connection, texts);
}

}  // namespace

asio::awaitable<Result<JsonBox>> read_agent_frame(platform::PipeConnection& connection, const FrameTexts& texts) {
    boost::system::error_code mode_ec;
    connection.non_blocking(true, mode_ec);
    if (mode_ec)
        co_return platform::stream_error(mode_ec);
    CT_CO_ASSIGN_OR_RETURN(const String header_text, co_await read_header(connection, texts));
    CT_CO_ASSIGN_OR_RETURN(auto document, base::json::parse(std::string_view(header_text.data(), header_text.size())));
    Json header = document.release();
    CT_CO_ASSIGN_OR_RETURN(const auto length, key_input_length(header, texts));
    if (length)
        CT_CO_TRY(co_await read_key_input(connection, *length, header));
    co_return JsonBox(std::move(header));
}

asio::awaitable<base::Status> write_agent_reply(platform::PipeConnection& connection, const Json& reply,
                                                const base::SecretBuffer* payload) {
    String line = base::json::write_compact(reply);
    line.push_back('\n');
    std::array<asio::const_buffer, 2> buffers{asio::buffer(line.data(), line.size()), asio::const_buffer()};
    if (payload != nullptr)
        buffers[1] = asio::buffer(payload->data(), payload->size());
    const auto [ec, n] = co_await asio::async_write(connection, buffers, use_tuple);
    if (ec)
        co_return platform::stream_error(ec);
    co_return base::ok_status();
}

asio::awaitable<Result<JsonBox>> exchange_first_line(platform::PipeConnection& connection, std::string_view line,
                                                     std::chrono::nanoseconds limit, const FrameTexts& texts) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto first = co_await (write_then_read(connection, line, texts) || deadline.async_wait(use_tuple));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return platform::timed_out_error("no answer from the helper in time");
}

}  // namespace ct::agent
