// The worker's one session: its identity towards the helper, the state of its helper
// connection, the AI client's identity and runtime budget, and the small stores that the
// approval logic shares between tool calls. Every task of the worker reaches it through a
// shared pointer; background tasks hold it weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/budgets.hpp"
#include "ct-mcp/call_slots.hpp"
#include "ct-mcp/mcp_peer.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-async/async_semaphore.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::mcp {

namespace layer {
class Cancellation;
}

using ct::base::json::Json;
using ct::base::json::JsonBox;

inline constexpr std::chrono::seconds kDefaultClientBudget{50};
inline constexpr std::size_t kResolvedResultsMax = 8;
inline constexpr std::int64_t kResolvedResultLifetimeSeconds = 600;

// Instants the session reads: the monotonic clock for deadlines and refusals, the wall
// clock for calendar times. Empty members read the system clocks; tests set both.
struct SessionClock {
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<std::chrono::system_clock::time_point()> wall;

    std::chrono::steady_clock::time_point steady_now() const;
    std::chrono::system_clock::time_point wall_now() const;
    // Whole seconds since 1970 by the wall clock.
    std::int64_t unix_seconds() const;
};

// How the session reaches the helper: the installation check run before every connection
// and the connection itself. Empty members: check_install_acls and connect_helper_pipe.
struct HelperEndpoint {
    std::function<ct::base::Status()> check_install;
    ct::platform::PipeConnector connect;
};

// The record of the tool call being served, passed explicitly to what the call runs (null
// where no call is current). The slots carry a pending approval out of the call and an
// approved result into a re-run of it.
struct ToolCallContext {
    std::string tool;
    std::optional<JsonBox> arguments;  // a JSON object when present
    std::optional<std::chrono::steady_clock::time_point> deadline;
    PendingSlot pending;
    ReplaySlot replay;
    // The client's cancellation of the call; none for a call it cannot cancel. The connection
    // marks it as the cancel arrives, before the call's wait has unwound, so the same call made
    // again right after can tell that the use it left behind is free to join.
    std::shared_ptr<layer::Cancellation> cancellation;
};

struct ResolvedResult {
    std::int64_t expiry = 0;  // UNIX seconds
    JsonBox result;
};

// Each field has a short lock of its own; the two flags are atomic.
struct SessionShared {
    explicit SessionShared(RuntimeBudgets loaded, SessionClock clock) : clock(std::move(clock)), budgets(std::move(loaded)) {}

    const SessionClock clock;

    std::mutex budgets_mutex;
    RuntimeBudgets budgets;
    std::mutex client_budget_mutex;
    std::chrono::seconds client_budget = kDefaultClientBudget;
    std::mutex client_info_mutex;
    JsonBox client_info;
    std::mutex peer_mutex;
    std::shared_ptr<ClientPeer> peer;
    std::mutex notified_mutex;
    std::set<std::string> notified_approvals;
    std::mutex resolved_mutex;
    std::map<std::string, ResolvedResult> resolved_results;
    std::atomic<bool> budgets_refreshed{false};
    std::atomic<bool> client_timeout_observed{false};
};

// A background task's stop: a cancellation signal, a "stopped" flag the task reads to tell
// a stop from its own end, and the executor the signal is emitted on.
struct TaskControl;
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
    // Marks the task stopped and cancels what it waits for.
    void stop() const;
    bool stopped() const;
    const std::shared_ptr<TaskControl>& control() const { return control_; }

  private:
    std::shared_ptr<TaskControl> control_;
};

struct HeldRequestTable;  // requests in flight whose call stopped waiting (held_requests.hpp)
struct WriterQueue;  // the connection's queue of request lines (helper_client.cpp)
struct ReplySlot;    // one request's one-shot reply (helper_client.cpp)
struct HelperPipe;   // the connected pipe shared by the reading and the writing half

// Present while a connection is open.
struct ConnectionHandles {
    std::shared_ptr<WriterQueue> queue;
    std::shared_ptr<async::AsyncSemaphore> permits;
    TaskHandle writer_task;
    TaskHandle reader_task;
    std::optional<TaskHandle> ttl_task;
    std::shared_ptr<HelperPipe> pipe;
};

struct HelperConnection {
    std::optional<std::string> unlock_purpose;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
    std::map<std::uint64_t, std::string> wait_ids;
    // Requests given up after their line went to the helper, whose answers are still to come
    // (and are kept when they hold an approval's outcome).
    std::set<std::uint64_t> given_up;
    std::optional<ConnectionHandles> writer;
    std::uint64_t generation = 0;
    std::uint64_t next_id = 1;
    std::optional<std::chrono::steady_clock::time_point> retry_after;
    std::optional<std::chrono::system_clock::time_point> unlocked_at;
    bool ready = false;
};

struct Session;

// What the connection's reader hands on besides replies: the helper's pushed notifications
// and replies to `remote.wait` requests whose caller has already gone. Empty: dropped.
struct ReaderHooks {
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Session>, JsonBox message)> pushed_notification;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Session>, std::string approval_id, JsonBox value)>
        unclaimed_wait_reply;
};

struct SessionOptions {
    SessionClock clock;
    HelperEndpoint endpoint;
    ReaderHooks hooks;
};

struct Session {
    std::string id;
    std::chrono::milliseconds ttl{0};  // zero: unlocks never expire
    // Held only for short sections that await nothing, so a plain mutex serves; PendingGuard
    // takes it directly when a request ends.
    std::mutex connection_mutex;
    HelperConnection connection;
    async::AsyncLock unlock_lock;
    async::AsyncLock grant_lock;
    std::shared_ptr<SessionShared> shared;
    HelperEndpoint endpoint;
    ReaderHooks hooks;
    // Made on first use, under connection_mutex.
    std::shared_ptr<HeldRequestTable> held_requests;

    const SessionClock& clock() const { return shared->clock; }
};

// A new session with a fresh id of 6 random bytes as 12 lowercase hexadecimal digits;
// fails only when the system yields no random bytes.
ct::base::Result<std::shared_ptr<Session>> create_session(std::chrono::milliseconds ttl, RuntimeBudgets budgets,
                                                          SessionOptions options = {});

// On `initialize`: the client's budget from its name and version (unless a client time-out
// was seen), then its clientInfo and connection replace the old ones.
void record_client_info(Session& session, const Json& client_info, std::shared_ptr<ClientPeer> peer);

std::chrono::seconds client_runtime_budget(const Session& session);
// The smaller of wait_in_call and the client budget.
std::chrono::seconds in_call_wait(const Session& session);
// The smaller of the client budget, wait_tool_max and the requested seconds (600 when none).
std::chrono::seconds tool_wait(const Session& session, std::optional<std::uint64_t> requested_seconds = {});
std::chrono::seconds progress_interval(const Session& session);
std::chrono::seconds approval_lifetime(const Session& session);

// Keeps an approved result (status "ok" only; the first one for an id stays; at most 8) until
// its expires_at (now + 600 s when it has none), removed then by a task on `executor`.
void store_resolved_result(const std::shared_ptr<SessionShared>& shared, const boost::asio::any_io_executor& executor,
                           const std::string& approval_id, const Json& result);
std::optional<JsonBox> take_resolved_result(SessionShared& shared, const std::string& approval_id);
// Whether a request given up on the open connection is still owed its answer.
bool owes_given_up_answers(Session& session);
// Sleeps until `expiry` (UNIX seconds) and removes the entry if the session still exists.
boost::asio::awaitable<void> expire_resolved_result(std::weak_ptr<SessionShared> shared, std::string approval_id,
                                                    std::int64_t expiry);

// Now plus the TTL on the monotonic clock; "Session TTL is outside the supported clock
// range" when it cannot be represented.
ct::base::Result<std::chrono::steady_clock::time_point> ttl_deadline(std::chrono::milliseconds ttl,
                                                                     const SessionClock& clock);

// The call's "approval_id" argument, or none (no call, or no such argument).
std::optional<JsonBox> call_approval_id(const ToolCallContext* call);
// The JSON form of the call's frontend continuation for a request `op` with `params`: the
// call's arguments, plus `host` from the request's `frontend_host`, as candidate options.
// Nothing outside a call or when the pair has no continuation.
std::optional<JsonBox> call_frontend_continuation(const ToolCallContext* call, std::string_view op, const Json& params);
// `wait` cut to the time left before the call's deadline (zero once it passed); unchanged
// without a call or a deadline.
std::chrono::steady_clock::duration cap_to_call(std::chrono::steady_clock::duration wait, const ToolCallContext* call,
                                                const SessionClock& clock);

// The parent of process `pid` ("Process parent unavailable" for 0, 1 or no such process).
ct::base::Result<std::uint32_t> parent_process_id(std::uint32_t pid);

}  // namespace ct::mcp
