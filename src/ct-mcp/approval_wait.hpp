// How the worker learns that a pending approval was decided: by asking the helper inside the
// waiting tool call, by a reply to such a question that arrives after the call gave up, and
// by the helper's pushed notification. A granted approval is announced to the MCP client
// once. Also the report of an MCP client's own time-out, and the rows of pending approvals
// that the status tool shows.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

inline constexpr std::string_view kChannelNotification = "notifications/claude/channel";
inline constexpr std::string_view kClientTimeoutOp = "remote.client_timeout_observed";
inline constexpr std::chrono::seconds kClientTimeoutBudget{50};

// The statuses after which the MCP client is told it can fetch the result.
inline constexpr std::array<std::string_view, 4> kGrantedStatuses = {"ok", "granted", "approved",
                                                                     "approved_retry_required"};
bool is_granted_status(std::string_view status);

// A stored result, else `remote.wait` within `wait` + 2 s: a time-out reads
// {"status":"still_pending","approval_id":id}; a granted answer is announced before it is
// returned.
boost::asio::awaitable<Outcome> wait_for_approval_in_call(const std::shared_ptr<Session>& session,
                                                          const std::string& approval_id,
                                                          std::chrono::steady_clock::duration wait);

// Announces a granted approval ({status, approval_id}) to the MCP client, once per id for the
// session's life; an id that came before the client initialized is never announced.
boost::asio::awaitable<void> notify_approval_granted(const std::shared_ptr<Session>& session, const Json& status);

// The reader's hooks for the session: pushed `remote.approval.resolved` notifications, and
// late `remote.wait` replies (stored, then announced).
ReaderHooks approval_reader_hooks();

// On "notifications/cancelled" ({requestId, reason}): a client's own time-out lowers its
// budget to 50 s and is reported once per session, as one JSON line on standard error and to
// the helper.
boost::asio::awaitable<void> report_client_timeout(const std::shared_ptr<Session>& session,
                                                   const Json& cancellation);

// The rows of `remote.pending.list` as {approval_id, summary, expires_at}, in their order.
Json pending_approval_summary(const Json& rows);

}  // namespace ct::mcp
