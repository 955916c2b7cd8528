// The remote/ folder owns the owner's remote commands: their grammar, their calls to the helper's
// remote operations and to the relay client, and what they print. It calls the command line's
// common parts (console, approval_hook, hardware_key_command) and os/. The dispatcher enters it
// here; besides, `run` uses check_trusted_cli below and `grant-mode` reads the settings through
// settings.hpp.
//
// The remote command entry: which command lines are remote commands or the status report,
// the check that the running program is the installed one, and the exit status of the
// outcome. None of it needs an elevated process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ct-cli/console.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

// True when one of the words is "--remote".
bool has_remote_flag(const std::vector<std::string>& words);

// Leading "--json" words skipped, the first other word decides: pair, deny, relay, grant,
// remote, status, devices, approve, approvals, protection; audit only with --remote
// anywhere among the words.
bool is_remote_command(const std::vector<std::string>& words);

// Whether the running program is the installed CLI: its /proc/self/exe path equal component by
// component to the installed program's, the same file, and that file trusted against every
// kind of write. The error of reading the own path when it cannot be read.
base::Result<bool> running_installed_cli();

// Nothing when the running program may run remote commands, else the "untrusted_cli" error
// (or "ipc_unavailable" when its own path cannot be read). Unelevated: the program's path is
// exactly the installed program's, it is that file, and the file passes the file check.
// Otherwise (elevated, identity unknown, or the first rule failed) require_elevated_install
// decides.
std::optional<RemoteCommandError> check_trusted_cli();

// Checks the program (before anything else, help included), then parses, runs and prints the
// command; gives the exit status. Errors go to standard output as JSON when any word is
// --json, else to standard error. `connect` defaults to the helper's socket.
int remote_command_entry(const std::vector<std::string>& words, Console& console,
                         const platform::PipeConnector& connect = {});
// The same with everything the commands reach given (tests: clock, pause, hooks).
int remote_command_entry(const std::vector<std::string>& words, const RemoteEnvironment& env);
// What remote_command_entry runs once the program check has passed.
int run_remote_words(const std::vector<std::string>& words, const RemoteEnvironment& env);

}  // namespace ct::cli
