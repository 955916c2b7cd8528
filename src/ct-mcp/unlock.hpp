// Unlocking the session on demand and locking it again: the hand-shake that opens the
// session connection, the 30 s refusal after a failed authentication, the expiry of an
// unlock, the lock-state record and the run-file permission of a locked session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

inline constexpr std::chrono::seconds kAuthRefusal{30};

// Returns at once when the session is unlocked; otherwise one unlock at a time connects,
// authenticates with `purpose` (and the credential hint) and installs the connection.
boost::asio::awaitable<ct::base::Status> ensure_unlocked(const std::shared_ptr<Session>& session,
                                                         const std::string& purpose,
                                                         const std::optional<ct::ipc::CredentialHint>& hint,
                                                         const ToolCallContext* call);

// Resets the connection and, when one is open, closes it and stops its tasks.
void lock_session(Session& session);
// lock_session only while the connection is still at `generation` (and, when asked, has a
// writer); what a connection's own tasks do when they end.
void lock_session_at(Session& session, std::uint64_t generation, bool require_writer = false);
// Sets the 30 s refusal, locks, and gives `text` back.
std::string note_auth_failure(Session& session, std::string text);

// The current generation and the lock-state record of the status tool.
std::pair<std::uint64_t, Json> session_lock_state(Session& session);

// Allows private run files now; at `unix_time` takes the permission back (and deletes the
// files) unless the session was unlocked in between.
void keep_run_files_until(const std::shared_ptr<Session>& session, const boost::asio::any_io_executor& executor,
                          std::int64_t unix_time);

// Waits until `expiry` and locks the session if it is still at `generation`.
boost::asio::awaitable<void> expire_session_at_ttl(std::weak_ptr<Session> session, std::uint64_t generation,
                                                   std::chrono::steady_clock::time_point expiry);

// Closes the line queue and the send permits, stops the connection's tasks and closes the pipe.
void close_helper_connection(ConnectionHandles& handles);

}  // namespace ct::mcp
