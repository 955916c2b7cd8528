// `pair`: an offer made here or joined from another device's URI, the safety code compared on
// both devices and confirmed by the owner, then the wait for the other side. The pairing
// itself lives in the helper; this side holds the deadline, asks the owner and polls.
#pragma once

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/records.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// `pair --new` (no URI) or `pair <uri>`. Outputs before the last are printed as they come.
RemoteOutcome<RemoteSuccess> run_pair(const RemoteEnvironment& env, const remote_command::Pair& command, bool json);

// `pair --resume`: the helper's pending pairing, taken up where the owner left it.
RemoteOutcome<RemoteSuccess> run_pair_resume(const RemoteEnvironment& env, bool json);

// The safety code (waited for until it is known), the owner's two answers, the confirmation,
// and with `wait_for_completion` the wait for the other side. Every wait ends at the smaller of
// now + 600 s and the answer's `expires_at`.
RemoteOutcome<RemoteSuccess> confirm_pairing(const RemoteEnvironment& env, const PairStarted& answer, bool json,
                                             bool wait_for_completion);

}  // namespace ct::cli
