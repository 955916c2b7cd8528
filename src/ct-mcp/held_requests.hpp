// A credential use whose tool call stopped waiting (the client cancelled the call, or its wait
// ran out) while the helper still worked on it, the owner's dialog open, stays in flight for
// this session: the same call made again joins it and takes its answer, so the owner is asked
// once and the one result reaches the client. An answer with a result that no call took before
// the approval's lifetime ran out is reported to the helper as not delivered, which records it
// so in its audit logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

inline constexpr std::size_t kHeldRequestsMax = 8;
inline constexpr std::chrono::seconds kNotDeliveredReportTimeout{5};

struct HeldWake;  // wakes the call that waits for a held request (held_requests.cpp)

// One request in flight for the session, with the answer once it came.
struct HeldRequest {
    std::string op;
    JsonBox request;  // as sent, the steering members included
    ResultForm form = ResultForm::value;
    std::uint64_t generation = 0;  // of the connection it went out on
    std::uint64_t helper_id = 0;   // its id there; 0 until it is sent
    std::chrono::steady_clock::time_point expiry;
    std::optional<ReplyOutcome> outcome;
    std::shared_ptr<HeldWake> waiter;  // the call that waits for it now; none: it is free to join
    // That call's cancellation: once the client cancelled it, the request is free to join
    // although the call's wait may not have unwound yet.
    std::shared_ptr<layer::Cancellation> waiter_call;
    // False once a call's own wait for it ran out: that call has answered with the time-out,
    // so the request is left to its answer, as one given up, and nobody joins it.
    bool joinable = true;
};

// The session's held requests; one short lock.
struct HeldRequestTable {
    std::mutex mutex;
    std::list<std::shared_ptr<HeldRequest>> requests;
};

// Whether a held request that no call waits for still waits for its answer, which may bring
// an approval's outcome to keep.
bool owes_held_answers(Session& session);

// Whether two requests of a gated operation ask for the same thing: equal but for the members
// that each call sets afresh (its wait in the call, its budget, the agent's record).
bool same_held_request(const Json& a, const Json& b);

// Whether an answer hands over the result of a use (a plain result, or the "ok" status).
bool answer_carries_use(const ReplyOutcome& outcome);

// send_with_timeout_as for a gated operation: an equal request of this session's open
// connection whose call was cancelled (`caller` is each call's cancellation) and that no other call waits for is joined (its answer taken
// at once when it came); otherwise the request is sent by a task of its own, which outlives a
// cancelled wait. The held request is kept until `lifetime` after it was made; the table full,
// the request is sent as send_with_timeout_as sends it.
boost::asio::awaitable<ReplyOutcome> send_joinable(const std::shared_ptr<Session>& session, const std::string& op,
                                                   const Json& request, std::chrono::steady_clock::duration timeout,
                                                   ResultForm form, std::chrono::steady_clock::duration lifetime,
                                                   std::shared_ptr<layer::Cancellation> caller);

// As the session ends: every held answer that no call took and that carried a use is
// reported as not delivered, since no call can take it any more.
boost::asio::awaitable<void> report_held_at_end(const std::shared_ptr<Session>& session);

}  // namespace ct::mcp
