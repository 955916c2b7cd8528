#include "ct-helper/remote/remote_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-remote/ops/approval_notify.hpp"

#include "ct-base/json_strict.hpp"
#include "ct-helper/remote/pending_frame_read.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_request.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/state/remote_answer.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

namespace {

// How one line ended: the session goes on, or stops with the code it stopped on.
struct LineEnd {
    bool go_on = false;
    std::optional<std::string> code;
};

LineEnd keep_serving() { return LineEnd{true, std::nullopt}; }
LineEnd stop_serving(std::optional<std::string> code = std::nullopt) { return LineEnd{false, std::move(code)}; }

bool is_relay_handshake(const Json& value) {
    return ct::base::json::text_member(value, "op") == std::optional<std::string_view>("relay");
}

// The protocol number as an integer, never 4.0 or "4".
bool speaks_our_protocol(const Json& value) {
    const Json* protocol = ct::base::json::find_member(value, "protocol");
    if (!protocol || !protocol->is_number_integer())
        return false;
    if (protocol->is_number_unsigned())
        return protocol->get<std::uint64_t>() == kRemoteSessionProtocol;
    return protocol->get<std::int64_t>() == static_cast<std::int64_t>(kRemoteSessionProtocol);
}

Json handshake_reply(bool accepted) {
    Json reply = Json::object();
    if (!accepted)
        reply["error"] = "forbidden";
    reply["protocol"] = kRemoteSessionProtocol;
    reply["ready"] = accepted;
    return reply;
}

// The line's own `id` whatever its type; null when it has none.
Json copied_id(const Json& value) {
    const Json* id = ct::base::json::find_member(value, "id");
    return id ? *id : Json(nullptr);
}

}  // namespace

Json remote_failure(std::string_view code, std::string_view message, const Json* id) {
    Json out = ct::records::to_value(ct::records::RemoteReply::failure(code, message));
    if (id)
        out["id"] = *id;
    return out;
}

RemoteSession::RemoteSession(LocalSocket socket, std::shared_ptr<remote::RemoteRuntime> runtime,
                             remote::RemotePeer peer, ct::base::SecretBuffer received,
                             remote::RemoteDispatcher dispatch)
    : socket_(std::move(socket)),
      runtime_(std::move(runtime)),
      peer_(peer),
      received_(std::move(received)),
      dispatch_(std::move(dispatch)) {}

asio::awaitable<std::shared_ptr<remote::RemoteRuntime>> RemoteSession::runtime_for_request() {
    if (runtime_) {
        // Taken briefly on the lane: it fails once the runtime is poisoned or replaced.
        const auto usable = co_await remote::with_remote_state(*runtime_, [](remote::StateGuard&) {
            return ct::base::Status{};
        });
        if (usable)
            co_return runtime_;
    }
    co_return remote::remote_runtime_handle();
}

asio::awaitable<std::optional<std::string>> RemoteSession::serve() {
    std::optional<std::string> ended = co_await serve_lines();
    // Both sides of the connection go with the session.
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return ended;
}

asio::awaitable<std::optional<std::string>> RemoteSession::serve_lines() {
    FrameReader reader(socket_, std::move(received_));
    // Records a refusal of the session's own, then answers it unless the record failed; the
    // session stops either way.
    const auto refuse = [this](std::string code, Json reply) -> asio::awaitable<LineEnd> {
        if (!co_await remote::audit_ipc_rejection(runtime_, code))
            co_return stop_serving(std::move(code));
        (void)co_await write_json_line(socket_, reply);
        co_return stop_serving(std::move(code));
    };
    // One line, its buffer wiped when it goes whatever the outcome.
    const auto serve_line = [&](const ct::base::SecretBuffer& line) -> asio::awaitable<LineEnd> {
        const auto parsed = parse_json_line(line.view());
        if (!parsed)
            co_return co_await refuse("invalid_json", remote_failure("invalid_json", "invalid_json"));
        const Json& value = **parsed;
        if (is_relay_handshake(value)) {
            if (peer_.kind != remote::RemoteCaller::relay || !speaks_our_protocol(value))
                co_return co_await refuse("forbidden", handshake_reply(false));
            if (!co_await write_json_line(socket_, handshake_reply(true)))
                co_return stop_serving();
            co_return keep_serving();
        }
        auto request = read_remote_request(value);
        if (!request) {
            const Json id = copied_id(value);
            co_return co_await refuse("invalid_remote_op", remote_failure("invalid_remote_op", "invalid_remote_op", &id));
        }
        if (peer_.kind == remote::RemoteCaller::mcp && wants_notifications(*request->extra))
            subscribed_ = true;
        const std::optional<std::uint64_t> id = request_id_of(*request->extra);
        const auto runtime = co_await runtime_for_request();
        auto outcome = co_await handle_remote_request(std::move(*request), runtime, peer_, reader, dispatch_);
        if (const auto* gone = std::get_if<ClientGone>(&outcome)) {
            if (gone->reason)
                (void)co_await remote::audit_ipc_rejection(runtime, *gone->reason);
            co_return stop_serving(gone->reason);
        }
        auto reply = remote::finish_remote_reply(std::get<remote::RemoteAnswer>(std::move(outcome)));
        if (!reply)
            co_return stop_serving("invalid_json");
        if (id)
            (*reply)["id"] = *id;
        if (!co_await write_json_line(socket_, *reply))
            co_return stop_serving();
        co_return keep_serving();
    };
    PendingFrameRead pending(co_await asio::this_coro::executor);
    remote::NotifiedApprovals notified;
    // The next line, or, while the client is subscribed, a notification written in the wait:
    // none of the two takes precedence. Empty when the session is to stop with `stopped`.
    std::optional<std::string> stopped;
    const auto next_line = [&]() -> asio::awaitable<std::shared_ptr<PendingFrameRead::Outcome>> {
        for (;;) {
            // Taken here, never in the race: the race drops what its losing branch ended with.
            if (auto read = pending.take())
                co_return read;
            const auto source = runtime_ ? runtime_ : remote::remote_runtime_handle();
            if (!subscribed_ || !source) {
                if (!pending.busy())
                    co_return std::make_shared<PendingFrameRead::Outcome>(co_await reader.read_frame());
                co_await pending.wait(reader);
                continue;
            }
            // Kept outside the race for the same reason: a look that found a notification has
            // counted it told, so it is written even when the line came first.
            std::optional<ct::base::Result<Json>> note;
            const auto watch = [&]() -> asio::awaitable<void> {
                auto found = co_await remote::next_approval_notification(source, peer_, notified);
                note.emplace(std::move(found));
            };
            using namespace asio::experimental::awaitable_operators;
            const auto first = co_await (pending.wait(reader) || watch());
            // A look cut short by the line ends "cancelled"; a failure that was real is met
            // again by the next look, once the line is served.
            if (!note || (first.index() == 0 && !*note))
                continue;
            if (!*note) {
                stopped = note->error().code.value_or("state_unavailable");
                co_return nullptr;
            }
            if (!co_await write_json_line(socket_, **note))
                co_return nullptr;
        }
    };
    const auto finish = [&](std::optional<std::string> code) -> asio::awaitable<std::optional<std::string>> {
        co_await pending.stop();
        co_return code;
    };
    for (;;) {
        auto next = co_await next_line();
        if (!next)
            co_return co_await finish(stopped);
        auto frame = std::move(*next);
        if (!frame) {
            std::string code = frame.error().code.value_or("ipc_unavailable");
            (void)co_await remote::audit_ipc_rejection(runtime_, code);
            co_return co_await finish(code);
        }
        if (!*frame)
            co_return co_await finish(std::nullopt);
        const ct::base::SecretBuffer line = std::move(**frame);
        const LineEnd end = co_await serve_line(line);
        if (!end.go_on)
            co_return co_await finish(end.code);
    }
}

asio::awaitable<std::optional<std::string>> serve_remote_session(LocalSocket socket,
                                                                 std::shared_ptr<remote::RemoteRuntime> runtime,
                                                                 remote::RemotePeer peer,
                                                                 ct::base::SecretBuffer received) {
    RemoteSession session(std::move(socket), std::move(runtime), peer, std::move(received));
    // On a strand of its own, as a local session is: the session races a request against the
    // connection's end and a read against the next notification, and a race's cancellation is
    // only safe while its branches never run at the same time.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, session.serve(), asio::use_awaitable);
}

}  // namespace ct::helper
