#include "ct-cli/remote_commands.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "ct-cli/remote_ipc.hpp"
#include "ct-cli/remote_output.hpp"
#include "ct-cli/remote_usage.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/pipe_client.hpp"
#include "ct-platform/protection_probe.hpp"
#include "ct-platform/protection_render.hpp"

namespace ct::cli {

using base::json::Json;
using i18n::pick_text;

namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

RemoteCommandError remote_commands_unavailable() {
    return RemoteCommandError{"remote_unavailable",
                              pick_text("远程审批命令尚未提供", "Remote approval commands are not available yet"), {}};
}

RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteCommand& command,
                                                     const platform::PipeConnector& connect) {
    if (const auto* help = std::get_if<remote_command::Help>(&command))
        return RemoteSuccess(HelpResult{usage_text(help->command)});
    if (!std::holds_alternative<remote_command::Status>(command))
        return remote_commands_unavailable();
    auto report = platform::run_protection_probe(platform::kProbeDeadline, connect);
    if (!report.ok()) {
        // The probe's own text tells the owner what went wrong; the code sorts it into the
        // exit statuses: a deadline that passed, or a helper that could not be used.
        const char* code = platform::is_timed_out(report.error()) ? "timeout" : "ipc_unavailable";
        return RemoteCommandError{code, report.error().message, {}};
    }
    // Until the remote status can be read, `remote` and `paired_devices_n` are null and
    // `remote_error` says why.
    return RemoteSuccess(StatusResult{std::move(**report), std::nullopt, remote_commands_unavailable(), std::nullopt});
}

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
        text = print_remote_result(success, console.stdout_is_console(), summary);
    }
    text.push_back('\n');
    if (auto written = console.write_out(text); !written.ok())
        return io_error_to_cli_error(written.error());
    return std::nullopt;
}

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
