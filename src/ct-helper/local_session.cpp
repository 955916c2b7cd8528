#include "ct-helper/local_session.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/secret.hpp"
#include "ct-base/utf.hpp"
#include "ct-helper/helper_audit.hpp"
#include "ct-helper/key_protection.hpp"
#include "ct-helper/session_handshake.hpp"
#include "ct-helper/session_requests.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-helper/task_set.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::String;

asio::awaitable<bool> SessionWriter::write_json_line(const Json& value) {
    String line = ct::base::json::write_compact(value);
    line.push_back('\n');
    co_await lock_.lock();
    platform::AsyncLockGuard held(lock_);
    auto [error, written] =
        co_await asio::async_write(*socket_, asio::buffer(line.data(), line.size()), asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

std::optional<std::uint64_t> request_id_of(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto it = value.find("id");
    if (it == value.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto signed_id = it->get<std::int64_t>();
    if (signed_id < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(signed_id);
}

namespace {

constexpr std::string_view kRemotePrefix = "remote.";

std::string_view op_of(const Json& value) {
    if (!value.is_object())
        return {};
    const auto it = value.find("op");
    if (it == value.end() || !it->is_string())
        return {};
    const auto& text = it->get_ref<const String&>();
    return {text.data(), text.size()};
}

bool peer_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool is_remote_op(std::string_view op) { return op == "relay" || op.starts_with(kRemotePrefix); }

Json parse_or_null(std::string_view line) {
    auto parsed = remote::parse_json_line(line);
    return parsed ? Json(std::move(**parsed)) : Json(nullptr);
}

// One session. Every task it starts runs on the session's own strand, so its cells (phase,
// client context, read state) are touched by one task at a time; the writer lock is the one
// wait that spans suspension points.
class LocalSession {
  public:
    LocalSession(LocalSocket socket, LocalSessionInputs inputs)
        : socket_(std::move(socket)), in_(std::move(inputs)), writer_(std::make_shared<SessionWriter>(socket_)) {
        context_.agent_trust = in_.agent_trust;
    }

    asio::awaitable<base::Status> run() {
        const auto deadline = std::chrono::steady_clock::now() + kHandshakeTime;
        (void)co_await read_loop(deadline);
        co_await end();
        if (error_)
            co_return base::Error::invalid(*error_);
        co_return base::ok_status();
    }

  private:
    // False when the session is over.
    asio::awaitable<bool> read_loop(std::chrono::steady_clock::time_point deadline) {
        std::array<std::uint8_t, kSessionReadChunk> chunk{};
        auto executor = co_await asio::this_coro::executor;
        while (true) {
            const auto* begin = buffer_.data();
            const auto* end = begin + buffer_.size();
            const auto* lf = std::find(begin, end, std::uint8_t{'\n'});
            if (lf != end) {
                const auto length = static_cast<std::size_t>(lf - begin);
                if (length > kSessionLineLimit)
                    co_return fail(i18n::pick_text("请求过大", "Request too large"));
                SecretBuffer line(begin, length);
                consume(length + 1);
                if (!base::is_valid_utf8(line.view()))
                    co_return fail(i18n::pick_text("协议错误：非法 UTF-8", "Protocol error: invalid UTF-8"));
                const std::string_view trimmed = base::trim_white_space(line.view());
                if (trimmed.empty())
                    continue;
                if (!co_await process_line(trimmed, line))
                    co_return false;
                continue;
            }
            if (buffer_.size() > kSessionLineLimit)
                co_return fail(i18n::pick_text("请求过大", "Request too large"));
            std::size_t got = 0;
            if (phase_ == SessionPhase::awaiting_first_message) {
                asio::steady_timer timer(executor, deadline);
                auto outcome = co_await (socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (outcome.index() == 1)
                    co_return fail(i18n::pick_text("等待握手超时", "Timed out waiting for handshake"));
                auto [error, n] = std::get<0>(outcome);
                if (error)
                    co_return false;
                got = n;
            } else {
                auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (error)
                    co_return false;
                got = n;
            }
            if (got == 0)
                co_return false;
            buffer_.append(std::span<const std::uint8_t>(chunk.data(), got));
            base::secure_wipe(chunk.data(), got);
        }
    }

    void consume(std::size_t n) {
        SecretBuffer rest(std::span<const std::uint8_t>(buffer_.data() + n, buffer_.size() - n));
        buffer_ = std::move(rest);
    }

    bool fail(std::string text) {
        if (!error_)
            error_ = std::move(text);
        return false;
    }

    asio::awaitable<bool> process_line(std::string_view line, const SecretBuffer& raw) {
        switch (phase_) {
            case SessionPhase::awaiting_first_message:
                co_return co_await first_message(line, raw);
            case SessionPhase::authenticating:
                co_return fail(i18n::pick_text("协议错误：认证完成前收到请求",
                                               "Protocol error: request received before authentication completed"));
            case SessionPhase::ready:
                co_return co_await request_line(line);
        }
        co_return false;
    }

    asio::awaitable<bool> first_message(std::string_view line, const SecretBuffer& raw) {
        const Json value = parse_or_null(line);
        const std::string_view op = op_of(value);
        if (is_remote_op(op)) {
            if (!in_.caller) {
                audit_ipc_rejected("untrusted_caller");
                const auto id = request_id_of(value);
                const Json id_value = id ? Json(*id) : Json(nullptr);
                co_await writer_->write_json_line(remote::remote_failure("forbidden", "forbidden", &id_value));
                co_return false;
            }
            // The remote session reads the first line again, and whatever followed it.
            SecretBuffer received = raw;
            received.push_back('\n');
            received.append(buffer_.span());
            buffer_.wipe();
            buffer_ = SecretBuffer();
            auto rejection = co_await remote::serve_remote_session(std::move(socket_), remote::remote_runtime_handle(),
                                                                   *in_.caller, std::move(received));
            if (rejection)
                audit_ipc_rejected(*rejection);
            co_return false;
        }
        if (auto probe = ipc::deserialize_protection_probe(line)) {
            const auto& status = std::get<ipc::ProtectionProbe::Status>(probe->variant);
            if (status.lang)
                i18n::set_language(*status.lang);
            co_await writer_->write_json_line(probe_reply(status));
            co_return false;
        }
        phase_ = SessionPhase::authenticating;
        const HandshakeInputs inputs{in_.vault, in_.key, context_, grants_, *writer_};
        auto outcome = co_await handshake_session(line, inputs);
        if (!outcome)
            co_return fail(outcome.error().message);
        if (*outcome == HandshakeOutcome::refused)
            co_return false;
        phase_ = SessionPhase::ready;
        co_return true;
    }

    Json probe_reply(const ipc::ProtectionProbe::Status& status) const {
        if (status.protocol != ipc::kProtocolVersion)
            return ipc::serialize_response(ipc::Response::failure(0, "Helper version mismatch; please reinstall"));
        auto report = key_protection_status(*in_.vault);
        if (!report)
            return ipc::serialize_response(ipc::Response::failure(0, report.error().message));
        Json result = Json::object();
        result["protocol"] = ipc::kProtocolVersion;
        result["vault_protection"] = std::move(*report);
        return ipc::serialize_response(ipc::Response::success(0, std::move(result)));
    }

    asio::awaitable<bool> request_line(std::string_view line) {
        auto request = ipc::deserialize_request(line);
        if (!request)
            co_return fail(i18n::pick_text("协议错误：非法 JSON", "Protocol error: invalid JSON"));
        // One request at a time: the next line is read once this one is answered.
        SessionRequestInputs inputs{*in_.vault, context_, grants_, *writer_};
        inputs.session_lock = &session_lock_;
        inputs.caller_kind = in_.caller ? std::optional<RemoteCaller>(in_.caller->kind) : std::nullopt;
        inputs.agents = in_.agents;
        inputs.owner_sid = in_.owner_sid_text;
        // While this request runs nothing else is read: a client that hung up has left.
        inputs.abandoned = [fd = socket_.native_handle()] { return peer_hung_up(fd); };
        const ipc::Request& taken = *request;
        (void)co_await answer_session_request(taken, inputs);
        co_return true;
    }

    asio::awaitable<void> end() {
        tasks_->cancel_all();
        while (!co_await tasks_->wait_empty(std::chrono::hours(1))) {
        }
        buffer_.wipe();
        if (phase_ != SessionPhase::ready)
            co_return;
        Json record = Json::object();
        record["op"] = "session-end";
        record["session"] = context_.session ? Json(*context_.session) : Json(nullptr);
        record["client"] = ipc::serialize_client_context(context_);
        (void)vault::append_audit_record(*in_.vault, std::move(record));
    }

    LocalSocket socket_;
    LocalSessionInputs in_;
    std::shared_ptr<SessionWriter> writer_;
    SessionPhase phase_ = SessionPhase::awaiting_first_message;
    ipc::ClientContext context_;
    core::SessionGrants grants_ = core::new_session_grants(std::nullopt);
    std::shared_ptr<TaskSet> tasks_ = TaskSet::create();
    platform::AsyncLock session_lock_;
    SecretBuffer buffer_;
    std::optional<std::string> error_;
};

}  // namespace

asio::awaitable<base::Status> run_local_session(LocalSocket socket, LocalSessionInputs inputs) {
    LocalSession session(std::move(socket), std::move(inputs));
    co_return co_await session.run();
}

}  // namespace ct::helper
