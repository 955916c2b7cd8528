/*
 * Makes one blocking call to the helper: a fresh connection, one JSON line out and one JSON line
 * back. remote_ipc_call runs timed_call on a runtime of its own, where the exchange races a timer.
 * Encoding and decoding are plain functions without input or output, each holding its own size
 * limit. Failures to connect, write or read become a CliError, while an error the helper itself
 * reports comes back as a ResponseErr inside a successful outcome.
 */
#include "ct-cli/remote/ipc.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/line_reader.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-i18n/language.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::json::Json;
using base::json::String;

namespace {

// Errors arrive as values in a tuple instead of exceptions, so each await below can be followed by
// a plain test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;

CliError call_timed_out() {
    return CliError{"timeout", i18n::pick_text("helper 响应超时", "The helper response timed out"), {}};
}

// `ok` must be the boolean true, so 1 or "true" does not count. `result` must be present but may
// hold any JSON value, null included.
std::optional<ResponseOk> read_ok(const Json& reply) {
    const auto ok = reply.find("ok");
    const auto result = reply.find("result");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>() || result == reply.end())
        return std::nullopt;
    return ResponseOk{*result};
}

// The counterpart for `ok` false: both `code` and `message` must be strings, otherwise the reply
// counts as malformed and not as a helper error.
std::optional<ResponseErr> read_err(const Json& reply) {
    const auto ok = reply.find("ok");
    const auto error = reply.find("error");
    if (ok == reply.end() || !ok->is_boolean() || ok->get<bool>() || error == reply.end() || !error->is_object())
        return std::nullopt;
    const auto code = error->find("code");
    const auto message = error->find("message");
    if (code == error->end() || !code->is_string() || message == error->end() || !message->is_string())
        return std::nullopt;
    return ResponseErr{base::json::to_std(code->get_ref<const String&>()),
                       base::json::to_std(message->get_ref<const String&>())};
}

// The exchange after the connect: the request written whole, then the reply up to its first
// line feed. The reader may hold more than 1 MiB without a line feed only once a further byte
// arrived, as a byte-wise read would see it.
asio::awaitable<RemoteOutcome<Response>> exchange(records::RemoteOp op, const Json& params,
                                                  const platform::PipeConnector& connect) {
    // Copied because open_connection is given the connector by move, while the caller's settings
    // are const.
    platform::PipeConnector opener = connect;
    auto connection = co_await platform::open_connection(std::move(opener));
    if (!connection.ok())
        co_return io_error_to_cli_error(connection.error());
    // Encoded after the connect: a request that is too large closes the connection unwritten.
    auto line = encode_remote_request(op, params);
    if (auto* error = std::get_if<CliError>(&line))
        co_return std::move(*error);
    // The buffer below only refers to these bytes, so `line` must stay alive until the write has
    // completed.
    const String& request = std::get<String>(line);
    if (const auto [ec, n] = co_await asio::async_write(*connection, asio::buffer(request.data(), request.size()),
                                                        use_tuple);
        ec)
        co_return io_error_to_cli_error(platform::stream_error(ec));

    async::LineReader reader(*connection, kMaxRemoteReplyBytes + 1, kReadChunk);
    base::SecretBuffer reply;
    const async::LineReader::Line got = co_await reader.read_line(reply);
    if (got == async::LineReader::Line::too_long)
        co_return invalid_response_error();
    // The stream ended or broke before a line feed came; a partial reply is dropped and never
    // decoded.
    if (got == async::LineReader::Line::end || got == async::LineReader::Line::failed) {
        const boost::system::error_code ec = reader.error();
        co_return io_error_to_cli_error(platform::stream_error(ec));
    }
    if (got != async::LineReader::Line::line)
        co_return call_timed_out();
    // One reply per connection: whatever follows the first line feed is ignored.
    connection->close();
    String whole(reinterpret_cast<const char*>(reply.data()), reply.size());
    // read_line leaves the line feed out, but decode_remote_reply refuses a line without one. A
    // blank reply thus arrives there as one byte, not as empty input.
    whole.push_back('\n');
    co_return decode_remote_reply(std::string_view(whole.data(), whole.size()));
}

// The exchange's outcome in a struct of its own: the race below would otherwise flatten the
// outcome's alternatives into its own variant.
struct Exchanged {
    RemoteOutcome<Response> outcome;
};

asio::awaitable<Exchanged> exchanged(records::RemoteOp op, const Json& params, const platform::PipeConnector& connect) {
    Exchanged out;
    out.outcome = co_await exchange(op, params, connect);
    co_return out;
}

// Takes params and settings by value so that the coroutine owns them; exchanged receives
// references, which stay valid because it is awaited within this frame.
asio::awaitable<RemoteOutcome<Response>> timed_call(records::RemoteOp op, Json params, RemoteIpcSettings settings) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, settings.limit);
    // The timer covers connect, write and read together. Whichever side finishes first cancels the
    // other; an exchange that ends with an error value counts as finished, so its error is
    // returned and not a timeout.
    auto first = co_await (exchanged(op, params, settings.connect) || deadline.async_wait(use_tuple));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first).outcome);
    co_return call_timed_out();
}

}  // namespace

RemoteOutcome<String> encode_remote_request(records::RemoteOp op, const Json& params) {
    // Written by hand so that `op` comes first; every object inside `params` keeps byte order.
    String out;
    out.reserve(128);
    out.append(R"({"op":)");
    // Written through the JSON writer so that the name comes out quoted and escaped.
    out.append(base::json::write_compact(Json(String(remote_op_name(op)))));
    out.append(R"(,"params":)");
    out.append(base::json::write_compact(params));
    out.push_back('}');
    // Measured before the line feed is added: a request of exactly the limit passes and goes out
    // one byte longer.
    if (out.size() > kMaxRemoteRequestBytes)
        return invalid_argument_error("IPC 请求过大", "The IPC request is too large");
    out.push_back('\n');
    return out;
}

// Expects the line feed still in place. Empty input means no reply came and gives
// "ipc_unavailable"; any other malformed input is an invalid response.
RemoteOutcome<Response> decode_remote_reply(std::string_view line) {
    if (line.empty())
        return error_for_code("ipc_unavailable");
    // The extra byte is the line feed, so the limit applies to the JSON alone.
    if (line.size() > kMaxRemoteReplyBytes + 1 || line.back() != '\n')
        return invalid_response_error();
    auto parsed = records::parse_json_strict(line);
    if (!parsed.ok() || !parsed->is_object())
        return invalid_response_error();
    // The two readers demand opposite values of `ok`, so at most one can accept a reply; one that
    // fits neither is refused below.
    if (auto ok = read_ok(*parsed))
        return Response(std::move(*ok));
    if (auto err = read_err(*parsed))
        return Response(std::move(*err));
    return invalid_response_error();
}

// EAGAIN and EWOULDBLOCK count as timeouts beside those platform::is_timed_out recognizes;
// everything else means the helper is unavailable.
CliError io_error_to_cli_error(const base::Error& error) {
    const bool timed_out = platform::is_timed_out(error) ||
                           (error.kind == base::ErrorKind::os_error &&
                            (error.os_errno == EAGAIN || error.os_errno == EWOULDBLOCK));
    return error_for_code(timed_out ? "timeout" : "ipc_unavailable");
}

// Blocks the calling thread until the exchange ends or settings.limit runs out.
RemoteOutcome<Response> remote_ipc_call(records::RemoteOp op, const Json& params, const RemoteIpcSettings& settings) {
    return async::detail::run_on_own_runtime(timed_call(op, params, settings));
}

}  // namespace ct::cli
