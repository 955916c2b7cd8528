// How tools reach the helper: the bounded request primitives, and the requests that settle
// inside one tool call what the approval machinery can settle there (unlocking, the
// parameters the approval engine needs, standing grants, waiting for a pending approval).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

// The helper's error text when an operation needs a standing grant: the prefix, then
// "type/name".
inline constexpr std::string_view kGrantRequiredPrefix = "[GRANT_REQUIRED] ";
inline constexpr std::string_view kMalformedResponsePrefix = "malformed response: ";
// The first send of a request waits this much beyond the call budget.
inline constexpr std::chrono::seconds kSendMargin{2};
inline constexpr std::chrono::seconds kStatusQueryTimeout{5};

// The local operations whose params get the approval keys before they are sent.
inline constexpr std::array<std::string_view, 7> kApprovalGatedOps = {
    "get", "aws", "totp", "httpTest", "httpRequest", "accessToken", "gatewayOpen",
};
bool is_approval_gated(std::string_view op);

// Whole seconds of the client's runtime budget plus 10 (saturating): what the helper may
// spend on the client's behalf.
std::uint64_t runtime_budget_seconds(const Session& session);
// The parent of this process (the helper, which starts the worker); 0 when unknown.
std::uint32_t agent_process_id();
// seconds × 1000 + nanoseconds ÷ 1,000,000; zero for a negative duration.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration duration);

// What a tool body hands to the helper requests: its audit purpose, the credential hint an
// unlock shows, the session and the tool call being served (null outside a call).
struct ToolContext {
    std::shared_ptr<Session> session;
    std::string purpose;
    std::optional<ct::ipc::CredentialHint> hint;
    ToolCallContext* call = nullptr;
};

// send_request within `timeout`; after it "Helper response timed out" and the request is
// dropped (its pending entry removed).
boost::asio::awaitable<Outcome> send_with_timeout(const std::shared_ptr<Session>& session, const std::string& op,
                                                  const Json& params, std::chrono::steady_clock::duration timeout);
boost::asio::awaitable<ReplyOutcome> send_with_timeout_as(const std::shared_ptr<Session>& session,
                                                          const std::string& op, const Json& params,
                                                          std::chrono::steady_clock::duration timeout, ResultForm form);

// One `remote.` operation: on the session connection when unlocked (send_with_timeout),
// otherwise on a fresh connection within `timeout` ("Remote helper query timed out").
boost::asio::awaitable<Outcome> remote_query(const std::shared_ptr<Session>& session, const std::string& op,
                                             const Json& params, std::chrono::steady_clock::duration timeout);

// One local operation within the call: a replayed result, else unlock on demand, the
// approval keys for gated operations, a grant when the helper asks for one, an in-call wait
// for a pending approval. An approved "ok" gives its `result` (null without one); any other
// approval status object is the value, "still_pending" reading "approval_pending".
boost::asio::awaitable<Outcome> request_with_approval(const std::shared_ptr<Session>& session, const std::string& op,
                                                      const Json& params, const std::string& purpose,
                                                      const std::optional<ct::ipc::CredentialHint>& hint,
                                                      ToolCallContext* call);
// The same, an array result taken in `form`.
boost::asio::awaitable<ReplyOutcome> request_with_approval_as(const std::shared_ptr<Session>& session,
                                                              const std::string& op, const Json& params,
                                                              const std::string& purpose,
                                                              const std::optional<ct::ipc::CredentialHint>& hint,
                                                              ToolCallContext* call, ResultForm form);

// Op "grant" with {type, name, purpose, operation?, request?}, one at a time per session,
// bounded by the in-call wait capped to the call.
boost::asio::awaitable<Outcome> request_grant(const std::shared_ptr<Session>& session, const std::string& type,
                                              const std::string& name, const std::string& purpose,
                                              const std::optional<std::string>& operation,
                                              const std::optional<JsonBox>& request, const ToolCallContext* call);

// Lowers the session's budgets to the helper's approval settings, fetched once per session
// (again after a failed fetch, which is silent) within 5 s capped to the call.
boost::asio::awaitable<void> refresh_approval_budgets(const std::shared_ptr<Session>& session,
                                                      const ToolCallContext* call = nullptr);

// request_with_approval with the tool's purpose in the params. A value that is an approval
// status other than "ok" fails with the marked text of approval_result_text.
boost::asio::awaitable<Outcome> call_helper_decoded(const ToolContext& tool, const std::string& op,
                                                    const Json& params);
// The same, an array result taken in `form`.
boost::asio::awaitable<ReplyOutcome> call_helper_as(const ToolContext& tool, const std::string& op, const Json& params,
                                                    ResultForm form);

// The same, the value read by `decode` (Result<T>(const Json&)); a reading failure is
// "malformed response: " and the reader's message.
template <typename Decode>
auto call_helper_decoded(const ToolContext& tool, const std::string& op, const Json& params, const Decode& decode)
    -> boost::asio::awaitable<decltype(decode(std::declval<const Json&>()))> {
    auto value = co_await call_helper_decoded(tool, op, params);
    if (!value)
        co_return std::move(value).error();
    auto decoded = decode(**value);
    if (!decoded)
        co_return ct::base::Error::invalid(std::string(kMalformedResponsePrefix) + decoded.error().message);
    co_return decoded;
}

// A JSON boolean, for the decoded call of operations answering true or false.
ct::base::Result<bool> decode_boolean(const Json& value);

}  // namespace ct::mcp
