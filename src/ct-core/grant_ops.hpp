// The operations through which a session asks the owner for an approval in advance (grant)
// and reports its grant mode, remembered approval and grants (sessionInfo).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-core/dispatch.hpp"

namespace ct::core {

// grant: without session state only the reference is checked and answered as already
// granted. Otherwise the credential is read; when the session already covers it the answer is
// "already"; else the owner is asked (under the unlock gate) with a prompt naming the
// credential and what the grant allows, and the approval is recorded only if the settings did
// not become stricter and the credential did not change meanwhile.
boost::asio::awaitable<DispatchResult> run_grant(DispatchContext& context, const base::json::Json& params);

// The request road's check before an operation whose grant bit is set: the reference of
// params `type` and `name` (its check's failure is the request's), then the session's
// approval of this use. Only in per_use is the credential read for the use's fingerprint; a
// credential that cannot be read then fails the request with the vault's message. An
// unapproved use fails with "[GRANT_REQUIRED] " followed by the reference.
base::Status require_session_grant(SessionGrants& grants, const vault::Vault& vault, DispatchOp op,
                                   const base::json::Json& params);

// sessionInfo: the grant status of the current settings and the session, with the vault's
// key-protection report and the client's agent_trust; the settings are read through the
// session's blocking step.
boost::asio::awaitable<DispatchResult> run_session_info(DispatchContext& context);

}  // namespace ct::core
