#include "ct-cli/remote/relay_commands.hpp"

#include <string>

#include "ct-base/secret.hpp"
#include "ct-cli/remote/relay_health.hpp"
#include "ct-cli/remote/relay_install.hpp"
#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-cli/remote/records.hpp"
#include "ct-cli/remote/relay_config.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

namespace {

using i18n::pick_text;

// The helper's jobs and the control channel take only these; this command line also takes
// other ports and paths, so the owner hears of the difference once.
void warn_unless_control_channel_origin(const RemoteEnvironment& env, std::string_view text) {
    auto url = check_relay_url(text);
    const auto* parsed = std::get_if<RelayUrl>(&url);
    if (parsed == nullptr)
        return;
    const bool origin = parsed->path.empty() && (parsed->scheme == "http" || parsed->port == 443);
    if (!origin)
        env.console.err(pick_text("警告：relay 控制通道只接受 443 端口的 HTTPS 源地址或回环 HTTP 地址\n",
                                  "Warning: the relay control channel accepts only an HTTPS origin on port 443 or a "
                                  "loopback HTTP address\n"));
}

RemoteOutcome<std::string> chosen_relay_url(const RemoteEnvironment& env, const std::optional<std::string>& given) {
    if (given)
        return *given;
    auto config = read_relay_client_config(env.relay_config);
    if (auto* error = std::get_if<CliError>(&config))
        return std::move(*error);
    return std::move(std::get<RelayClientConfig>(config).relay_url);
}

// Hidden entry on a console; otherwise the first line of standard input, every CR and LF at
// its end removed.
RemoteOutcome<base::SecretString> read_recovery_code(const RemoteEnvironment& env) {
    if (env.console.stdin_is_console()) {
        auto typed = env.console.read_hidden(pick_text("账户恢复码：", "Account recovery code: "));
        if (!typed)
            return io_error_to_cli_error(base::Error::other("hidden input failed"));
        return std::move(*typed);
    }
    auto input = env.console.read_standard_input();
    if (!input.ok())
        return io_error_to_cli_error(input.error());
    std::string_view line = input->view();
    line = line.substr(0, line.find('\n') == std::string_view::npos ? line.size() : line.find('\n') + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return base::SecretString(line);
}

}  // namespace

RemoteOutcome<RemoteSuccess> run_relay_install(const RemoteEnvironment& env, const remote_command::RelayInstall& command) {
    const std::filesystem::path root =
        command.root ? std::filesystem::path(*command.root) : default_relay_install_root(env.relay_config);
    auto installed = write_relay_install(root, command.listen, command.data, command.public_url);
    if (auto* error = std::get_if<CliError>(&installed))
        return std::move(*error);
    warn_unless_control_channel_origin(env, command.public_url);
    if (auto failed = set_relay_url(env.relay_config, command.public_url))
        return std::move(*failed);
    return RemoteSuccess(std::move(std::get<Installed>(installed)));
}

RemoteOutcome<RemoteSuccess> run_relay_status(const RemoteEnvironment& env, const remote_command::RelayStatus& command) {
    auto text = chosen_relay_url(env, command.public_url);
    if (auto* error = std::get_if<CliError>(&text))
        return std::move(*error);
    auto url = check_relay_url(std::get<std::string>(text));
    if (auto* error = std::get_if<CliError>(&url))
        return std::move(*error);
    auto health = relay_health_check(std::get<RelayUrl>(url), env.relay_https);
    if (auto* error = std::get_if<CliError>(&health))
        return std::move(*error);
    return RemoteSuccess(std::get<Health>(health));
}

RemoteOutcome<RemoteSuccess> run_relay_set_url(const RemoteEnvironment& env, const remote_command::RelaySetUrl& command) {
    if (auto failed = set_relay_url(env.relay_config, command.url))
        return std::move(*failed);
    warn_unless_control_channel_origin(env, command.url);
    return RemoteSuccess(RelaySetUrlResult{command.url, env.relay_config});
}

RemoteOutcome<RemoteSuccess> run_relay_recover(const RemoteEnvironment& env, const remote_command::RelayRecover& command) {
    auto relay_url = chosen_relay_url(env, command.public_url);
    if (auto* error = std::get_if<CliError>(&relay_url))
        return std::move(*error);
    auto code = read_recovery_code(env);
    if (auto* error = std::get_if<CliError>(&code))
        return std::move(*error);
    if (!is_recovery_code(std::get<base::SecretString>(code).view()))
        return invalid_argument_error("恢复码必须是 32 字节的 base64url 字符串",
                                      "The recovery code must be a 32-byte base64url value");
    const std::string& url = std::get<std::string>(relay_url);
    const records::AccountRecoverIntent intent{command.account_id, std::move(std::get<base::SecretString>(code)), url,
                                               command.software};
    auto recovered = call_account_recover(account_recover_params(intent), env.ipc());
    if (auto* error = std::get_if<CliError>(&recovered))
        return std::move(*error);
    auto& result = std::get<records::AccountRecoverResult>(recovered);
    if (auto refused = check_recovered_account(result, command.account_id, url))
        return std::move(*refused);
    if (auto failed = save_relay_binding(env.relay_config, result.binding))
        return std::move(*failed);
    return RemoteSuccess(std::move(result));
}

}  // namespace ct::cli
