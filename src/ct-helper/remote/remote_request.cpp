/*
 * Turns session lines into requests and runs each one against a watch on its connection. Parsing
 * goes from bytes to a JSON value, then splits its members into op, params and extra, from which
 * the id and the wish for notifications can be read. Running a request races two coroutines: the
 * entry, which yields an answer or a stored exception, and the watcher, which peeks for the end of
 * input. The first to return cancels the other, and the result becomes an answer, a rethrown
 * exception or a ClientGone.
 */
#include "ct-helper/remote/remote_request.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-records/pipe.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::json::Json;

namespace {

ct::base::Error not_a_request() { return ct::base::Error::with_code("invalid_remote_op", "invalid_remote_op"); }

enum class InputWatch { early_bytes, end, failed };

// Looks at the connection without taking anything from it. Early bytes end the watching but
// not this wait, so that only the request's answer (which cancels it) ends the race.
asio::awaitable<InputWatch> watch_input(FrameReader& reader) {
    // Bytes the reader already holds count as early bytes, so the socket is not looked at and the
    // end of input behind them is left to the next frame read.
    if (!reader.holds_bytes()) {
        LocalSocket& socket = reader.socket();
        for (;;) {
            auto [error] = co_await socket.async_wait(LocalSocket::wait_read, ct::async::use_tuple);
            if (error)
                co_return InputWatch::failed;
            std::uint8_t byte = 0;
            // MSG_PEEK leaves the byte queued for the next frame read. MSG_DONTWAIT keeps a false
            // report of readiness from blocking the thread: it gives EAGAIN, and the loop waits
            // again.
            const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                break;
            if (n == 0)
                co_return InputWatch::end;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                co_return InputWatch::failed;
        }
    }
    // An expiry at the clock's maximum is never reached in practice, so this wait ends by
    // cancellation.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await idle.async_wait(ct::async::use_tuple);
    co_return InputWatch::early_bytes;
}

// A struct, not a variant: the race would flatten a variant into its own result.
struct EntryOutcome {
    // Exactly one of the two is set when run_entry returns.
    std::optional<remote::RemoteAnswer> answer;
    std::exception_ptr thrown;
};

// The request's branch of the race never fails: the race waits for the first branch that
// succeeds, and a request that threw must still end it. Its exception goes on afterwards.
asio::awaitable<EntryOutcome> run_entry(RemoteRequest request, std::shared_ptr<remote::RemoteRuntime> runtime,
                                        remote::RemotePeer peer, remote::RemoteDispatcher dispatch) {
    EntryOutcome out;
    try {
        out.answer = co_await remote::enter_remote_request(std::move(request), std::move(runtime), peer,
                                                           std::move(dispatch));
    } catch (...) {
        out.thrown = std::current_exception();
    }
    co_return out;
}

}  // namespace

ct::base::Result<RemoteRequest> parse_remote_request(std::string_view line) {
    auto parsed = parse_json_line(line);
    if (!parsed)
        return ct::base::Error::with_code("invalid_json", "invalid_json");
    return read_remote_request(**parsed);
}

ct::base::Result<RemoteRequest> read_remote_request(const Json& value) {
    if (!value.is_object())
        return not_a_request();
    // The optionals tell a missing member from a null one: with a valid op, "params":null makes a
    // request whose params are null, while no params at all is refused.
    std::optional<ct::records::RemoteOp> op;
    std::optional<Json> params;
    Json extra = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "op") {
            auto read = ct::records::from_value<ct::records::RemoteOp>(it.value());
            if (!read)
                return not_a_request();
            op = *read;
        } else if (it.key() == "params") {
            params = it.value();
        } else {
            // Other members are kept rather than refused; request_id_of and wants_notifications
            // look for theirs among them.
            extra[it.key()] = it.value();
        }
    }
    if (!op || !params)
        return not_a_request();
    RemoteRequest request;
    request.op = *op;
    request.params = ct::base::json::JsonBox(std::move(*params));
    request.extra = ct::base::json::JsonBox(std::move(extra));
    return request;
}

// An id of 7 gives 7; -1, 7.0 and "7" give none, as does a missing id.
std::optional<std::uint64_t> request_id_of(const Json& object) {
    const Json* id = ct::base::json::find_member(object, "id");
    if (!id || !id->is_number_integer())
        return std::nullopt;
    if (id->is_number_unsigned())
        return id->get<std::uint64_t>();
    // A value built in code may hold a non-negative integer signed.
    const auto signed_id = id->get<std::int64_t>();
    if (signed_id < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(signed_id);
}

bool wants_notifications(const Json& extra) {
    const Json* wish = ct::base::json::find_member(extra, "notifications");
    return wish && wish->is_boolean() && wish->get<bool>();
}

asio::awaitable<RemoteOutcome> handle_remote_request(RemoteRequest request,
                                                     std::shared_ptr<remote::RemoteRuntime> runtime,
                                                     remote::RemotePeer peer, FrameReader& reader,
                                                     remote::RemoteDispatcher dispatch) {
    // The watcher reports the end of input and a read error as ordinary return values, so either
    // one wins the race and cancels the request; a thrown exception would not count as a success.
    auto raced = co_await (run_entry(std::move(request), std::move(runtime), peer, std::move(dispatch)) ||
                           watch_input(reader));
    if (raced.index() == 0) {
        EntryOutcome& outcome = std::get<0>(raced);
        if (outcome.thrown)
            std::rethrow_exception(outcome.thrown);
        // No exception was stored, so the answer is present.
        co_return std::move(*outcome.answer);
    }
    if (std::get<1>(raced) == InputWatch::failed)
        co_return ClientGone{"ipc_unavailable"};
    co_return ClientGone{};
}

}  // namespace ct::helper
