#include "ct-helper/local_session.hpp"

#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/utf.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/helper_audit.hpp"
#include "ct-core/dispatch.hpp"
#include "ct-helper/key_protection.hpp"
#include "ct-helper/owner_link.hpp"
#include "ct-helper/session_gateway.hpp"
#include "ct-helper/session_handshake.hpp"
#include "ct-helper/session_registration.hpp"
#include "ct-helper/session_requests.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_request.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-async/task_set.hpp"
#include "ct-helper/remote/notification_push.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/records.hpp"
#include "ct-async/line_reader.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::String;
using ct::async::LineReader;

namespace {

constexpr std::string_view kRemotePrefix = "remote.";

std::string_view op_of(const Json& value) { return ct::base::json::text_member(value, "op").value_or(""); }

bool peer_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool is_remote_op(std::string_view op) { return op == "relay" || op.starts_with(kRemotePrefix); }

// A line read once by the strict reader; its root is null when it is not JSON.
struct ParsedLine {
    explicit ParsedLine(std::string_view line) : document(ct::base::json::parse(line)) {}
    const Json& value() const {
        static const Json null_value;
        return document ? document->root() : null_value;
    }
    ct::base::Result<ct::base::json::Document> document;
};

// What the session shares with the tasks it starts. The tasks hold it too, so none of it
// goes away under a task, whatever order frames are dropped in when the runtime stops.
struct SessionShared {
    SessionShared(LocalSocket connection, LocalSessionInputs inputs)
        : socket(std::move(connection)), in(std::move(inputs)), writer(std::make_shared<SessionWriter>(socket)) {
        client->context.agent_trust = in.agent_trust;
        // The grants live in this block, so the hook never outlives the gateway slot it reads.
        grants.revoke_gateway = [this] {
            if (gateway)
                proxy::revoke_gateway_tokens(*gateway);
        };
        grants.gateway = [this] { return gateway; };
    }
    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    LocalSocket socket;
    LocalSessionInputs in;
    // Borrows the socket. What may outlive the session (the gateway and its notices) reaches
    // it only through the notice gate, which the session closes before the socket goes.
    std::shared_ptr<SessionWriter> writer;
    // Shared with the gateway's audit hooks, which may run off the session's strand: the
    // context is written only under its lock.
    std::shared_ptr<ClientContextCell> client = std::make_shared<ClientContextCell>();
    // The session state, under the session mutex: the grants and the session's gateway.
    core::SessionGrants grants = core::new_session_grants(std::nullopt);
    std::shared_ptr<proxy::Gateway> gateway;
    std::size_t free_permits = kSessionRequestPermits;
    // The session mutex: a dispatcher-road request holds it from its first step to its audit
    // record, so grants and settings change under one request at a time. It is the session's
    // operation permit too, which the engine borrows for an approved run or the owner's
    // confirmation, possibly after the session has gone.
    std::shared_ptr<async::AsyncLock> session_lock = std::make_shared<async::AsyncLock>();
    AnsweredUses answered_uses;
};

// One of the session's request permits, given back when the task holding it ends.
class RequestPermit {
  public:
    static std::optional<RequestPermit> try_take(const std::shared_ptr<SessionShared>& session) {
        if (session->free_permits == 0)
            return std::nullopt;
        --session->free_permits;
        return RequestPermit(session);
    }
    RequestPermit(RequestPermit&& other) noexcept : session_(std::move(other.session_)) {}
    RequestPermit(const RequestPermit&) = delete;
    RequestPermit& operator=(const RequestPermit&) = delete;
    RequestPermit& operator=(RequestPermit&&) = delete;
    ~RequestPermit() {
        if (session_)
            ++session_->free_permits;
    }

  private:
    explicit RequestPermit(std::shared_ptr<SessionShared> session) : session_(std::move(session)) {}
    std::shared_ptr<SessionShared> session_;
};

// The session's tasks. Each holds what it uses by value; the permit goes with the frame.

asio::awaitable<void> handle_session_request(std::shared_ptr<SessionShared> session,
                                             [[maybe_unused]] RequestPermit permit, ipc::Request request) {
    SessionShared& s = *session;
    if (s.in.answer) {
        co_await s.in.answer(request, *s.writer);
        co_return;
    }
    // What this request reports about its client is the context as it stood when it began.
    ipc::ClientContext context;
    {
        co_await s.client->lock.lock();
        async::AsyncLockGuard held(s.client->lock);
        context = s.client->context;
    }
    SessionRequestInputs inputs{*s.in.vault, context, s.grants, *s.writer};
    inputs.session_lock = s.session_lock.get();
    inputs.caller = s.in.caller;
    inputs.gateway = &s.gateway;
    inputs.agents = s.in.agents;
    inputs.owner_sid = s.in.owner_sid_text;
    inputs.protocols = s.in.protocols.get();
    inputs.answered_uses = &s.answered_uses;
    // The session cancels its tasks when it ends; a client that hung up counts the same even
    // before the session has read the end of its stream.
    inputs.abandoned = [fd = s.socket.native_handle()] { return peer_hung_up(fd); };
    (void)co_await answer_session_request(request, inputs);
}

asio::awaitable<void> run_remote_request(std::shared_ptr<SessionShared> session, [[maybe_unused]] RequestPermit permit,
                                         ct::base::Result<RemoteRequest> parsed, std::optional<std::uint64_t> id) {
    std::optional<RemoteRequest> request;
    if (parsed)
        request = std::move(*parsed);
    const Json reply = co_await remote::run_local_remote_request(std::move(request), id, session->in.caller);
    (void)co_await session->writer->write_json_line(reply);
}

// An approved operation runs through the same dispatcher as the session's own requests, with
// no session grants: the approval stands in for them. An approved gatewayOpen opens the
// session's own gateway, read from its slot while the run holds the session's permit (the slot
// changes only while the session registers, before any operation can be approved for it).
asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> dispatch_approved(
    std::shared_ptr<platform::AgentRegistry> agents, std::string owner_sid,
    std::shared_ptr<const protocols::ProtocolEnv> protocols, std::weak_ptr<SessionShared> session,
    ipc::ClientContext client, const vault::Vault& bound, std::size_t op, ct::base::json::JsonBox params) {
    OwnerLink owner(agents, std::move(owner_sid));
    const auto protection = [agents](const vault::Vault& vault) { return key_protection_status(vault, agents.get()); };
    core::SessionGrants gateway_only = core::new_session_grants(std::nullopt);
    gateway_only.gateway = [session] {
        const auto held = session.lock();
        return held ? held->gateway : nullptr;
    };
    const bool opens_gateway = op == static_cast<std::size_t>(core::DispatchOp::gatewayOpen);
    core::DispatchContext context{opens_gateway ? &gateway_only : nullptr, bound, client, owner, {}, protection};
    context.blocking = async::installed_lane_step();
    context.protocols = protocols.get();
    co_return co_await core::dispatch_request(context, static_cast<core::DispatchOp>(op), std::move(params));
}

SessionDispatch approved_operation_dispatch(std::shared_ptr<platform::AgentRegistry> agents, std::string owner_sid,
                                            std::shared_ptr<const protocols::ProtocolEnv> protocols,
                                            std::weak_ptr<SessionShared> session) {
    return [agents = std::move(agents), owner_sid = std::move(owner_sid), protocols = std::move(protocols),
            session = std::move(session)](const ipc::ClientContext& client, const vault::Vault& bound, std::size_t op,
                                          ct::base::json::JsonBox params) {
        return dispatch_approved(agents, owner_sid, protocols, session, client, bound, op, std::move(params));
    };
}

// A busy reply that waits for the writer.
asio::awaitable<void> write_busy_reply(std::shared_ptr<SessionShared> session, Json reply) {
    (void)co_await session->writer->write_json_line(reply);
}

// The rest of a busy reply the socket did not take at once.
asio::awaitable<void> finish_busy_reply(asio::awaitable<bool> rest) { (void)co_await std::move(rest); }

// One session. It and every task it starts run on the session's strand, so its cells
// (phase, grants, gateway slot, permits, task set, read state) are touched by one task at a
// time; the locks that span suspension points are the writer's, the session mutex and the
// client context's (also read by the gateway's audit hooks, off the strand).
class LocalSession {
  public:
    LocalSession(LocalSocket socket, LocalSessionInputs inputs)
        : s_(std::make_shared<SessionShared>(std::move(socket), std::move(inputs))) {}

    asio::awaitable<base::Status> run() {
        const auto deadline = std::chrono::steady_clock::now() + s_->in.handshake_time;
        const asio::any_io_executor strand = co_await asio::this_coro::executor;
        tasks_ = async::StrandTasks::create(strand);
        strand_ = strand;
        notices_ = std::make_shared<GatewayNoticeGate>(s_->writer, strand);
        install_gateway(proxy::new_gateway(s_->in.vault, gateway_audit_with_session(s_->client, s_->in.vault),
                                           s_->in.peer_sid, gateway_settings(s_->in.protocols)));
        (void)co_await read_loop(deadline);
        co_await end();
        if (error_)
            co_return base::Error::invalid(*error_);
        co_return base::ok_status();
    }

  private:
    // Stores the session's gateway in the session state. Every holder of the session mutex
    // runs on this strand and reads the slot only between suspension points.
    void install_gateway(std::shared_ptr<proxy::Gateway> gateway) {
        s_->gateway = std::move(gateway);
        if (s_->in.gateway_installed)
            s_->in.gateway_installed(s_->gateway, approval_pending_notifier(notices_));
    }

    // False when the session is over.
    asio::awaitable<bool> read_loop(std::chrono::steady_clock::time_point deadline) {
        auto executor = co_await asio::this_coro::executor;
        reader_.emplace(s_->socket, kSessionLineLimit, kSessionReadChunk);
        SecretBuffer line;
        while (true) {
            // The handshake's deadline holds between buffered lines too, so that no stream of
            // blank lines stretches it.
            if (phase_ == SessionPhase::awaiting_first_message && std::chrono::steady_clock::now() >= deadline)
                co_return fail(handshake_timeout_text());
            const LineReader::Next next = reader_->next(line);
            if (next == LineReader::Next::too_long)
                co_return fail(i18n::pick_text("请求过大", "Request too large"));
            if (next == LineReader::Next::line) {
                if (!base::is_valid_utf8(line.view()))
                    co_return fail(i18n::pick_text("协议错误：非法 UTF-8", "Protocol error: invalid UTF-8"));
                const std::string_view trimmed = base::trim_white_space(line.view());
                if (trimmed.empty())
                    continue;
                if (!co_await process_line(trimmed, line))
                    co_return false;
                if (phase_ == SessionPhase::ready)
                    co_await let_busy_replies_finish(executor);
                continue;
            }
            std::optional<std::chrono::steady_clock::time_point> until;
            if (phase_ == SessionPhase::awaiting_first_message)
                until = deadline;
            const LineReader::Read read = co_await reader_->read_more(until);
            if (read == LineReader::Read::timed_out)
                co_return fail(handshake_timeout_text());
            if (read != LineReader::Read::data)
                co_return false;
        }
    }

    static std::string handshake_timeout_text() {
        return i18n::pick_text("等待握手超时", "Timed out waiting for handshake");
    }

    // Busy replies are written as soon as they can be: before the next line of a pipelined
    // burst is taken, the replies already started get a few turns of the strand to finish, so
    // only replies that cannot be written pile up towards the task limit.
    asio::awaitable<void> let_busy_replies_finish(const asio::any_io_executor& executor) {
        constexpr int kTurns = 16;
        for (int turn = 0; turn < kTurns; ++turn) {
            const std::size_t running = kSessionRequestPermits - s_->free_permits;
            if (tasks_->size() <= running)
                break;
            co_await asio::post(executor, asio::use_awaitable);
        }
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
                co_return request_line(line);
        }
        co_return false;
    }

    asio::awaitable<bool> first_message(std::string_view line, const SecretBuffer& raw) {
        const ParsedLine parsed(line);
        const Json& value = parsed.value();
        const std::string_view op = op_of(value);
        if (is_remote_op(op)) {
            if (!s_->in.caller) {
                const asio::any_io_executor executor = co_await asio::this_coro::executor;
                audit_ipc_rejected(executor, "untrusted_caller", s_->in.vault->dir);
                const auto id = request_id_of(value);
                const Json id_value = id ? Json(*id) : Json(nullptr);
                const Json reply = remote_failure("forbidden", "forbidden", &id_value);
                co_await s_->writer->write_json_line(reply);
                co_return false;
            }
            // The remote session reads the first line again, and whatever followed it.
            SecretBuffer received = raw;
            received.push_back('\n');
            SecretBuffer rest = reader_->take_rest();
            received.append(rest.span());
            auto runtime = remote::remote_runtime_handle();
            // The session records its own refusals; how it ended is of no further use here.
            auto remote_session =
                serve_remote_session(std::move(s_->socket), std::move(runtime), *s_->in.caller, std::move(received));
            (void)co_await std::move(remote_session);
            co_return false;
        }
        if (auto probe = parsed.document ? ipc::deserialize_protection_probe(*parsed.document)
                                         : ct::base::Result<ipc::ProtectionProbe>(parsed.document.error())) {
            const auto& status = std::get<ipc::ProtectionProbe::Status>(probe->variant);
            if (status.lang)
                i18n::set_language(*status.lang);
            // The report reads the vault's files and asks the TPM for its keys: lane work. The
            // job owns what it reads, since a lane job may outlive this session.
            auto reply = std::make_shared<Json>();
            const std::function<void()> job = [reply, protocol = status.protocol, vault = s_->in.vault,
                                               agents = s_->in.agents] {
                *reply = protection_probe_reply(protocol, *vault, agents.get());
            };
            if (!co_await async::blocking_lane_or_fallback().run_detached(job, async::LaneWork::read))
                co_return false;
            co_await s_->writer->write_json_line(*reply);
            co_return false;
        }
        phase_ = SessionPhase::authenticating;
        auto outcome = co_await handshake(parsed.document);
        if (!outcome)
            co_return fail(outcome.error().message);
        if (*outcome == HandshakeOutcome::refused)
            co_return false;
        if (!co_await register_with_remote_approval())
            co_return false;
        phase_ = SessionPhase::ready;
        start_approval_notifications();
        co_return true;
    }

    // An MCP client's session is told of its resolved approvals while remote approval runs.
    void start_approval_notifications() {
        if (!s_->in.caller || s_->in.caller->kind != remote::RemoteCaller::mcp)
            return;
        auto runtime = remote::remote_runtime_handle();
        if (!runtime)
            return;
        // A task set of its own, so that the count of the request tasks stays theirs alone.
        notifications_ = async::StrandTasks::create(strand_);
        notifications_->spawn(push_approval_notifications(std::move(runtime), *s_->in.caller, s_->writer));
    }

    // While remote approval runs, an installed program's session registers its calling agent
    // with the engine and takes a gateway whose requests go the approval road. A refusal ends
    // the session with the engine's text; the client has its ready reply and sees the close.
    asio::awaitable<bool> register_with_remote_approval() {
        if (!s_->in.caller)
            co_return true;
        // The engine keeps the registration after the session ends, so it gets only a weak
        // reference to the session state: a strong one would keep the connection open.
        auto state = std::make_shared<std::weak_ptr<SessionShared>>(s_);
        RegistrationInputs inputs{s_->client,  s_->in.vault,     std::move(state), *s_->in.caller,
                                  s_->gateway, s_->in.peer_sid, approval_pending_notifier(notices_)};
        inputs.permit = s_->session_lock;
        inputs.dispatch = approved_operation_dispatch(s_->in.agents, s_->in.owner_sid_text, s_->in.protocols, s_);
        inputs.owner = std::make_shared<OwnerLink>(s_->in.agents, s_->in.owner_sid_text);
        auto registered = co_await register_remote_session(std::move(inputs));
        if (!registered)
            co_return fail(registered.error().message);
        if (*registered)
            install_gateway(std::move((*registered)->gateway));
        co_return true;
    }

    // The handshake fills the client context and the session's grant mode: it holds the
    // context cell and then the session mutex throughout, so the gateway's audit hooks never
    // see a context half written.
    asio::awaitable<base::Result<HandshakeOutcome>> handshake(const base::Result<base::json::Document>& first_line) {
        ClientContextCell& client = *s_->client;
        co_await client.lock.lock();
        async::AsyncLockGuard client_held(client.lock);
        co_await s_->session_lock->lock();
        async::AsyncLockGuard state_held(*s_->session_lock);
        const HandshakeInputs inputs{s_->in.vault, s_->in.key, client.context, s_->grants, *s_->writer};
        co_return co_await handshake_session(first_line, inputs);
    }

    // A line of the ready phase: started as a task when a permit is free, else answered busy
    // at once; a busy reply that cannot be written yet counts as pending.
    bool request_line(std::string_view line) {
        ParsedLine parsed(line);
        if (op_of(parsed.value()).starts_with(kRemotePrefix))
            return remote_line(line, parsed.value());
        auto request = parsed.document ? ipc::deserialize_request(std::move(*parsed.document))
                                       : base::Result<ipc::Request>(parsed.document.error());
        if (!request)
            return fail(i18n::pick_text("协议错误：非法 JSON", "Protocol error: invalid JSON"));
        if (auto permit = RequestPermit::try_take(s_)) {
            auto task = handle_session_request(s_, std::move(*permit), std::move(*request));
            tasks_->spawn(std::move(task));
            return true;
        }
        return reply_busy(ipc::serialize_response(ipc::Response::failure(
            request->id, i18n::pick_text("请求繁忙，请稍后重试", "Session busy; retry later"))));
    }

    // The line is read again by the strict request reader: the session's own reading keeps
    // the later of two repeated members, which a peer might read the other way.
    bool remote_line(std::string_view line, const Json& value) {
        const std::optional<std::uint64_t> id = request_id_of(value);
        if (auto permit = RequestPermit::try_take(s_)) {
            auto parsed = parse_remote_request(line);
            auto task = run_remote_request(s_, std::move(*permit), std::move(parsed), id);
            tasks_->spawn(std::move(task));
            return true;
        }
        const Json id_value = id ? Json(*id) : Json(nullptr);
        return reply_busy(remote_failure("busy", "busy", &id_value));
    }

    // A busy reply goes out at once when no other line is being written, so a burst of
    // requests met by a client that reads its replies never piles up, however the runtime's
    // threads are scheduled. Otherwise it waits as a task, and a reply that cannot be
    // written yet counts as pending.
    bool reply_busy(const Json& reply) {
        if (tasks_->size() >= kSessionTaskLimit)
            return too_many_pending();
        SessionWriter::Started started = s_->writer->write_json_line_now(reply);
        if (!started.begun)
            tasks_->spawn(write_busy_reply(s_, reply));
        else if (started.rest)
            tasks_->spawn(finish_busy_reply(std::move(*started.rest)));
        return true;
    }

    bool too_many_pending() { return fail(i18n::pick_text("待处理请求过多", "Too many pending requests")); }

    // Every way out: the gateway stops taking requests, the tasks are cancelled and waited
    // for (a cancelled task writes nothing more), the notices are shut out before the socket
    // goes, the gateway's listener is waited for, then the session-end record of a session
    // that became ready.
    asio::awaitable<void> end() {
        proxy::shutdown_gateway(*s_->gateway);
        tasks_->cancel_all();
        if (notifications_)
            notifications_->cancel_all();
        co_await tasks_->wait_empty();
        if (notifications_)
            co_await notifications_->wait_empty();
        co_await notices_->close();
        // Whatever gateway the tasks left in the session state.
        proxy::shutdown_gateway(*s_->gateway);
        co_await proxy::wait_for_gateway_listener(*s_->gateway);
        if (reader_)
            (void)reader_->take_rest();  // wiped as it goes
        if (phase_ != SessionPhase::ready)
            co_return;
        ClientContextCell& client = *s_->client;
        co_await client.lock.lock();
        async::AsyncLockGuard held(client.lock);
        Json record = Json::object();
        record["op"] = "session-end";
        record["session"] = client.context.session ? Json(*client.context.session) : Json(nullptr);
        record["client"] = ipc::serialize_client_context(client.context);
        (void)vault::append_audit_record(*s_->in.vault, std::move(record));
    }

    std::shared_ptr<SessionShared> s_;
    std::shared_ptr<async::StrandTasks> tasks_;
    std::shared_ptr<async::StrandTasks> notifications_;  // the approval notifications' pusher
    asio::any_io_executor strand_;
    std::shared_ptr<GatewayNoticeGate> notices_;
    SessionPhase phase_ = SessionPhase::awaiting_first_message;
    std::optional<LineReader> reader_;
    std::optional<std::string> error_;
};

}  // namespace

asio::awaitable<base::Status> run_local_session(LocalSocket socket, LocalSessionInputs inputs) {
    LocalSession session(std::move(socket), std::move(inputs));
    // On a strand of its own even when started on the bare pool: the session's tasks rely on
    // never running at the same time as the session or each other.
    const auto executor = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(executor);
    auto body = session.run();
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace ct::helper
