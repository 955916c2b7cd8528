// The approvals that wait for a decision: listed once, watched (every change printed, and the
// owner's hook run for each approval a device allowed while watching), and decided by the
// owner (approve, deny).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The extra member `decision_seq` when it is an integer from 0 to 2^64-1; else none.
std::optional<std::uint64_t> decision_seq(const ApprovalHistory& entry);

// Without watching: one listing. Watching: polls until a failure ends it (its error is the
// outcome), printing each result that differs from the one printed last (`json`: JSON lines).
RemoteOutcome<RemoteSuccess> run_approvals(const RemoteEnvironment& env, const remote_command::Approvals& c,
                                           bool json);

RemoteOutcome<RemoteSuccess> run_decision(const RemoteEnvironment& env, const remote_command::Decide& c);

}  // namespace ct::cli
