/*
 * Opens a session's helper connection when a tool call needs it and tears it down on lock, failed
 * authentication or expiry. ensure_unlocked lets one caller at a time through the hand-shake, then
 * installs the queue, permits and tasks under connection_mutex and raises the generation. That
 * number ties delayed work to one connection: lock_session_at and revoke_run_files_at act only
 * while it still stands. Locking takes the handles out under the mutex and closes them after its
 * release. The status record reads the same state.
 */
#include "ct-mcp/unlock.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-ipc/owner_answers.hpp"
#include "ct-base/json.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/launcher.hpp"
#include "ct-mcp/run_files.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Status;
using ct::i18n::pick_text;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Waits `duration` on the real clock (in pieces a timer can hold).
asio::awaitable<void> sleep_for(steady_clock::duration duration) {
    if (duration <= steady_clock::duration::zero())
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // expires_after adds the duration to the current time, so the cap of 876,000 hours, about a
    // century, keeps a huge wait from overflowing the clock.
    timer.expires_after(std::min<steady_clock::duration>(duration, std::chrono::hours(24 * 365 * 100)));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The TTL fits milliseconds in 64 bits, now plus the TTL is a date no later than 9999, and
// both clocks can add it.
bool ttl_representable(std::chrono::milliseconds ttl, const SessionClock& clock) {
    // Refusing a negative TTL first also keeps the subtractions below in range.
    if (ttl.count() < 0)
        return false;
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    // Written as a subtraction because now plus the TTL could overflow before it was compared.
    // With a limit of 1000 and a TTL of 300, a now of 700 passes and 701 is refused.
    if (now_ms > ct::base::kMaxRfc3339Millis - ttl.count())
        return false;
    // The wall clock may count finer ticks than milliseconds and so end sooner: signed 64-bit
    // nanoseconds reach only the year 2262.
    constexpr auto wall_max_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max()).count();
    if (now_ms > wall_max_ms - ttl.count())
        return false;
    return ttl_deadline(ttl, clock).ok();
}

std::string current_directory_text() {
    std::error_code error;
    // The error_code overload does not throw when the directory cannot be read, for instance
    // because it was removed; the request then carries an empty text.
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    return error ? std::string() : cwd.string();
}

ct::ipc::AuthMessage auth_message(const Session& session, const std::string& purpose,
                                  const std::optional<ct::ipc::CredentialHint>& hint) {
    ct::ipc::AuthMessage message;
    message.op = "auth";
    message.purpose = purpose;
    // A variable that is unset or not valid UTF-8 leaves requested_mode at its default and does
    // not fail the unlock.
    if (const char* mode = std::getenv(std::string(kGrantModeVariable).c_str());
        mode != nullptr && ct::base::is_valid_utf8(mode))
        message.requested_mode = mode;
    message.lang = ct::i18n::current_language() == ct::i18n::Language::chinese ? "zh" : "en";
    if (hint && !hint->name.empty())
        message.credential = hint;
    message.cwd = current_directory_text();
    message.ppid = 0;
    message.session = session.id;
    message.client = "corsanth";
    return message;
}

Status unlock_failed(std::string text) { return Error::other(std::move(text)); }

}  // namespace

// Works on handles already moved out of the session, after the callers here have released
// connection_mutex.
void close_helper_connection(ConnectionHandles& handles) {
    if (handles.queue)
        close_writer_queue(*handles.queue);
    if (handles.permits)
        handles.permits->close();
    handles.writer_task.stop();
    handles.reader_task.stop();
    if (handles.ttl_task)
        handles.ttl_task->stop();
    // The pipe closes once both tasks have let go of it; shutting it down now tells the
    // helper at once.
    if (handles.pipe)
        asio::post(handles.pipe->socket.get_executor(), [pipe = handles.pipe] {
            // This runs on the socket's own executor because the caller may be on another thread,
            // and a socket must not be used by two at once. The captured pointer keeps the pipe
            // alive until then.
            boost::system::error_code ignored;
            pipe->socket.shutdown(asio::socket_base::shutdown_both, ignored);
        });
}

namespace {

// Under the connection lock: the reset, and the open connection taken out for closing.
std::optional<ConnectionHandles> reset_and_take(Session& session) {
    reset_connection(session);
    // The exchange leaves the optional empty, so a second lock finds no writer and the handles are
    // closed by one caller alone.
    return std::exchange(session.connection.writer, std::nullopt);
}

}  // namespace

void lock_session(Session& session) {
    std::optional<ConnectionHandles> handles;
    {
        std::lock_guard lock(session.connection_mutex);
        handles = reset_and_take(session);
    }
    if (handles)
        close_helper_connection(*handles);
}

void lock_session_at(Session& session, std::uint64_t generation, bool require_writer) {
    std::optional<ConnectionHandles> handles;
    {
        std::lock_guard lock(session.connection_mutex);
        // If a task of generation 4 ends after a new unlock made it 5, the new connection is left
        // alone. The test and the reset share one hold of the mutex, so no unlock can slip in
        // between.
        if (session.connection.generation != generation || (require_writer && !session.connection.writer))
            return;
        handles = reset_and_take(session);
    }
    if (handles)
        close_helper_connection(*handles);
}

std::string note_auth_failure(Session& session, std::string text) {
    {
        std::lock_guard lock(session.connection_mutex);
        // The helper's own refusal window already runs: wait what it said, so that one failed
        // authentication is one wait, not the helper's followed by a fresh one here.
        const auto helper_window = ct::ipc::auth_retry_refusal_seconds(text);
        // If the text yields 12 seconds, the next try is refused until now plus 12 s; without a
        // number it is now plus 30 s. The steady clock keeps wall-clock changes from altering the
        // wait.
        session.connection.retry_after =
            session.clock().steady_now() + (helper_window ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::seconds(*helper_window))
                                                           : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 kAuthRefusal));
    }
    // lock_session takes connection_mutex itself, so the block above has to end first.
    lock_session(session);
    return text;
}

asio::awaitable<Status> ensure_unlocked(const std::shared_ptr<Session>& session, const std::string& purpose,
                                        const std::optional<ct::ipc::CredentialHint>& hint,
                                        const ToolCallContext* call) {
    {
        std::lock_guard lock(session->connection_mutex);
        if (session->connection.ready)
            co_return Status{};
    }
    // Callers that arrive during an unlock wait here, then test ready again: if the first one
    // succeeded, they return without a second authentication.
    co_await session->unlock_lock.lock();
    async::AsyncLockGuard unlocking(session->unlock_lock);
    const SessionClock& clock = session->clock();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(session->connection_mutex);
        if (session->connection.ready)
            co_return Status{};
    }
    if (!ttl_representable(session->ttl, clock))
        co_return unlock_failed("Session TTL is outside the supported clock range");
    {
        std::lock_guard lock(session->connection_mutex);
        generation = session->connection.generation;
        if (const auto retry = session->connection.retry_after; retry && clock.steady_now() < *retry) {
            // The cast drops the fraction, so one is added: 29.4 s left is shown as 30 and 0.3 s
            // as 1, never as 0.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*retry - clock.steady_now()).count() + 1;
            const std::string n = std::to_string(left);
            co_return unlock_failed(pick_text("上次认证失败或被取消，请 " + n + " 秒后再试",
                                       "The last authentication failed or was cancelled. Try again in " + n +
                                           " seconds."));
        }
    }
    // The cleaned text, not the caller's, goes to the helper and into the lock state. A purpose
    // refused here starts no retry window, so the client can correct it at once.
    const auto cleaned = ct::base::sanitize_display_text(purpose);
    if (!cleaned) {
        // A purpose that is there but shorter than two units is refused like a missing one;
        // the client is told which of the two it sent.
        if (!ct::base::sanitize_prompt_text(purpose).empty())
            co_return unlock_failed(pick_text("解锁目的（purpose）太短（至少 2 个字符）",
                                       "The unlock purpose (purpose) is too short (at least 2 characters)"));
        co_return unlock_failed(pick_text("必须说明解锁目的（purpose）", "An unlock purpose (purpose) is required"));
    }

    auto connection = co_await connect_helper(session->endpoint);
    if (!connection)
        co_return std::move(connection).error();
    auto pipe = std::make_shared<HelperPipe>(std::move(*connection));
    const ct::ipc::AuthMessage message = auth_message(*session, *cleaned, hint);
    const auto bound = cap_to_call(client_runtime_budget(*session), call, clock);
    auto shaken = co_await run_handshake(*pipe, message, bound, clock);
    if (auto* failure = std::get_if<HandshakeFailure>(&shaken)) {
        // Only a failure marked refuse starts the retry window and locks the session; after the
        // others the next call may try again immediately.
        if (failure->refuse)
            co_return unlock_failed(note_auth_failure(*session, std::move(failure->text)));
        co_return unlock_failed(std::move(failure->text));
    }
    ct::base::SecretBuffer rest = std::move(std::get<HandshakeAccepted>(shaken).rest);

    // Fetched before the block below so that nothing is awaited while connection_mutex is held: a
    // coroutine may resume on another thread, and a mutex must be released by the thread that took
    // it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::optional<ConnectionHandles> old;
    {
        std::lock_guard lock(session->connection_mutex);
        HelperConnection& state = session->connection;
        // The mutex was free during the hand-shake. A changed number means the connection state
        // moved on meanwhile, so the new pipe is dropped and not installed.
        if (state.generation != generation)
            co_return unlock_failed(pick_text("会话在认证期间已锁定", "The session was locked during authentication"));
        std::optional<steady_clock::time_point> expiry;
        // A TTL of zero means no expiry and no TTL task. Otherwise the deadline counts from here,
        // so time spent authenticating does not shorten it, and a failure returns before any state
        // has changed.
        if (session->ttl.count() != 0) {
            auto deadline = ttl_deadline(session->ttl, clock);
            if (!deadline)
                co_return std::move(deadline).error();
            expiry = *deadline;
        }
        // Raised before the tasks start, so that they carry the new number: from 7 it becomes 8,
        // and whatever still holds 7 can no longer lock this connection.
        const std::uint64_t current = ++state.generation;
        // Allowed under the mutex that revoke_run_files_at also takes, so a pending removal cannot
        // fall between this and ready becoming true.
        allow_private_run_files();
        state.ready = true;
        state.unlocked_at = clock.wall_now();
        state.unlock_purpose = *cleaned;
        state.retry_after.reset();
        ConnectionHandles handles;
        handles.queue = make_writer_queue(executor);
        handles.permits = std::make_shared<async::AsyncSemaphore>(kSendPermits);
        handles.pipe = pipe;
        handles.writer_task = spawn_writer_task(executor, session, current, pipe, handles.queue);
        handles.reader_task = spawn_reader_task(executor, session, current, pipe, std::move(rest));
        if (expiry)
            handles.ttl_task = spawn_ttl_task(executor, session, current, *expiry);
        // The mutex is still held, so a task that ends at once and calls lock_session_at waits and
        // then finds its writer in place.
        old = std::exchange(state.writer, std::move(handles));
    }
    if (old)
        close_helper_connection(*old);
    co_return Status{};
}

std::pair<std::uint64_t, Json> session_lock_state(Session& session) {
    bool ready = false;
    std::uint64_t generation = 0;
    std::optional<std::string> purpose;
    std::optional<system_clock::time_point> unlocked_at;
    {
        // One hold copies all four values, so the generation, purpose and time describe the same
        // moment.
        std::lock_guard lock(session.connection_mutex);
        ready = session.connection.ready;
        generation = session.connection.generation;
        purpose = session.connection.unlock_purpose;
        unlocked_at = session.connection.unlocked_at;
    }
    std::string state = "unlocked";
    if (!ready) {
        // The probe never waits, so the status can be answered while an authentication is open. A
        // lock that is taken on a session not yet ready means an unlock is under way.
        if (session.unlock_lock.try_lock()) {
            session.unlock_lock.unlock();
            state = "locked";
        } else {
            state = "unlocking";
        }
    }
    const auto calendar = [](std::optional<std::int64_t> ms) -> Json {
        if (!ms)
            return Json();
        if (auto text = ct::base::format_unix_millis_rfc3339(*ms))
            return ct::base::json::text(*text);
        return Json();
    };
    std::optional<std::int64_t> unlocked_ms;
    if (unlocked_at)
        unlocked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(unlocked_at->time_since_epoch()).count();
    std::optional<std::int64_t> expires_ms;
    const std::int64_t ttl_ms = session.ttl.count();
    // The sum is tested before it is made. An unlock at 1,000,000 ms with a TTL of 600,000 ms
    // shows 1,600,000; a TTL of zero leaves expiresAt null. This is for display: the lock itself
    // follows the steady-clock deadline.
    if (unlocked_ms && ttl_ms != 0 && *unlocked_ms <= std::numeric_limits<std::int64_t>::max() - ttl_ms)
        expires_ms = *unlocked_ms + ttl_ms;

    Json record = Json::object();
    record["state"] = ct::base::json::text(state);
    record["session"] = ct::base::json::text(session.id);
    record["auth"] = ct::base::json::text("windows_hello");
    record["unlockedAt"] = calendar(unlocked_ms);
    record["unlockPurpose"] = purpose ? Json(ct::base::json::text(*purpose)) : Json();
    record["expiresAt"] = calendar(expires_ms);
    record["installProblem"] = Json();
    return {generation, std::move(record)};
}

namespace {

asio::awaitable<void> revoke_run_files_at(std::weak_ptr<Session> weak, std::uint64_t generation, std::int64_t unix_time) {
    std::int64_t wait = 0;
    // The session is held only for this statement, so the sleep does not keep it alive. At second
    // 1000, a target of 1060 waits 60 s and one of 940 waits none.
    if (const auto session = weak.lock())
        wait = std::max<std::int64_t>(unix_time - session->clock().unix_seconds(), 0);
    else
        co_return;
    // The cap, about 68 years, keeps the conversion from seconds to the clock's finer ticks from
    // overflowing.
    co_await sleep_for(std::chrono::seconds(std::min<std::int64_t>(wait, std::numeric_limits<std::int32_t>::max())));
    const auto session = weak.lock();
    if (!session)
        co_return;
    std::lock_guard lock(session->connection_mutex);
    // An unlocked session keeps its files, and so does one whose generation has changed since.
    // Removal stays under the mutex so that no unlock can be installed halfway through.
    if (!session->connection.ready && session->connection.generation == generation)
        remove_private_run_files();
}

}  // namespace

void keep_run_files_until(const std::shared_ptr<Session>& session, const asio::any_io_executor& executor,
                          std::int64_t unix_time) {
    allow_private_run_files();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(session->connection_mutex);
        // Read now, not when the time comes, because the later comparison is with the state at
        // this call.
        generation = session->connection.generation;
    }
    asio::co_spawn(executor, revoke_run_files_at(session, generation, unix_time), asio::detached);
}

asio::awaitable<void> expire_session_at_ttl(std::weak_ptr<Session> weak, std::uint64_t generation,
                                            steady_clock::time_point expiry) {
    steady_clock::duration wait{};
    // A deadline already passed gives a negative wait, which sleep_for ends at once, so the lock
    // follows without delay.
    if (const auto session = weak.lock())
        wait = expiry - session->clock().steady_now();
    else
        co_return;
    co_await sleep_for(wait);
    if (const auto session = weak.lock())
        lock_session_at(*session, generation);
}

}  // namespace ct::mcp
