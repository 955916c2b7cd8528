#include "ct-cli/remote_commands.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/pipe_client.hpp"
#include "ct-platform/protection_probe.hpp"
#include "ct-platform/protection_render.hpp"

namespace ct::cli {

using base::json::Json;
using i18n::pick_text;

namespace {

constexpr std::size_t kMaxArgumentBytes = 4096;

RemoteCommandError invalid_argument(std::string_view zh, std::string_view en) {
    return RemoteCommandError{"invalid_argument", pick_text(zh, en), {}};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
    const std::u16string units = base::encode_utf16(text);
    return std::any_of(units.begin(), units.end(), [](char16_t u) { return is_control(u); });
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

// The option scanner for commands whose options are all flags: a word that names one of
// `flags` (without "=") sets it; any other word is a positional.
RemoteOutcome<std::vector<std::string>> scan_flags(const std::vector<std::string>& words,
                                                   std::initializer_list<std::string_view> flags,
                                                   std::vector<std::string>& given) {
    std::vector<std::string> positionals;
    for (const std::string& word : words) {
        if (one_of(word, flags)) {
            if (std::find(given.begin(), given.end(), word) != given.end())
                return invalid_argument("选项不能重复", "An option cannot be repeated");
            given.push_back(word);
            continue;
        }
        if (word.empty() || word.size() > kMaxArgumentBytes || has_control_character(word))
            return invalid_argument("参数不能为空、过长或含控制字符",
                                    "An argument is empty, too long or contains control characters");
        if (word.front() == '-')
            return invalid_argument("未知选项；请查看 --help", "Unknown option; see --help");
        positionals.push_back(word);
    }
    return positionals;
}

RemoteOutcome<RemoteCommand> parse_status(const std::vector<std::string>& rest) {
    std::vector<std::string> given;
    auto scanned = scan_flags(rest, {"--summary"}, given);
    if (auto* error = std::get_if<RemoteCommandError>(&scanned))
        return std::move(*error);
    if (!std::get<std::vector<std::string>>(scanned).empty())
        return invalid_argument("命令参数数量不正确；请查看 --help", "Incorrect number of command arguments; see --help");
    return RemoteCommand{RemoteCommandKind::status, "status", !given.empty()};
}

}  // namespace

RemoteCommandError remote_commands_unavailable() {
    return RemoteCommandError{"remote_unavailable",
                              pick_text("远程审批命令尚未提供", "Remote approval commands are not available yet"), {}};
}

RemoteOutcome<RemoteInvocation> parse_remote_args(const std::vector<std::string>& all_words) {
    const auto json_words = std::count(all_words.begin(), all_words.end(), "--json");
    if (json_words > 1)
        return invalid_argument("--json 不能重复", "--json cannot be repeated");
    std::vector<std::string> words;
    std::copy_if(all_words.begin(), all_words.end(), std::back_inserter(words),
                 [](const std::string& w) { return w != "--json"; });
    if (words.empty())
        return invalid_argument("缺少命令", "A command is required");

    RemoteInvocation invocation;
    invocation.json = json_words == 1;
    const std::string& first = words.front();
    if (std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; })) {
        invocation.command = RemoteCommand{RemoteCommandKind::help, first, false};
        return invocation;
    }
    if (first == "status" || first == "protection") {
        auto parsed = parse_status(std::vector<std::string>(words.begin() + 1, words.end()));
        if (auto* error = std::get_if<RemoteCommandError>(&parsed))
            return std::move(*error);
        invocation.command = std::get<RemoteCommand>(std::move(parsed));
        invocation.command.word = first;
        return invocation;
    }
    if (one_of(first, {"pair", "approve", "deny", "approvals", "devices", "audit", "relay", "grant", "remote"})) {
        invocation.command = RemoteCommand{RemoteCommandKind::unavailable, first, false};
        return invocation;
    }
    return invalid_argument("未知远程命令", "Unknown remote command");
}

RemoteOutcome<RemoteSuccess> dispatch_remote_command(const RemoteCommand& command,
                                                     const platform::PipeConnector& connect) {
    const bool status_word = command.word == "status" || command.word == "protection";
    if (command.kind == RemoteCommandKind::help && status_word)
        return RemoteSuccess(HelpResult{status_usage_text()});
    if (command.kind != RemoteCommandKind::status)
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
    } else if (const auto* help = std::get_if<HelpResult>(&success)) {
        text = help->text;
    } else if (const auto* status = std::get_if<StatusResult>(&success)) {
        if (summary)
            text = platform::render_protection_status(status->protection);
        else
            text = base::json::to_std(status->protection.dump(2, ' ', false, Json::error_handler_t::replace));
    } else {
        // The commands that give the other kinds bring their human forms; until then their
        // record is shown as it is written for scripts.
        auto line = remote_success_line(success);
        if (!line)
            return invalid_response_error();
        text = std::move(*line);
    }
    text.push_back('\n');
    if (auto written = console.write_out(text); !written.ok())
        return RemoteCommandError{"ipc_unavailable", written.error().message, {}};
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

std::string status_usage_text() {
    return pick_text("用法：corsanth <命令> [--json]", "Usage: corsanth <command> [--json]") + "\n\nstatus [--summary]\n\n" +
           pick_text("设备可使用 id、标签或 *。密钥、签名及认证由 helper 处理。无人值守必须在终端输入执行端标签。",
                     "Devices accept an id, label or *. The helper owns keys, signatures and authentication. "
                     "Unattended mode requires typing the executor label in a terminal.");
}

}  // namespace ct::cli
