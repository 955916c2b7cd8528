/*
 * Takes a command line from argv to an exit status. main_dispatch strips the language choice,
 * sends remote commands to their own entry and answers help; the remaining words go to
 * run_local_command, which checks the install and the words, opens the vault by owner confirmation
 * or recovery, and passes the command on. The order matters: checks that need no vault come before
 * the unlock, and the audit client object is made before the vault is opened. Failures on the
 * local path end in report_error_and_exit, which gives status 1.
 */
#include "ct-cli/dispatch.hpp"

#include <algorithm>
#include <optional>

#include "ct-base/paths.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/grant_mode_command.hpp"
#include "ct-cli/hardware_key_command.hpp"
#include "ct-cli/recovery_commands.hpp"
#include "ct-cli/remote/entry.hpp"
#include "ct-cli/remote/setup.hpp"
#include "ct-cli/run_command.hpp"
#include "ct-cli/scan_command.hpp"
#include "ct-cli/usage.hpp"
#include "ct-cli/vault_commands.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/elevation.hpp"
#include "ct-platform/hardware_key_request.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/process_setup.hpp"
#include "ct-vault/unlock.hpp"

namespace ct::cli {

using i18n::pick_text;

namespace {

constexpr std::size_t kPurposeWordLimit = 24;

bool is_help_word(std::string_view word) { return word == "-h" || word == "help" || word == "--help"; }

// "--help" or "-h" among a command's words; the words after run's "--" are the child's own.
bool asks_for_help(std::string_view word, const std::vector<std::string>& rest) {
    // "run --help -- ls" asks for our help, while "run -- ls --help" does not, because the search
    // stops at the separator. Without a separator the search covers all the words.
    const auto end = word == "run" ? std::find(rest.begin(), rest.end(), "--") : rest.end();
    return std::any_of(rest.begin(), end, [](const std::string& w) { return w == "--help" || w == "-h"; });
}

base::Error unknown_command(std::string_view word) {
    return base::Error::invalid(pick_text("未知命令 ", "Unknown command ") + std::string(word) + "\n\n" + print_usage());
}

// What a command's words can be refused for without the vault, so that the owner is never
// asked to unlock for a command that then fails on its words. The key maintenance words
// refuse their words themselves, before any prompt.
base::Status check_command_words(std::string_view word, const std::vector<std::string>& rest) {
    // Accepted here without a look at the rest, because hardware_key_command checks them itself.
    if (is_hardware_key_word(word))
        return {};
    if (is_vault_command(word))
        return check_vault_command_words(word, rest);
    if (word == "grant-mode") {
        // Parsed here for the error alone; grant_mode_command parses the same words again when it
        // runs.
        auto words = read_grant_mode_words(rest);
        if (!words)
            return std::move(words).error();
        return {};
    }
    if (word == "scan")
        return check_scan_words(rest);
    // A word added to run_opened_vault_command needs a branch here too, otherwise it is refused
    // before the vault is opened.
    return unknown_command(word);
}

// A test build never runs against a real install.
std::optional<std::string> refused_test_build() {
#if CT_TEST_HOOKS
    if (auto staged = platform::os::check_staged_root(); !staged.ok())
        return staged.error().message;
#endif
    // Without CT_TEST_HOOKS this is the whole body, so nothing is refused.
    return std::nullopt;
}

// Everything after the help words: elevation, install location, then the command.
int run_local_command(std::string word, std::vector<std::string> rest, Console& console) {
    // Handled ahead of the identity, install and vault steps below, none of which apply to it. On
    // success the value it gives becomes the exit status.
    if (word == "run") {
        auto status = parse_run_args(rest, console);
        return status.ok() ? *status : report_error_and_exit(console, status.error().message);
    }
    const std::filesystem::path running = platform::running_image_path();
    if (!platform::query_own_identity())
        return report_error_and_exit(console, "Cannot determine the current process identity");
    // The commands below, setup-remote and recovery-read included, get no further unless this
    // check passes.
    if (auto installed = platform::require_elevated_install(running, base::paths::cli_program()); !installed.ok())
        return report_error_and_exit(console, installed.error().message);
    if (word == "setup-remote") {
        auto done = setup_remote(rest, console);
        return done.ok() ? 0 : report_error_and_exit(console, done.error().message);
    }

    const bool recovery = word == "recovery-read";
    if (recovery) {
        if (rest.empty() || (rest.front() != "types" && rest.front() != "list" && rest.front() != "get"))
            return report_error_and_exit(console,
                                         pick_text("用法：recovery-read <types|list [type]|get <type> <name>>",
                                                   "Usage: recovery-read <types|list [type]|get <type> <name>>"));
        // The inner word takes over from here: "recovery-read get db main" goes on as word "get"
        // with rest "db", "main", and its words are checked like those of an ordinary get. Just
        // the three words accepted above can reach the recovery path.
        word = rest.front();
        rest.erase(rest.begin());
    }
    if (auto checked = check_command_words(word, rest); !checked.ok())
        return report_error_and_exit(console, checked.error().message);

    vault::Vault vault = vault::build_data_dir_paths(base::paths::data_dir());
    // Built once with the recovery flag, so a command's audit lines carry the same client object,
    // with the access member when the vault was opened by recovery.
    const base::json::JsonBox client = audit_client_object(recovery);
    if (recovery) {
        if (auto opened = open_for_recovery_read(vault, client, console); !opened.ok())
            return report_error_and_exit(console, opened.error().message);
    } else {
        // Recovery reading never gets here, so no hardware key operation is set up for it. The
        // maintenance words also return before either unlock below and work on the vault paths
        // alone.
        platform::CliHardwareKeyOps keys;
        if (is_hardware_key_word(word)) {
            KeyCommandContext context{console, keys, {}};
            auto done = hardware_key_command(word, rest, vault, client, context);
            return done.ok() ? 0 : report_error_and_exit(console, done.error().message);
        }
        // Every other word waits for the owner's confirmation first, also one that only reads
        // the audit log. A get needs one credential of the document the unlock proves the key
        // with, not the whole document kept.
        if (word == "get" && rest.size() == 2) {
            // The words were checked above, and rest[0] and rest[1] are the type and name. The
            // credential read here is moved into the command; a get with another count of words
            // takes the general unlock.
            auto unlocked = vault::unlock_vault_for_credential(vault, keys, command_unlock_purpose(word), rest[0], rest[1]);
            if (!unlocked.ok())
                return report_error_and_exit(console, unlocked.error().message);
            auto done = run_opened_vault_command(word, rest, vault, client, console, std::move(*unlocked));
            return done.ok() ? 0 : report_error_and_exit(console, done.error().message);
        }
        if (auto unlocked = vault::unlock_vault(vault, keys, command_unlock_purpose(word)); !unlocked.ok())
            return report_error_and_exit(console, unlocked.error().message);
    }

    // Reached after a recovery opening or a general unlock; no credential is passed, so the
    // command has to read what it needs from the opened vault.
    auto done = run_opened_vault_command(word, rest, vault, client, console);
    return done.ok() ? 0 : report_error_and_exit(console, done.error().message);
}

}  // namespace

int report_error_and_exit(Console& console, std::string_view message) {
    std::string line = "corsanth: ";
    line.append(message);
    line.push_back('\n');
    console.err(line);
    return 1;
}

base::Status run_opened_vault_command(std::string_view word, const std::vector<std::string>& rest,
                                      vault::Vault& vault, const base::json::JsonBox& client, Console& console,
                                      std::optional<vault::UnlockedCredential> unlocked) {
    if (word == "scan")
        return scan_config_files(rest, vault, client, console);
    if (word == "grant-mode")
        return grant_mode_command(rest, vault, client, console);
    // Checked again although check_command_words already did, since this function is also declared
    // for other callers.
    if (!is_vault_command(word))
        return unknown_command(word);
    return run_vault_command(word, rest, vault, client, console, std::move(unlocked));
}

std::string command_unlock_purpose(std::string_view word) {
    // The word is cleaned before it is cut, so the limit of 24 applies to the text the owner sees.
    // A "get" gives "run vault command: get".
    return pick_text("在终端执行 ", "run vault command: ") +
           base::truncate_with_ellipsis(base::sanitize_prompt_text(word), kPurposeWordLimit);
}

int main_dispatch(std::vector<std::string> words, Console& console) {
    if (!words.empty() && words.front() == "--lang") {
        // A lone "--lang" passes an empty choice, and min(2, 1) then erases one word instead of
        // running past the end. "--lang en list" erases two and leaves "list". The option is
        // recognised in first place only.
        i18n::set_language(words.size() > 1 ? std::string_view(words[1]) : std::string_view());
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, words.size())));
    }
    // Tested on the complete words and ahead of the help handling, so a remote command deals with
    // its own help words.
    if (is_remote_command(words)) {
        if (auto refused = refused_test_build())
            return report_error_and_exit(console, *refused);
        return remote_command_entry(words, console);
    }
    // An empty command line is treated as a request for help and ends with status 0.
    if (words.empty() || is_help_word(words.front())) {
        console.out(print_usage() + "\n");
        return 0;
    }
    // Copied before the erase, which would otherwise destroy the string being used.
    std::string word = words.front();
    words.erase(words.begin());
    // A command's own usage needs nothing of the install, the helper or the owner.
    if (const auto usage = command_usage(word); usage && asks_for_help(word, words)) {
        console.out(*usage);
        return 0;
    }
    // Comes after help, so usage still prints in a test build, and before anything touches the
    // install.
    if (auto refused = refused_test_build())
        return report_error_and_exit(console, *refused);
    return run_local_command(std::move(word), std::move(words), console);
}

int program_main(int argc, char** argv) {
    // Must stay the first step, ahead of copying the arguments and of any secret being read, so
    // that a later crash is covered.
    platform::os::keep_secrets_out_of_core_dumps();
    std::vector<std::string> words;
    // The program name is skipped; an argc of 0 or 1 leaves no words, which prints the usage.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
        words.emplace_back(argv[i]);
    SystemConsole console;
    return main_dispatch(std::move(words), console);
}

}  // namespace ct::cli
