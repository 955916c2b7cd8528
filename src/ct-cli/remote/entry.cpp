/*
 * Decides whether the words belong to the remote commands, checks which program file is running,
 * and carries a command from its words to an exit status. remote_command_entry makes that check
 * before anything is parsed and then calls run_remote_words, which parses, dispatches, prints and
 * returns the status. Errors on this path leave through report_failure, so their output form and
 * status are chosen in one place.
 */
#include "ct-cli/remote/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ct-base/paths.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/elevation.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-platform/trust.hpp"

namespace ct::cli {

namespace fs = std::filesystem;

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
    // The four-iterator form also compares lengths, so a path that is merely the beginning of the
    // other is not equal. Comparing components ignores doubled separators, but ".." and links are
    // not resolved.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

RemoteCommandError untrusted_cli() {
    return RemoteCommandError{"untrusted_cli",
                              i18n::pick_text("请通过已安装的 corsanth 命令运行",
                                              "Run this command through the installed corsanth CLI"),
                              {}};
}

}  // namespace

bool has_remote_flag(const std::vector<std::string>& words) {
    return std::find(words.begin(), words.end(), "--remote") != words.end();
}

bool is_remote_command(const std::vector<std::string>& words) {
    // Only "--json" may stand before the command word: `--json status` is remote, while another
    // leading option makes the answer false.
    const auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) { return w != "--json"; });
    if (first == words.end())
        return false;
    static const char* const kRemoteWords[] = {"pair",    "deny",    "relay",     "grant",     "remote",
                                               "status",  "devices", "approve",   "approvals", "protection"};
    if (std::find(std::begin(kRemoteWords), std::end(kRemoteWords), *first) != std::end(kRemoteWords))
        return true;
    // "audit" alone is not a remote command; the flag may stand anywhere among the words.
    return *first == "audit" && has_remote_flag(words);
}

// An error means that the program's own path could not be read, which differs from false, a path
// that was read but did not pass. The tests run left to right and stop at the first that fails, so
// the file's permissions are examined only once both comparisons agree.
base::Result<bool> running_installed_cli() {
    auto own_path = platform::os::read_exe_link(platform::kProcRoot, static_cast<std::uint32_t>(::getpid()));
    if (!own_path.ok())
        return std::move(own_path).error();
    const fs::path installed = base::paths::cli_program();
    return same_components(*own_path, installed) &&
           // The text alone could name a file replaced since this one started.
           platform::compare_file_paths(platform::running_image_path(), installed) &&
           platform::check_file_acl_trusted(installed, platform::kFileWriteMask).ok();
}

// Empty means the command may go on. There are two ways to pass: a process that is not elevated
// and runs the installed program, or one that require_elevated_install accepts. An unknown
// identity is not taken as unelevated and must pass the second way. A failure to read the
// program's own path is reported as "ipc_unavailable", exit status 5, instead of "untrusted_cli",
// status 3.
std::optional<RemoteCommandError> check_trusted_cli() {
    const auto installed_cli = running_installed_cli();
    if (!installed_cli.ok())
        return RemoteCommandError{"ipc_unavailable", installed_cli.error().message, {}};
    const fs::path installed = base::paths::cli_program();
    const auto identity = platform::query_own_identity();
    if (identity && !identity->elevated && *installed_cli)
        return std::nullopt;
    if (platform::require_elevated_install(platform::running_image_path(), installed).ok())
        return std::nullopt;
    return untrusted_cli();
}

int remote_command_entry(const std::vector<std::string>& words, Console& console,
                         const platform::PipeConnector& connect) {
    // The temporary environment lives until the inner call returns, which covers the whole
    // command.
    return remote_command_entry(words, RemoteEnvironment(console, connect));
}

namespace {

bool wants_json(const std::vector<std::string>& words) {
    // Looks at the raw words because the output form is needed for errors that occur before or
    // during parsing, when there is no parsed invocation yet.
    return std::find(words.begin(), words.end(), "--json") != words.end();
}

// Prints `error` (standard output as JSON, else standard error) and gives the exit status.
int report_failure(Console& console, const RemoteCommandError& error, bool json) {
    // A cross-device audit with findings has printed its report already.
    if (error.code == "audit_findings")
        return 3;
    const std::string text = print_remote_error(error, json) + "\n";
    if (json)
        console.out(text);
    else
        console.err(text);
    // The status depends on the code alone and is the same for JSON and text.
    return remote_exit_status(error.code);
}

}  // namespace

int remote_command_entry(const std::vector<std::string>& words, const RemoteEnvironment& env) {
    // Before the words are read at all, help included: a copy of the program elsewhere is
    // refused whatever it was asked.
    if (auto refused = check_trusted_cli())
        return report_failure(env.console, *refused, wants_json(words));
    return run_remote_words(words, env);
}

// Does not check the program file itself; that is done by remote_command_entry before it calls
// this.
int run_remote_words(const std::vector<std::string>& words, const RemoteEnvironment& env) {
    Console& console = env.console;
    const bool json = wants_json(words);
    const auto fail = [&](const RemoteCommandError& error) { return report_failure(console, error, json); };

    auto parsed = parse_remote_args(words);
    if (auto* error = std::get_if<RemoteCommandError>(&parsed))
        return fail(*error);
    const RemoteInvocation& invocation = std::get<RemoteInvocation>(parsed);
    auto outcome = dispatch_remote_command(invocation, env);
    if (auto* error = std::get_if<RemoteCommandError>(&outcome))
        return fail(*error);
    const RemoteSuccess& success = std::get<RemoteSuccess>(outcome);
    const auto* status = std::get_if<remote_command::Status>(&invocation.command);
    const auto* approvals = std::get_if<remote_command::Approvals>(&invocation.command);
    // A watching approvals command printed each of its results itself.
    if (!(approvals && approvals->watch))
        if (auto failed = print_remote_json(console, success, status && status->summary, invocation.json))
            return fail(*failed);
    // Comes after the printing so that the user sees the report even when it has findings. The
    // "audit_findings" error then prints nothing more and only turns the status into 3. If the
    // printing failed, that error has already been returned instead.
    if (const auto* report = std::get_if<Report>(&success); report && !report->consistent())
        return fail(RemoteCommandError{"audit_findings",
                                       i18n::pick_text("远程审计发现差异或查询不完整",
                                                       "Remote audit found differences or incomplete snapshots"),
                                       {}});
    return 0;
}

}  // namespace ct::cli
