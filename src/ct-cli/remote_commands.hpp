// The remote commands of the command line as far as they are carried out yet: help for every
// command and the status report (`status`, `protection`); every other parsed command answers
// "remote_unavailable" until its handler is built. The parsing, the record shapes (the success
// line, the status result, the error forms) are those of the finished commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-cli/console.hpp"
#include "ct-cli/remote_errors.hpp"
#include "ct-cli/remote_grammar.hpp"
#include "ct-cli/remote_success.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

// "remote_unavailable" with the text that the command is not carried out yet.
RemoteCommandError remote_commands_unavailable();

// Carries the command out: help by its word, the protection probe for `status` (5 s deadline;
// `connect` defaults to the helper's socket).
RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteCommand& command,
                                                     const platform::PipeConnector& connect = {});

// With `json`, the line {"ok":true,"command":…,"result":…} and LF on standard output; else
// the text for people and LF. A line that cannot be built is "invalid_response"; a standard
// output that refuses it gives the error of that failure.
std::optional<RemoteCommandError> print_remote_json(Console& console, const RemoteSuccess& success, bool summary,
                                                    bool json);

// 2, 4, 5 or 6 by the error code's class; 3 for every other code.
int remote_exit_status(std::string_view code);

}  // namespace ct::cli
