// The remote commands of the command line: each parsed command goes to its handler, which
// calls the helper's remote operations one connection at a time and ends at its first error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-cli/console.hpp"
#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

// Carries the command out. Only a watching approvals command prints on its way (each change);
// every other result is the caller's to print.
RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteInvocation& invocation,
                                                     const RemoteEnvironment& env);

// With `json`, the line {"ok":true,"command":…,"result":…} and LF on standard output; else
// the text for people and LF. A line that cannot be built is "invalid_response"; a standard
// output that refuses it gives the error of that failure.
std::optional<RemoteCommandError> print_remote_json(Console& console, const RemoteSuccess& success, bool summary,
                                                    bool json);

// 2, 4, 5 or 6 by the error code's class (whole, case-sensitive codes); 3 for every other.
int remote_exit_status(std::string_view code);

}  // namespace ct::cli
