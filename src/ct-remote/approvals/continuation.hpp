// A front end's credential operation made ready for approval: tied to the live session that
// asked, to the credential as it is configured now and to the tool the front end will finish;
// and the run of such an operation once approved, inside that session. Also which front-end
// tools may be continued, and the digest that names a local request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

// The tool a front end will finish with the result, recorded with the request.
struct FrontendContinuation {
    std::string tool;
    std::string op;
    ct::base::json::JsonBox options;  // null, or an object of option values
};

// True only for a listed (tool, operation) pair whose options are all allowed for that tool
// and well formed: `top` an integer 1..20, `port` an integer 1..65535, any other option a
// text of at most 300 bytes without control characters (C0, DEL, C1).
bool continuation_for_tool(const FrontendContinuation& continuation);

// SHA-256 (lowercase hex) of the compact text of {"op":op,"params":params} with `purpose`
// removed from params and object members sorted at every depth.
std::string request_digest(std::string_view op, const ct::base::json::Json& params);

// The largest staged payload and request body, in bytes.
inline constexpr std::size_t kStagedPayloadLimit = 1048576;

// The object form (exactly `tool` and `op`, texts, and an optional `options` object) or the
// array form ([tool, op] or [tool, op, options]); "invalid_json" otherwise.
ct::base::Result<FrontendContinuation> read_frontend_continuation(const ct::base::json::Json& value);

// The binding text of the credential `params` names (`type` and `name`, empty when not texts)
// for `op` with `params`; the vault's failure when it cannot be read.
ct::base::Result<std::string> compute_credential_binding(const ct::vault::Vault& vault, std::string_view op,
                                                         const ct::base::json::Json& params);

// The operation `op` with `params` of the live session `session_id` as a request for the
// approval pipeline: the session's agent, the stored credential, the cleaned purpose, the
// HTTP target, the tier, the scope options of the owner's grant mode and the staged
// parameters. Codes: "session_expired", "state_unavailable", "invalid_operation",
// "policy_denied_t3", "invalid_credential", "purpose_required", "invalid_json",
// "invalid_continuation", "invalid_http_request", "payload_too_large". Nothing is stored.
boost::asio::awaitable<ct::base::Result<OperationRequest>> continue_frontend_operation(
    RemoteRuntime& runtime, LiveSessionRegistry& sessions, std::string session_id, std::string op,
    ct::base::json::Json params, bool owner_present);

// What a session lends the run of an approved operation: its one-permit operation lock, its
// vault and context, the local dispatcher over a vault handle bound to the one credential,
// and nothing else.
struct SessionOperationParts {
    std::shared_ptr<ct::async::AsyncLock> permit;
    std::shared_ptr<ct::vault::Vault> vault;
    ct::ipc::ClientContext context;
    std::function<boost::asio::awaitable<ct::base::Result<JsonBox>>(const ct::vault::Vault& bound, std::size_t op,
                                                                    JsonBox params)>
        dispatch;
};

// Runs an approved operation inside its session and writes its vault audit record {op,
// session, client, ok}: the dispatcher's result, or "credential_operation_failed" for every
// refusal (unknown credential, another binding, no purpose, a kind that does not fit, a
// failed run or audit).
boost::asio::awaitable<ct::base::Result<JsonBox>> run_session_operation(SessionOperationParts parts, std::string op,
                                                                        JsonBox params, std::string binding);

// The run of an approved request with its staged parameters (wiped once used): the live
// session and its agent checked against the request, then a gateway forward's binding
// ({"http_forward_authorized": true}) or the session's run of the operation.
boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(LiveSessionRegistry& sessions,
                                                                            JsonBox canonical,
                                                                            ExecutionBinding staged);

}  // namespace ct::remote
