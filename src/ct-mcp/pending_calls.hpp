// Tool calls whose request ended with a pending approval are remembered after the call is over,
// so that once the owner approves, the wait tool can run the same call again and answer its
// request with the approved result instead of sending it a second time: the agent then gets
// exactly what the tool itself makes of that result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-mcp/call_slots.hpp"
#include "ct-mcp/session.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

inline constexpr std::size_t kPendingCallsMax = 8;
// The longest remembered call, written as JSON without its pending answer.
inline constexpr std::size_t kPendingCallBytesMax = 1048576;

// The remembered calls of the worker by approval id. One lock, held only for a purge, an
// insertion, a lookup or a removal; the timers that expire entries hold the store weakly.
class PendingCallStore {
  public:
    explicit PendingCallStore(SessionClock clock = {}) : clock_(std::move(clock)) {}

    // Purges the expired entries, then inserts `call` under `approval_id` (replacing an entry
    // there) unless it has expired itself, is too long or the store is full. False: not kept.
    bool insert(const std::string& approval_id, PendingToolCall call);
    // Removes and returns the entry under `approval_id`.
    std::optional<PendingToolCall> take(const std::string& approval_id);
    // Removes the entry under `approval_id` if it still expires at `expires_at` (one stored
    // again under the same id since then keeps its own timer).
    void expire(const std::string& approval_id, std::int64_t expires_at);

    std::size_t size() const;
    bool contains(const std::string& approval_id) const;
    const SessionClock& clock() const { return clock_; }

  private:
    // UNIX seconds now, 0 while the wall clock reads before 1970.
    std::int64_t now_seconds() const;

    const SessionClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, PendingToolCall> calls_;
};

// Moves a call left in `slot` into the store under its answer's `approval_id` (nothing when
// the slot is empty or the id is not a text) and, when it was kept, starts on `executor` the
// timer that removes it at its `expires_at`. The slot is empty afterwards.
void keep_pending_call(PendingSlot& slot, const std::shared_ptr<PendingCallStore>& store,
                       const boost::asio::any_io_executor& executor);

// Sleeps `wait`, then removes the entry under `approval_id` that expires at `expires_at`, if
// the store still exists.
boost::asio::awaitable<void> expire_pending_call(std::string approval_id, std::int64_t expires_at,
                                                 std::chrono::steady_clock::duration wait,
                                                 std::weak_ptr<PendingCallStore> store);

// Runs the router's call for the context's tool and arguments inside `context`, then keeps
// the call its pending slot holds, also when this is abandoned before the tool has finished
// (the tool body is dropped first, then the slot is read).
boost::asio::awaitable<ToolOutcome> run_keeping_pending(const std::shared_ptr<McpHandler>& handler,
                                                        const std::shared_ptr<ToolCallContext>& context);

// The wait tool's re-run once the owner approved `approval_id`: removes the call remembered
// under it (the removal decides which of concurrent waits re-runs it, so a call runs again at
// most once per approval) and runs the same tool with the same arguments in a fresh call
// context whose replay slot answers the remembered request with `approved_result`; any other
// request reaches the helper. Its deadline is now plus the smaller of the client's runtime
// budget and the time left to `wait_call`'s deadline. A request of the re-run that ends
// pending again is remembered under its own approval id. None when nothing was remembered
// under the id; "tool not found" when the router no longer serves the tool.
boost::asio::awaitable<std::optional<ToolOutcome>> rerun_pending_call(const std::shared_ptr<McpHandler>& handler,
                                                                      const std::string& approval_id,
                                                                      const ct::base::json::Json& approved_result,
                                                                      const ToolCallContext* wait_call);

}  // namespace ct::mcp
