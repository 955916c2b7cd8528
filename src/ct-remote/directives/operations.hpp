// The directives/ folder owns the directives between paired devices: their state and ledger,
// issuing, the inbound ones and their application, device revocation by directive, status and
// pages. It calls grants/, store/, state/, envelopes/ and the root, and approvals/execute.hpp for
// the approved operation a directive runs, the one arrow out of here that goes up.
//
// The fourteen directive operations: the approval level each needs, judged against the
// directive state, and what each does on this device inside the directive's transaction, with
// the result state it reports back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::string_view kInvalidDirective = "invalid_directive";
inline constexpr std::uint64_t kMaxDirectiveSeconds = 86400;
// The runtime budget a status report answers a query_status directive with.
inline constexpr std::uint64_t kQueryStatusBudgetSecs = 60;

// The level a directive's signature must have, read from `args` directly: strong for making
// the grant mode more permissive, lengthening the unlock time-to-live, adding, changing or
// lengthening an approval class, renaming this device and revoking a device; quick for the
// rest. "invalid_directive" for unusable arguments, "missing_state" when set_mode or
// set_unlock_ttl meets a state without its current value.
ct::base::Result<ct::records::ApprovalLevel> required_directive_level(const ct::records::Directive& directive,
                                                                      const ct::records::DirectiveStateWire& state);

// Whether a class's `match` cannot be stored: empty, or a member other than "host" or
// "credential", or one not holding a text.
bool class_match_is_invalid(const ct::base::json::Json& match);

// An operation's result state (an object) and the approvals it cancelled, whose waits end
// once the transaction committed.
struct DirectiveOutcome {
    ct::base::json::Json state = ct::base::json::Json::object();
    std::vector<std::string> released;
};

// Runs `op` with `args` inside the caller's transaction under the state lock; `set_by` tags
// every setting and audit entry it writes. "invalid_directive" for arguments the op's
// record refuses, the op's own codes; any failure leaves the transaction to be rolled back.
ct::base::Result<DirectiveOutcome> run_directive_operation(RemoteRuntime& runtime, StateGuard& state,
                                                           ct::records::DirectiveOp op,
                                                           const ct::base::json::Json& args, std::string_view set_by,
                                                           std::int64_t now);

}  // namespace ct::remote
