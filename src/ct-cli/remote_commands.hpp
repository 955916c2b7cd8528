// The remote commands of the command line as far as they exist yet: the status report
// (`status`, `protection`) and help requests for it are carried out; every other remote
// word answers "remote_unavailable" until the remote approval commands are built. The
// record shapes (the success line, the status result, the error forms) are already those
// of the finished commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-cli/console.hpp"
#include "ct-cli/remote_errors.hpp"
#include "ct-cli/remote_results.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

enum class RemoteCommandKind {
    help,         // `word` is the command whose usage is wanted
    status,       // `status` or `protection`; `summary` from --summary
    unavailable,  // a remote command that is not built yet
};

struct RemoteCommand {
    RemoteCommandKind kind = RemoteCommandKind::status;
    std::string word;
    bool summary = false;
};

struct RemoteInvocation {
    RemoteCommand command;
    bool json = false;  // exactly one --json among the words
};

// "remote_unavailable" with the text that the remote approval commands are not built yet.
RemoteCommandError remote_commands_unavailable();

// All the command words (after a leading --lang pair), --json words included.
RemoteOutcome<RemoteInvocation> parse_remote_args(const std::vector<std::string>& words);

// Carries the command out: help for the status report, the protection probe for `status`
// (5 s deadline; `connect` defaults to the helper's socket).
RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteCommand& command,
                                                     const platform::PipeConnector& connect = {});

// With `json`, the line {"ok":true,"command":…,"result":…} and LF on standard output; else
// the human form (the help text; the protection report as pretty JSON or, with `summary`,
// rendered for people) and LF. A standard output that refuses it gives "ipc_unavailable"
// with the system's text.
std::optional<RemoteCommandError> print_remote_json(Console& console, const RemoteSuccess& success, bool summary,
                                                    bool json);

// 2, 4, 5 or 6 by the error code's class; 3 for every other code.
int remote_exit_status(std::string_view code);

// The usage that a help request for `status` or `protection` answers with: the header, an
// empty line, "status [--summary]", an empty line and the footer.
std::string status_usage_text();

}  // namespace ct::cli
