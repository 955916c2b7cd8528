/*
 * Connects a parsed command to its handler, prints the outcome and maps error codes to exit
 * statuses. The three steps are separate: dispatch returns a success or an error, the caller hands
 * a success to print_remote_json, and an error's code goes to remote_exit_status. No state is kept
 * here; what a handler needs comes in through the environment and the command value.
 */
#include "ct-cli/remote/commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/approvals.hpp"
#include "ct-cli/remote/audit.hpp"
#include "ct-cli/remote/devices.hpp"
#include "ct-cli/remote/directives.hpp"
#include "ct-cli/remote/grants.hpp"
#include "ct-cli/remote/ipc.hpp"
#include "ct-cli/remote/output.hpp"
#include "ct-cli/remote/pairing.hpp"
#include "ct-cli/remote/relay_commands.hpp"
#include "ct-cli/remote/usage.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

using base::json::Json;

namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

// Visits the command variant and picks the handler by the static type of the alternative. Handlers
// whose result depends on the output form also get `invocation.json`; the others return the same
// success for JSON and for text, and the form is chosen when it is printed.
RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteInvocation& invocation,
                                                     const RemoteEnvironment& env) {
    namespace rc = remote_command;
    return std::visit(
        [&](const auto& command) -> RemoteOutcome<RemoteSuccess> {
            using C = std::decay_t<decltype(command)>;
            // `if constexpr` is required: the lambda is instantiated once per alternative, and
            // with a plain `if` each handler call would have to compile for every command type.
            if constexpr (std::is_same_v<C, rc::Help>)
                return RemoteSuccess(HelpResult{usage_text(command.command)});
            else if constexpr (std::is_same_v<C, rc::DevicesList>)
                return run_devices_list(env);
            else if constexpr (std::is_same_v<C, rc::DevicesRevoke>)
                return run_devices_revoke(env, command);
            else if constexpr (std::is_same_v<C, rc::DevicesRename>)
                return run_devices_rename(env, command);
            else if constexpr (std::is_same_v<C, rc::Approvals>)
                return run_approvals(env, command, invocation.json);
            else if constexpr (std::is_same_v<C, rc::Decide>)
                return run_decision(env, command);
            else if constexpr (std::is_same_v<C, rc::GrantIssue>)
                return run_grant_issue(env, command);
            else if constexpr (std::is_same_v<C, rc::GrantList>)
                return run_grant_list(env);
            else if constexpr (std::is_same_v<C, rc::GrantRevoke>)
                return run_grant_revoke(env, command);
            else if constexpr (std::is_same_v<C, rc::Remote>)
                return run_directive(env, command);
            else if constexpr (std::is_same_v<C, rc::Status>)
                return run_status(env, command);
            else if constexpr (std::is_same_v<C, rc::RelayInstall>)
                return run_relay_install(env, command);
            else if constexpr (std::is_same_v<C, rc::RelayStatus>)
                return run_relay_status(env, command);
            else if constexpr (std::is_same_v<C, rc::RelaySetUrl>)
                return run_relay_set_url(env, command);
            else if constexpr (std::is_same_v<C, rc::RelayRecover>)
                return run_relay_recover(env, command);
            else if constexpr (std::is_same_v<C, rc::Pair>)
                return run_pair(env, command, invocation.json);
            else if constexpr (std::is_same_v<C, rc::PairResume>)
                return run_pair_resume(env, invocation.json);
            else {
                // Audit is the last case by proof, not by default. A new alternative in the
                // command variant without a branch above stops the build here instead of being run
                // as an audit.
                static_assert(std::is_same_v<C, rc::Audit>);
                return run_audit(env, command);
            }
        },
        invocation.command);
}

// Serves both forms despite its name: `json` selects the line for programs, otherwise the text for
// people is made. `summary` affects only the text form. An empty return means the output was
// written.
std::optional<RemoteCommandError> print_remote_json(Console& console, const RemoteSuccess& success, bool summary,
                                                    bool json) {
    std::string text;
    if (json) {
        // The whole line is built before anything is written: a member that cannot be
        // written prints nothing.
        auto line = remote_success_line(success);
        if (!line)
            return invalid_response_error();
        text = std::move(*line);
    } else {
        // Whether standard output is a console is passed on for the text form only; the JSON line
        // never depends on it.
        text = print_remote_result(success, console.stdout_is_console(), summary);
    }
    text.push_back('\n');
    // Text and LF go out in one call, and its failure is returned so that the command does not end
    // with status 0 after losing its output.
    if (auto written = console.write_out(text); !written.ok())
        return io_error_to_cli_error(written.error());
    return std::nullopt;
}

// The lists are the whole mapping, so a new code gets 3 until it is added to one. For example
// "relay_offline" gives 5, "expired" gives 4, and "forbidden" or "Timeout" gives 3. run_status
// also relies on class 5 to decide which remote errors it may show inside a successful report, so
// moving a code in or out of that list changes the status command too.
int remote_exit_status(std::string_view code) {
    if (one_of(code, {"unknown_device", "invalid_argument", "ambiguous_device"}))
        return 2;
    if (one_of(code, {"timeout", "expired", "pair_timeout", "directive_result_timeout"}))
        return 4;
    if (one_of(code, {"relay_busy", "relay_offline", "ipc_unavailable", "relay_unreachable", "relay_unavailable",
                      "remote_unavailable"}))
        return 5;
    if (one_of(code, {"user_cancelled", "strong_cancelled", "authentication_cancelled",
                      "secondary_confirmation_required"}))
        return 6;
    return 3;
}

}  // namespace ct::cli
