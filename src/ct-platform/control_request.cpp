#include "ct-platform/control_request.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-async/line_reader.hpp"
#include "ct-async/own_runtime.hpp"

namespace ct::platform {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;

namespace {

using ct::async::use_tuple;
constexpr std::size_t kControlReadChunk = 8192;

// Zeroes the payload buffer when the request fails, also when its task is dropped.
class WipeUnlessKept {
  public:
    explicit WipeUnlessKept(ControlPayload& payload) : payload_(payload) {}
    WipeUnlessKept(const WipeUnlessKept&) = delete;
    WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;
    ~WipeUnlessKept() {
        if (!kept_)
            payload_.wipe();
    }
    void keep() noexcept { kept_ = true; }

  private:
    ControlPayload& payload_;
    bool kept_ = false;
};

// The header line without its LF. The reader may read past it: the payload is taken from it
// too.
asio::awaitable<Result<ct::base::SecretBuffer>> read_header(async::LineReader& reader) {
    ct::base::SecretBuffer header;
    for (;;) {
        const async::LineReader::Next next = reader.next(header);
        if (next == async::LineReader::Next::line)
            break;
        if (next == async::LineReader::Next::too_long)
            co_return Error::invalid(std::string(kControlReplyTooLarge));
        const async::LineReader::Read read = co_await reader.read_more();
        if (read != async::LineReader::Read::data)
            co_return stream_error(reader.error());
    }
    co_return header;
}

}  // namespace

void ControlPayload::wipe() noexcept {
    ct::base::secure_wipe(buffer_.data(), buffer_.size());
    size_ = 0;
}

std::span<std::uint8_t> ControlPayload::receive(std::size_t size) noexcept {
    wipe();
    size_ = size <= kControlPayloadLimit ? size : kControlPayloadLimit;
    return {buffer_.data(), size_};
}

asio::awaitable<Result<PipeConnection>> open_connection(PipeConnector connect) {
    if (connect)
        co_return co_await connect();
    co_return co_await connect_helper_pipe();
}

String build_control_request_line(std::string_view command, const Json& request) {
    Json line = Json::object();
    line["command"] = text(command);
    line["op"] = "control";
    line["request"] = request;
    String out = ct::base::json::write_compact(line);
    out.push_back('\n');
    return out;
}

Result<std::size_t> parse_control_reply_header(const Json& header) {
    const auto ok = header.find("ok");
    if (ok == header.end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto error = header.find("error");
        if (error != header.end() && error->is_string())
            return Error::other(ct::base::json::to_std(error->get_ref<const String&>()));
        return Error::other(std::string(kEnclaveRequestFailed));
    }
    const auto len = header.find("len");
    const auto size = len == header.end() ? std::nullopt : ct::base::json::read_unsigned(*len, kControlPayloadLimit);
    if (!size || *size == 0)
        return Error::invalid(std::string(kInvalidPayloadLength));
    return static_cast<std::size_t>(*size);
}

asio::awaitable<Result<ControlReply>> control_request(std::string command, JsonBox request, ControlPayload& payload,
                                                      PipeConnector connect) {
    WipeUnlessKept wipe_on_failure(payload);
    payload.wipe();
    CT_CO_ASSIGN_OR_RETURN(PipeConnection connection, co_await open_connection(std::move(connect)));

    const String line = build_control_request_line(command, *request);
    if (const auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line.data(), line.size()), use_tuple);
        ec)
        co_return stream_error(ec);

    async::LineReader reader(connection, kControlHeaderLimit, kControlReadChunk);
    CT_CO_ASSIGN_OR_RETURN(const ct::base::SecretBuffer header_text, co_await read_header(reader));
    CT_CO_ASSIGN_OR_RETURN(ct::base::json::Document document, ct::base::json::parse(header_text.view()));
    Json header = document.release();
    if (!header.is_object() || !header.contains("len"))
        co_return ControlReply{JsonBox(std::move(header)), false};

    CT_CO_ASSIGN_OR_RETURN(const std::size_t size, parse_control_reply_header(header));
    const std::span<std::uint8_t> into = payload.receive(size);
    if (co_await reader.read_exact(into) != async::LineReader::Read::data)
        co_return stream_error(reader.error());
    wipe_on_failure.keep();
    co_return ControlReply{JsonBox(std::move(header)), true};
}

asio::awaitable<Result<ControlReply>> control_request_timed(std::string command, JsonBox request,
                                                            ControlPayload& payload, ControlOptions options) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.limit);
    auto first = co_await (control_request(std::move(command), std::move(request), payload, std::move(options.connect)) ||
                           deadline.async_wait(use_tuple));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    payload.wipe();
    co_return timed_out_error(std::string(kControlRequestTimedOut));
}

Result<ControlReply> run_control_request(std::string command, JsonBox request, ControlPayload& payload,
                                         ControlOptions options) {
    return async::detail::run_on_own_runtime(
        control_request_timed(std::move(command), std::move(request), payload, std::move(options)));
}

}  // namespace ct::platform
