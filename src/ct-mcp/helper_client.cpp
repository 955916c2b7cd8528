/*
 * Carries requests to the helper over the session's pipe and brings each answer back to the
 * coroutine that asked. A request takes a permit, enters a reply slot in the pending map under the
 * connection lock and queues its line; the writer task sends the line and reports the write, and
 * the reader task matches replies to slots by id. The handshake must come first on a pipe, and the
 * bytes it read too far go to the reader task. Tasks and requests carry the connection's
 * generation, so work left from an earlier connection withdraws when it finds another. One-shot
 * requests use none of this: they open a connection of their own for a single line and its reply.
 */
#include "ct-mcp/helper_client.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/unlock.hpp"
#include "ct-async/line_reader.hpp"
#include "ct-platform/protection_probe.hpp"
#include "ct-platform/trust.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::find_member;
using ct::base::json::text_member;
using ct::i18n::pick_text;
using ct::async::LineReader;
using ct::platform::PipeConnection;
using std::chrono::steady_clock;

using ct::async::use_tuple;

// A background task's stop: the cancellation signal of its coroutine, emitted on its own
// executor, and the flag that tells a stop from the task's own end.
struct TaskControl {
    explicit TaskControl(asio::any_io_executor executor) : executor(std::move(executor)) {}
    asio::any_io_executor executor;
    // Has to outlive the coroutine bound to its slot; holding_control sees to that.
    asio::cancellation_signal signal;
    // Set before the emit is posted, so a loop that wakes in between already sees the stop.
    std::atomic<bool> stopped{false};
};

void TaskHandle::stop() const {
    // The exchange returns the old value, so a second stop posts nothing; neither does an empty
    // handle.
    if (!control_ || control_->stopped.exchange(true))
        return;
    // Emitting is not thread-safe, so it is posted to the executor the task runs on. The lambda
    // owns the control, which keeps the signal there even if handle and task go first.
    asio::post(control_->executor, [control = control_] { control->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::stopped() const { return control_ && control_->stopped.load(); }

namespace {

// What a request waits for, on one channel: the writer's report of its line, then its reply
// (or the reply alone, when the connection is reset before the line is written). One
// channel for both, so neither can be lost while the request waits for the other.
struct RequestEvent {
    // Set in the writer's report alone: true once the whole line was written, false on a write
    // error.
    std::optional<bool> written;
    // The last event a request reads: send_request_as returns as soon as it sees one.
    std::optional<ReplyOutcome> reply;
};
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RequestEvent)>;

}  // namespace

// One request's reply slot. The pending map owns it; the request waits on its channel. A
// slot dropped without an outcome closes the channel, which its request reads as "the
// helper disconnected".
struct ReplySlot {
    ReplySlot(std::shared_ptr<EventChannel> events, ResultForm form) : channel(std::move(events)), form(form) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() {
        // After a delivery the outcome lies in the channel already, so there is nothing left to
        // signal by closing it.
        if (!delivered)
            channel->close();
    }
    // Hands the outcome over without waiting; the request resumes from a posted handler.
    bool deliver(ReplyOutcome outcome) {
        if (delivered)
            return false;
        // The channel has room for the write report and the reply together, so an unread report
        // does not push the reply out. When the channel refuses, the result is false and
        // reader_loop treats the answer as unclaimed.
        delivered = channel->try_send(boost::system::error_code{}, RequestEvent{std::nullopt, std::move(outcome)});
        return delivered;
    }

    // Shared with the QueuedLine, so the writer can still report after this slot has been erased.
    std::shared_ptr<EventChannel> channel;
    // With `text`, reader_loop may hand over an array result unparsed; with `value` the result
    // comes parsed.
    ResultForm form;
    bool delivered = false;
};

namespace {

// A request line in the writer queue, with the channel for the writer's report. The line is
// built in wiping storage: it can hold a secret being stored.
struct QueuedLine {
    QueuedLine(ct::base::json::String text, std::shared_ptr<EventChannel> events)
        : line(std::move(text)), events(std::move(events)) {}
    ct::base::json::String line;
    std::shared_ptr<EventChannel> events;
    // Queued, then taken by the writer or given up by its request, whichever comes first: a
    // line given up before the writer took it is never sent, and one taken is answered.
    enum State : int { queued, taken, given_up };
    std::atomic<int> state{queued};

    bool take() {
        // Writer and request race for the same step away from `queued`, and the exchange lets one
        // of them win. If the request was first, this returns false and writer_loop skips the
        // line.
        int expected = queued;
        return state.compare_exchange_strong(expected, taken);
    }
    // False: the writer has taken the line, and the helper will answer it.
    bool give_up() {
        int expected = queued;
        // A failed exchange leaves the state it found in `expected`, so giving up twice still
        // answers true and only `taken` gives false.
        return state.compare_exchange_strong(expected, given_up) || expected == given_up;
    }
};

using QueueChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<QueuedLine>)>;

}  // namespace

// Bounded: with kWriterQueueSize lines waiting, a further request is suspended in its send instead
// of adding to memory.
struct WriterQueue {
    WriterQueue(const asio::any_io_executor& executor) : channel(executor, kWriterQueueSize) {}
    QueueChannel channel;
};

std::shared_ptr<WriterQueue> make_writer_queue(const asio::any_io_executor& executor) {
    return std::make_shared<WriterQueue>(executor);
}

// Lines already buffered can still be received; after them the writer's receive fails and
// writer_loop leaves its loop.
void close_writer_queue(WriterQueue& queue) { queue.channel.close(); }

std::string text_vault_locked() { return pick_text("凭证库已锁定", "Credential vault is locked"); }
// For a request that finds no ready connection, or another one than it began with. A request
// already pending at a reset gets the text above instead.
std::string text_not_unlocked() { return pick_text("凭证库未解锁", "Credential vault is not unlocked"); }
std::string text_helper_disconnected() { return pick_text("helper 已断开连接", "The helper disconnected"); }
std::string text_cannot_write() { return pick_text("无法写入 helper", "Cannot write to the helper"); }
std::string text_cannot_connect() {
    return pick_text("无法连接 Corsanth helper 服务（corsanth-helper）",
                     "Cannot connect to the Corsanth helper service (corsanth-helper)");
}

Status check_install_acls() {
    namespace paths = ct::base::paths;
    // The first path refused ends the loop, so the message carries the reason for that path alone.
    for (const auto& path : {paths::install_dir(), paths::helper_program(), paths::agent_program()}) {
        if (Status checked = ct::platform::check_path_chain(path); !checked)
            return Error::denied(pick_text("安装不安全：", "Insecure installation: ") + checked.error().message);
    }
    return {};
}

asio::awaitable<Result<PipeConnection>> connect_helper(const HelperEndpoint& endpoint) {
    // Each hook of the endpoint replaces its default separately. The check comes before the
    // connect, so a refused installation means the pipe is not opened at all.
    if (Status checked = endpoint.check_install ? endpoint.check_install() : check_install_acls(); !checked)
        co_return std::move(checked).error();
    // Named before it is awaited (GCC 12 destroys temporaries of a co_await twice).
    asio::awaitable<Result<PipeConnection>> connecting =
        endpoint.connect ? endpoint.connect() : ct::platform::connect_helper_pipe();
    Result<PipeConnection> connection = co_await std::move(connecting);
    // The connect error's own text gives way to one general message, whereas the installation
    // check above keeps its reason.
    if (!connection)
        co_return Error::other(text_cannot_connect());
    co_return connection;
}

namespace {

Json status_object(std::string_view status) {
    Json out = Json::object();
    out["status"] = ct::base::json::text(status);
    return out;
}

std::string text_of_error(const Json& error) {
    // A string comes back as its bare characters, without JSON quotes, which lets
    // local_approval_status parse an object carried inside it.
    if (error.is_string())
        return ct::base::json::to_std(error.get_ref<const ct::base::json::String&>());
    return ct::base::json::to_std(ct::base::json::write_compact(error));
}

// A helper failure: the local-approval status as a value, else the error text.
Outcome failure_outcome(const Json& error, std::int64_t unix_now) {
    // A denied, expired or pending approval is thus a successful Outcome. Callers recognise it by
    // its "status" member, not by a failure.
    if (auto status = local_approval_status(error, unix_now))
        return JsonBox(std::move(*status));
    return Error::other(text_of_error(error));
}

}  // namespace

// Takes the error as an object or as a string holding that object's JSON text. An unknown code, or
// anything that is not such an object, gives nothing, and failure_outcome then falls back on the
// plain error text.
std::optional<Json> local_approval_status(const Json& error, std::int64_t unix_now) {
    Json parsed;
    const Json* object = &error;
    if (error.is_string()) {
        auto doc = ct::base::json::parse(text_of_error(error));
        if (!doc)
            return std::nullopt;
        // Keeps the parsed tree alive for the copy loop at the end, since `object` points into it.
        parsed = doc->release();
        object = &parsed;
    }
    if (!object->is_object())
        return std::nullopt;
    const auto code = text_member(*object, "code");
    if (!code)
        return std::nullopt;
    std::string_view status;
    if (*code == "local_approval_denied") {
        status = "approval_denied";
    } else if (*code == "local_approval_expired") {
        status = "approval_expired";
    } else if (*code == "local_approval_cancelled") {
        status = "approval_cancelled";
    } else if (*code == "local_approval_timeout") {
        const auto approval_id = text_member(*object, "approval_id");
        const Json* expires_at = find_member(*object, "expires_at");
        const auto expiry = expires_at ? ct::base::json::read_signed(*expires_at) : std::nullopt;
        // Without an expiry a pending approval cannot be told from an expired one, and without an
        // id there is nothing to wait for. The other three codes need neither member.
        if (!approval_id || approval_id->empty() || !expiry)
            return std::nullopt;
        // The moment of expiry itself counts as expired: with expires_at 100, a clock of 99 gives
        // approval_pending and 100 gives approval_expired.
        status = unix_now >= *expiry ? "approval_expired" : "approval_pending";
    } else {
        return std::nullopt;
    }
    Json out = status_object(status);
    // Only these members are carried over, as they stand; an absent one is left out, not set to
    // null.
    for (const char* key : {"approval_id", "expires_at", "reason"}) {
        if (const Json* value = find_member(*object, key))
            out[key] = *value;
    }
    return out;
}

namespace {

// `Reply` is Json, whose result is moved out, or const Json, whose result is copied.
template <typename Reply>
std::optional<std::pair<std::uint64_t, Outcome>> reply_outcome(Reply& reply, std::int64_t unix_now) {
    const Json* id_value = find_member(reply, "id");
    const Json* ok = find_member(reply, "ok");
    const auto id = id_value ? ct::base::json::read_unsigned(*id_value) : std::nullopt;
    // A reply without a readable id cannot be matched to a request, so it gives nothing rather
    // than an error, and reader_loop goes on to the next line.
    if (!id || ok == nullptr || !ok->is_boolean())
        return std::nullopt;
    if (ok->get<bool>()) {
        const auto result = reply.find("result");
        // Presence is what counts: a result of null is still a result.
        if (result == reply.end())
            return std::nullopt;
        return std::pair<std::uint64_t, Outcome>(*id, JsonBox(normalize_cancelled_approval(std::move(*result))));
    }
    const Json* error = find_member(reply, "error");
    if (error == nullptr)
        return std::nullopt;
    // The id stays with the failure, so the error reaches the request that caused it.
    return std::pair<std::uint64_t, Outcome>(*id, failure_outcome(*error, unix_now));
}

}  // namespace

std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_value(const Json& reply, std::int64_t unix_now) {
    // Reply is const Json here, so the result is copied and the caller's document stays whole.
    return reply_outcome(reply, unix_now);
}

std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_value(Json&& reply, std::int64_t unix_now) {
    // The named reference is an lvalue of type Json, so the result is moved out of it; the caller
    // must not use that member afterwards.
    return reply_outcome(reply, unix_now);
}

std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_line(std::string_view line, std::int64_t unix_now) {
    auto doc = ct::base::json::parse(line);
    if (!doc)
        return std::nullopt;
    return parse_reply_value(doc->root(), unix_now);
}

Outcome parse_one_shot_reply(std::string_view line, std::int64_t unix_now) {
    const Error malformed = Error::other(std::string(kMalformedRemoteResponse));
    auto doc = ct::base::json::parse(line);
    if (!doc)
        return malformed;
    Json reply = doc->release();
    // A reply may leave the id out, but one that is there has to be 1, the id one_shot_request
    // sends. An id that cannot be read as unsigned compares unequal too.
    if (const Json* id = find_member(reply, "id"); id != nullptr && ct::base::json::read_unsigned(*id) != 1u)
        return malformed;
    const Json* ok = find_member(reply, "ok");
    if (ok == nullptr || !ok->is_boolean())
        return malformed;
    if (!ok->get<bool>()) {
        const Json* error = find_member(reply, "error");
        if (error == nullptr)
            return malformed;
        return failure_outcome(*error, unix_now);
    }
    // Tested before reply["result"] below, which would insert a null for a missing member and pass
    // it off as a result.
    if (find_member(reply, "result") == nullptr)
        return malformed;
    return JsonBox(normalize_cancelled_approval(std::move(reply["result"])));
}

namespace {

// The line of a request in wiping storage, LF included.
ct::base::json::String request_line(std::uint64_t id, const std::string& op, const Json& params) {
    ct::base::json::String line = ct::base::json::write_compact(ct::ipc::serialize_request(ct::ipc::Request{id, op, JsonBox(params)}));
    // The LF ends the request on the wire. JSON escapes line breaks inside strings, so no value in
    // `params` can split the line.
    line.push_back('\n');
    return line;
}

// Reads one line of at most `limit` bytes (LF not counted) within `deadline`.
enum class LineEnd { line, too_long, timed_out, ended };
asio::awaitable<LineEnd> read_one_line(LineReader& reader, ct::base::SecretBuffer& line,
                                       std::optional<steady_clock::time_point> deadline) {
    for (;;) {
        // Buffered bytes are used up before the pipe is read again, so several lines that came in
        // one read are handed out without waiting.
        const LineReader::Next next = reader.next(line);
        if (next == LineReader::Next::line)
            co_return LineEnd::line;
        if (next == LineReader::Next::too_long)
            co_return LineEnd::too_long;
        // The deadline is a fixed point in time, so a peer that sends byte by byte does not extend
        // it.
        const LineReader::Read read = co_await reader.read_more(deadline);
        if (read == LineReader::Read::timed_out)
            co_return LineEnd::timed_out;
        // End of stream and a read error look the same here; a caller that must tell them apart
        // asks reader.error(), as one_shot_request does.
        if (read != LineReader::Read::data)
            co_return LineEnd::ended;
    }
}

// A whole write within `deadline`: false when it fails or the deadline passes first.
asio::awaitable<bool> write_within(PipeConnection& socket, std::string_view bytes, steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The first to finish cancels the other, and both have ended before this resumes, so nothing
    // still uses the socket or `bytes` after the return.
    auto outcome = co_await (asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple) ||
                             timer.async_wait(use_tuple));
    // Index 0 means the write ended first, perhaps with an error, so its code is checked as well.
    // After false, part of the bytes may already be on the pipe.
    co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

// The flag is true for a failure that comes after the message was written; a failed write in
// run_handshake sets it to false.
HandshakeFailure refused(std::string text) { return HandshakeFailure{std::move(text), true}; }

}  // namespace

// Sends one message and reads one line back. Write and wait are each given the full `bound`, the
// second counted from the end of the first, so a bound of 30 seconds can take up to 60.
asio::awaitable<std::variant<HandshakeAccepted, HandshakeFailure>> run_handshake(HelperPipe& pipe,
                                                                                const ct::ipc::AuthMessage& message,
                                                                                steady_clock::duration bound,
                                                                                const SessionClock& clock) {
    ct::base::json::String line = ct::base::json::write_compact(ct::ipc::serialize_auth_message(message));
    line.push_back('\n');
    const std::string_view bytes(line.data(), line.size());
    const bool written = co_await write_within(pipe.socket, bytes, steady_clock::now() + bound);
    if (!written)
        co_return HandshakeFailure{text_cannot_write(), false};

    LineReader reader(pipe.socket, kHandshakeLineLimit, kReaderBufferSize);
    ct::base::SecretBuffer reply;
    const LineEnd end = co_await read_one_line(reader, reply, steady_clock::now() + bound);
    switch (end) {
        case LineEnd::line:
            break;
        case LineEnd::timed_out:
            co_return refused(pick_text("等待系统认证超时", "Timed out waiting for system authentication"));
        case LineEnd::ended:
            co_return refused(
                pick_text("凭证库服务在认证前断开了连接", "The vault daemon disconnected before authenticating"));
        case LineEnd::too_long:
            co_return refused(pick_text("helper 输出了非法数据", "Helper produced invalid output"));
    }
    const auto ready = ct::ipc::deserialize_ready_message(ct::base::trim_white_space(reply.view()));
    if (!ready)
        co_return refused(pick_text("helper 输出了非法数据", "Helper produced invalid output"));
    if (ready->error) {
        // The error may be plain text or a JSON object written as text. An object with a known
        // approval code becomes its readable text; anything else is passed on unchanged.
        const auto doc = ct::base::json::parse(*ready->error);
        if (doc && doc->root().is_object()) {
            if (auto status = local_approval_status(doc->root(), clock.unix_seconds()))
                co_return refused(approval_result_text(*status));
        }
        co_return refused(*ready->error);
    }
    // Looked at after the error, so a helper of another version that refuses still has its own
    // reason shown.
    if (ready->protocol != ct::ipc::kProtocolVersion)
        co_return refused(pick_text("helper 版本不匹配，请重新安装", "Helper version mismatch; please reinstall"));
    // Bytes sent right behind the ready line are already out of the pipe and in this local reader.
    // They have to be passed on to the reader task, or the start of the next reply would be
    // missing.
    co_return HandshakeAccepted{reader.take_rest()};
}

namespace {

// Removes the request's pending entry when the request ends in any way, and keeps its line
// from being written once nobody waits for it.
class PendingGuard {
  public:
    PendingGuard(Session& session, std::uint64_t id, std::uint64_t generation)
        : session_(session), id_(id), generation_(generation) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
        // The line is given up before the pending entry goes. True means the writer had taken it,
        // so the helper may still answer; a line given up in time is skipped and owes nothing.
        const bool sent = queued_ && !queued_->give_up();
        // Takes the connection lock itself, which is why send_request_as makes the guard after its
        // locked block has ended.
        std::lock_guard lock(session_.connection_mutex);
        // Still pending: the request gives up before its answer, which is owed all the same.
        if (session_.connection.pending.erase(id_) == 1 && sent && session_.connection.generation == generation_)
            session_.connection.given_up.insert(id_);
    }
    void queued(std::shared_ptr<QueuedLine> line) { queued_ = std::move(line); }

  private:
    // A plain reference: the caller of send_request_as has to keep its shared pointer until the
    // call is over.
    Session& session_;
    std::uint64_t id_;
    // A reset clears given_up, and an id from before it must not be added again afterwards.
    std::uint64_t generation_;
    std::shared_ptr<QueuedLine> queued_;
};

// A send permit, given back once the line is written or the request ends.
class PermitGuard {
  public:
    explicit PermitGuard(std::shared_ptr<async::AsyncSemaphore> permits) : permits_(std::move(permits)) {}
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;
    ~PermitGuard() { release(); }
    void release() {
        // The exchange empties the pointer, so the release after the write and the one in the
        // destructor give the permit back once between them.
        if (permits_)
            std::exchange(permits_, nullptr)->release();
    }

  private:
    std::shared_ptr<async::AsyncSemaphore> permits_;
};

// The request's next event; a closed channel reads as "the helper disconnected".
asio::awaitable<RequestEvent> next_event(EventChannel& events) {
    auto [error, event] = co_await events.async_receive(use_tuple);
    if (error)
        co_return RequestEvent{std::nullopt, ReplyOutcome(Error::other(text_helper_disconnected()))};
    co_return std::move(event);
}

}  // namespace

Outcome reply_as_value(ReplyOutcome reply) {
    if (!reply)
        return std::move(reply).error();
    if (auto* value = std::get_if<JsonBox>(&*reply))
        return std::move(*value);
    // Raw text is first parsed here, so text that does not parse becomes this request's error.
    auto parsed = ct::base::json::parse(std::get<ResultText>(*reply).view());
    if (!parsed)
        return std::move(parsed).error();
    return JsonBox(parsed->release());
}

ReplyOutcome value_as_reply(Outcome outcome) {
    if (!outcome)
        return std::move(outcome).error();
    return ReplyValue(std::move(*outcome));
}

asio::awaitable<Outcome> send_request(const std::shared_ptr<Session>& session, const std::string& op,
                                      const Json& params) {
    co_return reply_as_value(co_await send_request_as(session, op, params, ResultForm::value));
}

// Waits in turn for a permit, for room in the queue and for its events, with no time limit of its
// own. No lock is held during these waits, so the connection may be reset in each of them.
asio::awaitable<ReplyOutcome> send_request_as(const std::shared_ptr<Session>& session, const std::string& op,
                                              const Json& params, ResultForm form, std::uint64_t* sent_id) {
    std::uint64_t generation = 0;
    std::shared_ptr<async::AsyncSemaphore> permits;
    std::shared_ptr<WriterQueue> queue;
    {
        std::lock_guard lock(session->connection_mutex);
        const HelperConnection& connection = session->connection;
        if (!connection.ready || !connection.writer)
            co_return Error::other(text_not_unlocked());
        generation = connection.generation;
        // Shared copies keep the semaphore and the queue alive through the waits below, whatever
        // happens to the connection meanwhile.
        permits = connection.writer->permits;
        queue = connection.writer->queue;
    }
    // Comes before the id and the line are made, so a request held back here has no pending entry
    // yet.
    const bool permitted = co_await permits->acquire();
    if (!permitted)
        co_return Error::other(text_helper_disconnected());
    PermitGuard permit(permits);

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::uint64_t id = 0;
    // One place for the write report and one for the reply: with a single place, a reply arriving
    // while the report is still unread would be refused.
    auto events = std::make_shared<EventChannel>(executor, 2);
    std::shared_ptr<QueuedLine> line;
    {
        std::lock_guard lock(session->connection_mutex);
        HelperConnection& connection = session->connection;
        // Checked again because the wait for the permit let other code run. After a reset and a
        // new unlock the connection is ready once more, but the queue held here belongs to the old
        // one.
        if (!connection.ready || !connection.writer || connection.generation != generation)
            co_return Error::other(text_not_unlocked());
        id = connection.next_id++;
        // Set before the line is queued, so the caller knows the id even when this call is
        // cancelled during a later wait.
        if (sent_id != nullptr)
            *sent_id = id;
        // Notes which approval the call waits for, so reader_loop can file the outcome under it
        // even when the reply does not name it.
        if (op == "remote.wait") {
            if (const auto approval_id = text_member(params, "approval_id"))
                connection.wait_ids[id] = std::string(*approval_id);
        }
        line = std::make_shared<QueuedLine>(request_line(id, op, params), events);
        // Entered before the line is queued, or a quick reply could find no slot. It shares the
        // lock with the check above, so a later reset finds the slot in the map and answers it.
        connection.pending[id] = std::make_shared<ReplySlot>(events, form);
    }
    // From here an exit of any kind, cancellation included, removes the pending entry. The
    // wait_ids entry stays, so that a late answer to an abandoned wait can still be kept.
    PendingGuard guard(*session, id, generation);
    guard.queued(line);

    // The queue is full only while 16 lines wait for the writer; a reset closes it, and
    // whatever the reset handed to the reply slot is then read below.
    const boost::system::error_code no_error;
    auto [queue_error] = co_await queue->channel.async_send(no_error, line, use_tuple);
    if (queue_error) {
        RequestEvent event;
        // Takes a reply that is already there, without waiting. After a reset that is the "locked"
        // text, which says more than a failed write.
        if (events->try_receive([&](boost::system::error_code, RequestEvent received) { event = std::move(received); }) &&
            event.reply)
            co_return std::move(*event.reply);
        co_return Error::other(text_cannot_write());
    }
    // Usually two rounds: the write report frees the permit, then the reply returns. A reply that
    // comes first ends the loop at once.
    for (;;) {
        RequestEvent event = co_await next_event(*events);
        if (event.reply)
            co_return std::move(*event.reply);
        if (!event.written.value_or(false))
            co_return Error::other(text_cannot_write());
        // The permit covers the way to the pipe, not the answer, so a request waiting minutes for
        // an approval does not hold back the others.
        permit.release();
    }
}

asio::awaitable<Outcome> one_shot_request(const HelperEndpoint& endpoint, const std::string& op, const Json& params,
                                          const SessionClock& clock) {
    auto connection = co_await connect_helper(endpoint);
    if (!connection)
        co_return std::move(connection).error();
    // The connection carries this one request, so its id is fixed at 1, and parse_one_shot_reply
    // checks for it.
    const ct::base::json::String line = request_line(1, op, params);
    if (auto [error, n] = co_await asio::async_write(*connection, asio::buffer(line.data(), line.size()), use_tuple);
        error)
        co_return os_error(error.value());
    // The reader does not count the LF, so one byte is taken off to fit it in: a limit of 1024
    // would allow 1023 bytes and the LF.
    LineReader reader(*connection, kOneShotReplyLimit - 1, kReaderBufferSize);
    ct::base::SecretBuffer reply;
    const LineEnd end = co_await read_one_line(reader, reply, std::nullopt);
    switch (end) {
        case LineEnd::line:
            break;
        case LineEnd::ended:
            // A real read error keeps the system's text. A plain end of stream before a whole line
            // falls through and counts as a malformed reply.
            if (reader.error() && reader.error() != asio::error::eof)
                co_return os_error(reader.error().value());
            [[fallthrough]];
        case LineEnd::too_long:
        case LineEnd::timed_out:
            co_return Error::other(std::string(kMalformedRemoteResponse));
    }
    // Looked at on the raw bytes before parsing, so a wrong encoding gets this message and not the
    // one for a malformed reply.
    if (!ct::base::is_valid_utf8(reply.view()))
        co_return Error::other("stream did not contain valid UTF-8");
    co_return parse_one_shot_reply(reply.view(), clock.unix_seconds());
}

namespace {

// The probe's connection: the installation check and the helper pipe.
asio::awaitable<Result<PipeConnection>> connect_for_probe(HelperEndpoint endpoint) {
    // `endpoint` is a parameter by value: the coroutine's frame owns it, and it stays valid after
    // the connector that made the call is gone.
    auto connection = co_await connect_helper(endpoint);
    if (!connection)
        co_return Error::other("Cannot request protection status: " + connection.error().message);
    co_return connection;
}

}  // namespace

asio::awaitable<Result<JsonBox>> probe_protection(const HelperEndpoint& endpoint, steady_clock::duration deadline) {
    ct::platform::PipeConnector connector = [endpoint] { return connect_for_probe(endpoint); };
    co_return co_await ct::platform::probe_protection_status_within(deadline, std::move(connector));
}

// Takes only resolved_mutex itself, so the caller must already hold connection_mutex. Requests in
// flight are answered here and do not have to wait for the pipe to fail.
void reset_connection(Session& session) {
    HelperConnection& connection = session.connection;
    remove_private_run_files();
    // Makes the old connection's requests and reader stand down at their next check. next_id is
    // left as it is, so a late PendingGuard does not erase an entry of the new connection.
    ++connection.generation;
    connection.ready = false;
    connection.unlocked_at.reset();
    connection.unlock_purpose.reset();
    connection.wait_ids.clear();
    connection.given_up.clear();
    {
        std::lock_guard lock(session.shared->resolved_mutex);
        session.shared->resolved_results.clear();
    }
    auto pending = std::move(connection.pending);
    // A moved-from map is valid but in no promised state, so it is emptied explicitly.
    connection.pending.clear();
    // Delivered before the slots are destroyed: their destructor would close the channels, and the
    // requests would read "disconnected" instead of "locked".
    for (auto& [id, slot] : pending)
        slot->deliver(Error::other(text_vault_locked()));
}

namespace {

asio::awaitable<void> writer_loop(std::weak_ptr<Session> weak, std::uint64_t generation,
                                  std::shared_ptr<HelperPipe> pipe, std::shared_ptr<WriterQueue> queue,
                                  std::shared_ptr<TaskControl> control) {
    for (;;) {
        auto [error, line] = co_await queue->channel.async_receive(use_tuple);
        if (error || control->stopped.load())
            break;
        // Claims the line before writing. From here a request that ends early counts its answer as
        // owed.
        if (!line->take())
            continue;  // its request has given up; the wiping storage clears it
        // One line is written to its end before the next is taken, so lines of concurrent requests
        // do not mix on the pipe.
        auto [write_error, n] =
            co_await asio::async_write(pipe->socket, asio::buffer(line->line.data(), line->line.size()), use_tuple);
        (void)line->events->try_send(boost::system::error_code{}, RequestEvent{!write_error, std::nullopt});
        // Comes after the report, so the request whose write failed has been told before the
        // session is locked.
        if (write_error)
            break;
    }
    // A stop asked for from outside ends quietly. When the loop ends by itself, through a write
    // error or a closed queue, the session is locked for this generation.
    if (control->stopped.load())
        co_return;
    if (const auto session = weak.lock())
        lock_session_at(*session, generation);
}

asio::awaitable<void> reader_loop(std::weak_ptr<Session> weak, std::uint64_t generation,
                                  std::shared_ptr<HelperPipe> pipe, ct::base::SecretBuffer received,
                                  std::shared_ptr<TaskControl> control) {
    // Starts with the bytes left over from the handshake, ahead of anything read from the pipe.
    LineReader reader(pipe->socket, kReplyLineLimit, kReaderBufferSize, std::move(received));
    for (;;) {
        // A new buffer for each line, because the text path below moves it into the reply.
        ct::base::SecretBuffer line;
        const LineEnd end = co_await read_one_line(reader, line, std::nullopt);
        if (end != LineEnd::line)
            break;  // end of stream, a read error, or a line over the bound
        const std::string_view text = ct::base::trim_white_space(line.view());
        if (text.empty())
            continue;
        // An array result for a text-form request is handed over unparsed, which spares building
        // its JSON tree. Such a result has no "approval_id" member, so there is nothing to file
        // for the wait tool.
        if (const auto scanned = scan_reply_line(text); scanned && scanned->result_is_array) {
            const auto session = weak.lock();
            if (!session)
                co_return;
            // Held to the end of this block. An array that matches no text-form slot goes on to
            // the full parse below, with the lock free again.
            std::lock_guard lock(session->connection_mutex);
            HelperConnection& connection = session->connection;
            if (connection.generation != generation)
                co_return;
            const auto found = connection.pending.find(scanned->id);
            // Replies to remote.wait take the full path, where their wait_ids entry is removed and
            // the outcome kept if need be.
            if (found != connection.pending.end() && found->second->form == ResultForm::text &&
                !connection.wait_ids.contains(scanned->id)) {
                const std::shared_ptr<ReplySlot> slot = std::move(found->second);
                connection.pending.erase(found);
                // Turns an offset in the trimmed text into one in the whole line: with two blanks
                // trimmed in front, a result at 20 lies at 22. Worked out before `line` is moved,
                // while `text` still points into it.
                const std::size_t offset = static_cast<std::size_t>(text.data() - line.view().data());
                slot->deliver(ReplyValue(ResultText{std::move(line), offset + scanned->result_offset,
                                                    scanned->result_size}));
                continue;
            }
        }
        auto doc = ct::base::json::parse(text);
        if (!doc)
            continue;
        // Held for this one line and dropped before the next read, so a waiting reader does not
        // keep the session alive.
        const auto session = weak.lock();
        if (!session)
            co_return;
        Json value = doc->release();
        // A pushed message answers no request, so it is handled before the reply parser, which
        // wants an id.
        if (text_member(value, "op") == std::optional<std::string_view>("remote.approval.resolved")) {
            if (session->hooks.pushed_notification) {
                const Json* params = find_member(value, "params");
                JsonBox message(params ? *params : Json());
                auto handled = session->hooks.pushed_notification(session, std::move(message));
                // Awaited in place: the next line is not handled until the hook is done, which
                // keeps pushes and replies in their order of arrival.
                co_await std::move(handled);
            }
            continue;
        }
        auto reply = parse_reply_value(std::move(value), session->clock().unix_seconds());
        if (!reply)
            continue;
        std::optional<std::string> approval_id;
        bool taken = false;
        bool owed = false;  // its request was given up
        std::optional<JsonBox> unclaimed;
        {
            std::lock_guard lock(session->connection_mutex);
            HelperConnection& connection = session->connection;
            if (connection.generation != generation)
                co_return;
            owed = connection.given_up.contains(reply->first);
            if (const auto found = connection.wait_ids.find(reply->first); found != connection.wait_ids.end()) {
                // Taken out whether or not the request still waits, since this reply settles the
                // entry.
                approval_id = std::move(found->second);
                connection.wait_ids.erase(found);
            }
            if (const auto found = connection.pending.find(reply->first); found != connection.pending.end()) {
                const std::shared_ptr<ReplySlot> slot = std::move(found->second);
                connection.pending.erase(found);
                if (approval_id && reply->second)
                    unclaimed = *reply->second;
                taken = slot->deliver(value_as_reply(std::move(reply->second)));
            } else if (reply->second) {
                // Nobody waits for this reply any more: the client gave the call up while the
                // helper still waited for the approval in it. An approval's outcome is kept, or
                // the result the helper has now handed over would be lost for good.
                if (!approval_id)
                    if (const auto named = text_member(**reply->second, "approval_id"))
                        approval_id = std::string(*named);
                if (approval_id)
                    unclaimed = std::move(*reply->second);
            }
        }
        // Runs outside the lock, because the hook is awaited. Example: the call waiting for
        // approval a1 was cancelled, so wait_ids still gives a1, pending has no slot, `taken`
        // stays false and the hook gets a1 with the result.
        if (!taken && approval_id && unclaimed && session->hooks.unclaimed_wait_reply)
        {
            auto handled = session->hooks.unclaimed_wait_reply(session, std::move(*approval_id), std::move(*unclaimed));
            co_await std::move(handled);
        }
        // Owed no longer once what it brought is kept: the wait tool looks for it until then.
        if (owed) {
            std::lock_guard lock(session->connection_mutex);
            // Checked once more, since a reset may have come while the hook was awaited.
            if (session->connection.generation == generation)
                session->connection.given_up.erase(reply->first);
        }
    }
    // A deliberate stop leaves the session alone; end of stream, a read error or an overlong line
    // locks it.
    if (control->stopped.load())
        co_return;
    if (const auto session = weak.lock())
        lock_session_at(*session, generation, true);
}

// Keeps the task's cancellation signal alive for as long as the task runs: the signal holds
// the task's cancellation state.
asio::awaitable<void> holding_control(std::shared_ptr<TaskControl> control, asio::awaitable<void> body) {
    // The body may drop its own pointer, as the TTL task does at once, so this frame holds one
    // until the body has ended.
    co_await std::move(body);
    control.reset();
}

TaskHandle spawn_with_control(const asio::any_io_executor& executor,
                              const std::function<asio::awaitable<void>(std::shared_ptr<TaskControl>)>& body) {
    auto control = std::make_shared<TaskControl>(executor);
    // Started from a posted handler: co_spawn would run the task inline up to its first wait,
    // and the caller holds the connection lock.
    asio::post(executor, [control, body] {
        // Detached, so nobody receives the task's end; the reader and writer loops make theirs
        // known by locking the session.
        asio::co_spawn(control->executor, holding_control(control, body(control)),
                       asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
    });
    return TaskHandle(control);
}

}  // namespace

TaskHandle spawn_writer_task(const asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                             std::uint64_t generation, const std::shared_ptr<HelperPipe>& pipe,
                             const std::shared_ptr<WriterQueue>& queue) {
    // Weak, so a task that sits idle on the pipe or queue does not keep the session alive.
    std::weak_ptr<Session> weak = session;
    return spawn_with_control(executor, [weak, generation, pipe, queue](std::shared_ptr<TaskControl> control) {
        return writer_loop(weak, generation, pipe, queue, std::move(control));
    });
}

TaskHandle spawn_reader_task(const asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                             std::uint64_t generation, const std::shared_ptr<HelperPipe>& pipe,
                             ct::base::SecretBuffer received) {
    std::weak_ptr<Session> weak = session;
    // std::function needs a copyable target; the shared pointer lets the lambda be copied without
    // copying the received bytes.
    auto rest = std::make_shared<ct::base::SecretBuffer>(std::move(received));
    return spawn_with_control(executor, [weak, generation, pipe, rest](std::shared_ptr<TaskControl> control) {
        // Moves the bytes out, so the body can serve one start only, and spawn_with_control calls
        // it once.
        return reader_loop(weak, generation, pipe, std::move(*rest), std::move(control));
    });
}

TaskHandle spawn_ttl_task(const asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                          std::uint64_t generation, steady_clock::time_point expiry) {
    std::weak_ptr<Session> weak = session;
    // Ignores the control: a stop reaches this task as cancellation of its wait, not through the
    // flag.
    return spawn_with_control(executor, [weak, generation, expiry](std::shared_ptr<TaskControl>) {
        return expire_session_at_ttl(weak, generation, expiry);
    });
}

}  // namespace ct::mcp
