#include "ct-mcp/mcp/connection.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-mcp/mcp/revisions.hpp"

namespace ct::mcp::layer {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::SecretBuffer;
using ct::base::Status;

namespace {

constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kCancelled = "notifications/cancelled";

Json parse_error_message() { return error_message(nullptr, RpcError{kParseError, "Parse error", std::nullopt}); }

}  // namespace

Cancellation::Cancellation(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
}

void Cancellation::cancel() {
    if (!cancelled_.exchange(true))
        timer_.cancel();
}

asio::awaitable<void> Cancellation::wait() {
    while (!cancelled_.load())
        (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Status> Peer::notify(const std::string& method, const JsonBox& params) const {
    auto transport = transport_.lock();
    if (!transport || !transport->send(notification_message(method, *params)))
        co_return Error::other(std::string(kTransportClosed));
    co_return ct::base::ok_status();
}

Json answer_message(const RequestContext& request, Answer answer) {
    const bool newer = request.effective_revision && at_or_after_meta_revision(*request.effective_revision);
    switch (answer.kind) {
    case Answer::Kind::result:
        if (newer)
            add_result_members(*answer.value, request.method);
        return result_message(*request.id, std::move(*answer.value));
    case Answer::Kind::input_required:
        if (newer)
            return result_message(*request.id, std::move(*answer.value));
        return error_message(*request.id,
                             RpcError{kInvalidRequest,
                                      "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer",
                                      std::nullopt});
    case Answer::Kind::error:
        break;
    }
    // A resource-style "not found" of older revisions is an invalid-params error from
    // "2026-07-28" on.
    if (newer && answer.error.code == -32002)
        answer.error.code = kInvalidParams;
    return error_message(*request.id, answer.error);
}

Connection::Connection(std::shared_ptr<LineTransport> transport, std::shared_ptr<Handler> handler)
    : transport_(std::move(transport)),
      handler_(std::move(handler)),
      peer_(std::make_shared<Peer>(transport_)),
      info_(std::make_shared<ConnectionInfo>()),
      in_flight_(std::make_shared<std::map<std::string, std::shared_ptr<Cancellation>>>()) {}

RequestContext Connection::context_for(const Incoming& in) {
    RequestContext request;
    request.id = in.id;
    request.method = in.method;
    request.params = in.params;
    const Json* meta = request_meta(*in.params);
    if (meta != nullptr) {
        request.meta = JsonBox(*meta);
        const Json* token = ct::base::json::find_member(*meta, kProgressTokenKey);
        if (token != nullptr && (token->is_string() || token->is_number()))
            request.progress_token = JsonBox(*token);
    }
    request.effective_revision = named_revision(meta);
    if (!request.effective_revision)
        request.effective_revision = info_->agreed_revision;
    request.connection = info_;
    request.peer = peer_;
    return request;
}

asio::awaitable<Json> Connection::answer(const RequestContext& given) {
    RequestContext request = given;
    const Json* meta = request.meta ? &**request.meta : nullptr;
    const std::optional<std::string> named = named_revision(meta);
    const bool initialize = request.method == kInitialize;
    if (initialize) {
        const Json* version = ct::base::json::find_member(*request.params, "protocolVersion");
        if (version == nullptr || !version->is_string())
            co_return error_message(*request.id,
                                    RpcError{kInvalidParams, std::string(kInvalidInitializeParams), std::nullopt});
    } else {
        if (named && !is_known_revision(*named))
            co_return error_message(*request.id, unsupported_revision(*named));
        const bool checking = request.method == "server/discover" || (named && at_or_after_meta_revision(*named)) ||
                              request.connection->began_with_meta;
        if (checking) {
            if (auto failed = check_required_meta(meta))
                co_return error_message(*request.id, *failed);
        }
        request.legacy =
            !checking && (!request.effective_revision || !at_or_after_meta_revision(*request.effective_revision));
    }

    Answer answer;
    try {
        answer = co_await handler_->handle(request);
    } catch (const std::exception& e) {
        answer = Answer::failure(RpcError{kInternalError, e.what(), std::nullopt});
    }

    if (initialize && answer.kind == Answer::Kind::result && !info_->agreed_revision) {
        // The first initialize fixes the revision of the connection; later ones only record
        // the client again.
        auto info = std::make_shared<ConnectionInfo>(*info_);
        Json peer_info = *request.params;
        if (const Json* answered = ct::base::json::find_member(*answer.value, "protocolVersion");
            answered != nullptr && answered->is_string()) {
            peer_info["protocolVersion"] = *answered;
            info->agreed_revision = ct::base::json::to_std(answered->get_ref<const ct::base::json::String&>());
        }
        info->peer_info = JsonBox(std::move(peer_info));
        info_ = std::move(info);
    }
    co_return answer_message(request, std::move(answer));
}

asio::awaitable<bool> Connection::answer_before_start(const Incoming& in) {
    const RequestContext request = context_for(in);
    const std::optional<std::string> named = named_revision(request.meta ? &**request.meta : nullptr);
    const bool initialize = request.method == kInitialize;
    const bool starts = initialize || (named && is_known_revision(*named));
    if (!starts && !named && request.method != "ping") {
        transport_->send(
            error_message(*request.id, RpcError{kInvalidRequest, std::string(kNotInitialized), std::nullopt}));
        co_return false;
    }
    if (starts && !initialize) {
        auto info = std::make_shared<ConnectionInfo>(*info_);
        info->began_with_meta = true;
        info_ = std::move(info);
    }
    const RequestContext settled = starts && !initialize ? context_for(in) : request;
    const Json message = co_await answer(settled);
    transport_->send(message);
    co_return starts && (!initialize || info_->agreed_revision.has_value());
}

asio::awaitable<std::optional<Incoming>> Connection::next_message(SecretBuffer& line) {
    for (;;) {
        const LineTransport::Input input = co_await transport_->read(line);
        if (input == LineTransport::Input::end)
            co_return std::nullopt;
        if (input == LineTransport::Input::too_long) {
            transport_->send(parse_error_message());
            continue;
        }
        Incoming in = classify_line(line.view());
        if (in.kind == Incoming::Kind::refused) {
            transport_->send(error_message(*in.id, in.error));
            continue;
        }
        co_return in;
    }
}

asio::awaitable<Status> Connection::start() {
    SecretBuffer line;
    for (;;) {
        const std::optional<Incoming> in = co_await next_message(line);
        if (!in)
            co_return Error::other(std::string(kClosedBeforeInitialization));
        if (in->kind != Incoming::Kind::request)
            continue;
        const bool started = co_await answer_before_start(*in);
        if (started) {
            started_ = true;
            co_return ct::base::ok_status();
        }
    }
}

asio::awaitable<void> Connection::run_request(std::shared_ptr<Connection> self,
                                              std::shared_ptr<const RequestContext> request) {
    (void)self;
    Json message;
    try {
        message = co_await answer(*request);
    } catch (...) {
        finish_request(*request);
        throw;
    }
    transport_->send(message);
    finish_request(*request);
}

void Connection::finish_request(const RequestContext& request) {
    const std::string key = id_key(*request.id);
    if (auto found = in_flight_->find(key); found != in_flight_->end() && found->second == request.cancellation)
        in_flight_->erase(found);
    --running_;
    if (slot_freed_)
        slot_freed_->cancel();
}

asio::awaitable<void> Connection::until_input_may_be_read(bool request) {
    if (!slot_freed_) {
        slot_freed_.emplace(co_await asio::this_coro::executor);
        slot_freed_->expires_at(asio::steady_timer::time_point::max());
    }
    for (;;) {
        const bool busy = request && running_ >= kRequestsInFlight;
        if (!busy && transport_->queued_bytes() <= kQueuedBytesBound)
            break;
        holding_.store(true);
        if (busy)
            (void)co_await slot_freed_->async_wait(asio::as_tuple(asio::use_awaitable));
        else
            co_await transport_->until_queue_has_room();
        if (transport_->closed())
            break;
    }
    holding_.store(false);
}

void Connection::deliver_cancellation(const asio::any_io_executor& executor, const JsonBox& params) {
    if (const Json* id = ct::base::json::find_member(*params, "requestId");
        id != nullptr && (id->is_string() || id->is_number_integer())) {
        if (auto found = in_flight_->find(id_key(*id)); found != in_flight_->end())
            found->second->cancel();
    }
    asio::co_spawn(executor, handler_->cancelled(params), asio::detached);
}

asio::awaitable<Status> Connection::serve() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SecretBuffer line;
    for (;;) {
        // Answers the client leaves unread stop the reading of what it sends.
        co_await until_input_may_be_read(false);
        const std::optional<Incoming> in = co_await next_message(line);
        if (!in) {
            // The client has sent all it will, and may still read: the requests in flight are
            // answered and their answers written before the connection ends.
            while (running_ > 0 && !transport_->closed())
                (void)co_await slot_freed_->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await transport_->until_written();
            co_return ct::base::ok_status();
        }
        switch (in->kind) {
        case Incoming::Kind::notification:
            if (in->method == kCancelled)
                deliver_cancellation(executor, in->params);
            break;
        case Incoming::Kind::refused:
        case Incoming::Kind::response:
            break;
        case Incoming::Kind::request: {
            // Read on while requests run, so that a cancellation still reaches them; only a
            // request past the limit waits, and holds the lines behind it.
            co_await until_input_may_be_read(true);
            auto request = std::make_shared<RequestContext>(context_for(*in));
            request->cancellation = std::make_shared<Cancellation>(executor);
            (*in_flight_)[id_key(*request->id)] = request->cancellation;
            ++running_;
            asio::co_spawn(executor, run_request(shared_from_this(), std::move(request)), asio::detached);
            break;
        }
        }
    }
}

}  // namespace ct::mcp::layer
