#include "ct-platform/worker_channel.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/random.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
namespace json = ct::base::json;

bool is_worker_channel_name(std::string_view name) {
    return name.starts_with(kWorkerChannelPrefix) &&
           name.size() == kWorkerChannelPrefix.size() + kWorkerChannelDigits &&
           ct::base::from_hex(name.substr(kWorkerChannelPrefix.size())).has_value();
}

namespace {

Error io_error(const boost::system::error_code& error) { return Error::os(error.value(), error.message()); }

asio::awaitable<boost::system::error_code> write_all(WorkerPipe& pipe, const json::String& line) {
    auto [error, written] =
        co_await asio::async_write(pipe, asio::buffer(line.data(), line.size()), asio::as_tuple(asio::use_awaitable));
    co_return error;
}

}  // namespace

asio::awaitable<Result<std::string>> read_worker_hello_line(WorkerPipe& pipe) {
    // The bytes waiting are looked at without taking them, and only those up to and
    // including the line feed are taken: the same as reading one byte at a time, without a
    // wake-up per byte.
    std::string line;
    std::array<char, 8192> peeked{};
    for (;;) {
        const std::size_t want = std::min(peeked.size(), kWorkerLineMax + 1 - line.size());
        auto [error, got] = co_await pipe.async_receive(asio::buffer(peeked.data(), want), WorkerPipe::message_peek,
                                                        asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof || (!error && got == 0))
            co_return Error::invalid("unexpected end of stream");
        if (error)
            co_return io_error(error);
        const char* end = peeked.data() + got;
        const char* feed = std::find(static_cast<const char*>(peeked.data()), end, '\n');
        const std::size_t take = feed == end ? got : static_cast<std::size_t>(feed - peeked.data()) + 1;
        boost::system::error_code read_error;
        const std::size_t taken = asio::read(pipe, asio::buffer(peeked.data(), take), read_error);
        if (read_error)
            co_return io_error(read_error);
        if (feed != end && taken == take) {
            line.append(peeked.data(), take - 1);
            if (line.size() > kWorkerLineMax)
                co_return Error::invalid(std::string(kWorkerHelloTooLarge));
            co_return line;
        }
        line.append(peeked.data(), taken);
        if (line.size() > kWorkerLineMax)
            co_return Error::invalid(std::string(kWorkerHelloTooLarge));
    }
}

asio::awaitable<Status> send_worker_hello(WorkerPipe& pipe, const json::Json& value) {
    json::String line = json::write_compact(value);
    if (line.size() > kWorkerLineMax)
        co_return Error::invalid(std::string(kWorkerHelloTooLarge));
    line.push_back('\n');
    asio::steady_timer timer(co_await asio::this_coro::executor, kWorkerLineWriteLimit);
    auto outcome = co_await (write_all(pipe, line) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
        co_return Error::other(std::string(kWorkerHelloWriteTimedOut));
    if (const auto error = std::get<0>(outcome))
        co_return io_error(error);
    co_return Status{};
}

Result<Context> read_context(const json::Document& doc, const json::Json& value) {
    if (!value.is_object())
        return Error::invalid("invalid type: expected struct Context");
    CT_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(&doc, value, "struct Context",
                                                         {"cwd", "ttl_minutes", "grant_mode", "lang"}));
    CT_TRY(r.refuse_unknown());
    Context context;
    CT_ASSIGN_OR_RETURN(context.cwd, r.str("cwd"));
    CT_ASSIGN_OR_RETURN(context.ttl_minutes, r.u64("ttl_minutes"));
    // Absent and null both mean no mode; anything else must be text.
    if (const json::Json* mode = r.get("grant_mode"); mode && !mode->is_null()) {
        if (!mode->is_string())
            return r.invalid_type("grant_mode", "a string or null");
        context.grant_mode = json::to_std(mode->get_ref<const json::String&>());
    }
    CT_ASSIGN_OR_RETURN(context.lang, r.str("lang"));
    return context;
}

json::Json context_json(const Context& context) {
    json::Json out = json::Json::object();
    out["cwd"] = context.cwd;
    out["ttl_minutes"] = context.ttl_minutes;
    out["grant_mode"] = context.grant_mode ? json::Json(*context.grant_mode) : json::Json(nullptr);
    out["lang"] = context.lang;
    return out;
}

bool validate_launch_context(const Context& context) {
    static constexpr std::array<std::string_view, 5> kModes{"all", "per_use", "per_credential", "per_session",
                                                            "remember"};
    if (context.cwd.empty() || context.cwd.size() > kContextCwdMax || context.cwd.find('\0') != std::string::npos)
        return false;
    if (context.ttl_minutes > kContextTtlMaxMinutes)
        return false;
    if (context.lang != "en" && context.lang != "zh")
        return false;
    if (context.grant_mode && std::find(kModes.begin(), kModes.end(), *context.grant_mode) == kModes.end())
        return false;
    return true;
}

}  // namespace ct::platform
