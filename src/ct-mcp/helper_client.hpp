// The session's client of the helper pipe: the installation check and connection, the
// hand-shake, requests on the session connection matched to their replies by id, one-shot
// requests on a fresh connection, the reading of reply lines, and the protection probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-ipc/records.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/reply_text.hpp"
#include "ct-mcp/session.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::mcp {

inline constexpr std::size_t kWriterQueueSize = 16;
inline constexpr std::size_t kSendPermits = 8;
// A read takes up to this much at once: a long answer (a list of many credentials) comes in
// fewer pieces, each a wait of its own.
inline constexpr std::size_t kReaderBufferSize = 65536;
inline constexpr std::size_t kHandshakeLineLimit = 1048576;   // bytes before the LF
inline constexpr std::size_t kReplyLineLimit = 16 * 1048576;  // bytes before the LF
inline constexpr std::size_t kOneShotReplyLimit = 1048576;    // LF included

inline constexpr std::string_view kMalformedRemoteResponse = "Malformed remote helper response";

// A request's result: a JSON value, or an error text (the error's message).
using Outcome = ct::base::Result<JsonBox>;

// How a request takes a result that is an array: as a value, or as the helper's own text
// when its reply line allows that (scan_reply_line). Results of other kinds, approval
// statuses among them, always arrive as values.
enum class ResultForm { value, text };
using ReplyValue = std::variant<JsonBox, ResultText>;
using ReplyOutcome = ct::base::Result<ReplyValue>;

// The reply as a value; a text result is parsed.
Outcome reply_as_value(ReplyOutcome reply);
// A value's outcome as a reply.
ReplyOutcome value_as_reply(Outcome outcome);

// The connected pipe, shared by the session connection's reading and writing halves.
struct HelperPipe {
    explicit HelperPipe(ct::platform::PipeConnection connection) : socket(std::move(connection)) {}
    ct::platform::PipeConnection socket;
};

// The texts of the session client (Chinese or English by the process language).
std::string text_vault_locked();        // "Credential vault is locked"
std::string text_not_unlocked();        // "Credential vault is not unlocked"
std::string text_helper_disconnected(); // "The helper disconnected"
std::string text_cannot_write();        // "Cannot write to the helper"
std::string text_cannot_connect();      // "Cannot connect to the Corsanth helper service (corsanth-helper)"

// The install folder, the helper and the agent, each by the trust rule of installed files;
// "Insecure installation: " and the first failure's reason.
ct::base::Status check_install_acls();

// The installation check, then the helper pipe within 5 s; "Cannot connect to the Corsanth
// helper service (corsanth-helper)" for any failure of the connection.
boost::asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> connect_helper(const HelperEndpoint& endpoint);

// A failed hand-shake: its text and whether it counts as a failed authentication (which
// sets the 30 s refusal).
struct HandshakeFailure {
    std::string text;
    bool refuse = false;
};
// An accepted hand-shake: the bytes read after the ready line, for the connection's reader.
struct HandshakeAccepted {
    ct::base::SecretBuffer rest;
};

// Writes the AuthMessage and reads the ReadyMessage, each within `bound`.
boost::asio::awaitable<std::variant<HandshakeAccepted, HandshakeFailure>> run_handshake(
    HelperPipe& pipe, const ct::ipc::AuthMessage& message, std::chrono::steady_clock::duration bound,
    const SessionClock& clock);

// Sends {id, op, params} on the session connection and waits for its reply. No time limit
// of its own (send_with_timeout bounds it).
boost::asio::awaitable<Outcome> send_request(const std::shared_ptr<Session>& session, const std::string& op,
                                             const Json& params);
// The same, an array result taken in `form`; the request's id is written to `sent_id` once
// it has one.
boost::asio::awaitable<ReplyOutcome> send_request_as(const std::shared_ptr<Session>& session, const std::string& op,
                                                     const Json& params, ResultForm form,
                                                     std::uint64_t* sent_id = nullptr);

// {id 1, op, params} on a fresh connection, its one reply, closed. No time limit of its own.
boost::asio::awaitable<Outcome> one_shot_request(const HelperEndpoint& endpoint, const std::string& op,
                                                 const Json& params, const SessionClock& clock);

// A reply line of the session connection (trimmed): none when it is not a reply, else its
// id and outcome. `unix_now` judges local-approval time-outs.
std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_line(std::string_view line, std::int64_t unix_now);
// The same over a parsed line; given the line to keep, its result is moved out, not copied.
std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_value(const Json& reply, std::int64_t unix_now);
std::optional<std::pair<std::uint64_t, Outcome>> parse_reply_value(Json&& reply, std::int64_t unix_now);
Outcome parse_one_shot_reply(std::string_view line, std::int64_t unix_now);

// The approval status object of a local-approval error (an object, or its JSON text), or none.
std::optional<Json> local_approval_status(const Json& error, std::int64_t unix_now);

// The helper's key-protection report through the client library's probe, on a connection
// that passed the installation check, within `deadline`.
boost::asio::awaitable<ct::base::Result<JsonBox>> probe_protection(const HelperEndpoint& endpoint,
                                                                   std::chrono::steady_clock::duration deadline);

// Under the connection lock: private run files removed, a new generation, nothing ready,
// every waiting request failed with "Credential vault is locked".
void reset_connection(Session& session);

// The connection's tasks for `generation`, each holding the session weakly.
TaskHandle spawn_writer_task(const boost::asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                             std::uint64_t generation, const std::shared_ptr<HelperPipe>& pipe,
                             const std::shared_ptr<WriterQueue>& queue);
TaskHandle spawn_reader_task(const boost::asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                             std::uint64_t generation, const std::shared_ptr<HelperPipe>& pipe,
                             ct::base::SecretBuffer received);
TaskHandle spawn_ttl_task(const boost::asio::any_io_executor& executor, const std::shared_ptr<Session>& session,
                          std::uint64_t generation, std::chrono::steady_clock::time_point expiry);

// A new writer queue of 16 entries.
std::shared_ptr<WriterQueue> make_writer_queue(const boost::asio::any_io_executor& executor);
// Closes the queue: queued lines are not written, later sends fail.
void close_writer_queue(WriterQueue& queue);

}  // namespace ct::mcp
