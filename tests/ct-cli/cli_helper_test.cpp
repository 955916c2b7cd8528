// The installed ct-cli against a running staged helper whose owner's agent is the scripted
// fake agent: first set-up on a terminal, the vault commands' round trip, the audit
// command, help and word errors before any dialog, the device-key test and the status report, and
// a measurement of a whole get run by hand. These need root and skip elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_with_helper.hpp"
#include "ct-base/crypto.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::cli {
namespace {

using namespace std::chrono_literals;
using namespace ct::test;
using namespace ct::cli::testing;

// Goes from refused entries to a finished set-up, then shows that repeating the command or testing
// the key changes nothing. The audit log is the measure at each stage: empty after the cancelled
// run, one line after the real one, and still one at the end.
TEST_F(CliWithHelper, FirstSetUpOnATerminal) {
    // "short", then two different long entries: each new round says why it came.
    const TerminalRun refused = run_on_terminal(
        argv({"setup-hello"}), env_,
        {{kIntroduction, "short\r"},
         {"Recovery passphrase must be", "first-entry-xyzzy-1\r"},
         {kConfirm, "second-entry-xyzzy-2\r"},
         {"The entries do not match", "\x04"}});
    EXPECT_EQ(refused.exit_code, 1);
    // "short" has 5 bytes and the minimum is 12. The search spans the prompt, the reason and the
    // start of the next prompt, so it also pins their order and the blank line between them.
    EXPECT_NE(refused.terminal.find("without the hardware: \r\nRecovery passphrase must be 12–1024 bytes; use a "
                                    "separate long passphrase\r\n\r\nEnter a separate recovery passphrase"),
              std::string::npos)
        << refused.terminal;
    EXPECT_NE(refused.terminal.find(std::string(kConfirm) +
                                    "\r\nThe entries do not match; please try again.\r\n\r\nEnter a separate recovery "
                                    "passphrase"),
              std::string::npos)
        << refused.terminal;
    EXPECT_NE(refused.terminal.find("corsanth: Recovery passphrase entry cancelled or failed\r\n"), std::string::npos);
    // Both long entries contain "xyzzy", so this one search covers the two of them.
    EXPECT_EQ(refused.terminal.find("xyzzy"), std::string::npos);  // never echoed
    EXPECT_EQ(refused.terminal.find("short"), std::string::npos);
    // A cancelled set-up must leave neither a vault file nor an audit line; otherwise the set-up
    // that follows would not start from nothing.
    EXPECT_FALSE(std::filesystem::exists(install_.data_dir() / "vault.enc"));
    EXPECT_TRUE(audit_lines().empty());

    initialise();
    auto lines = audit_lines();
    // Stops the test here if the count is wrong, because lines[0] on an empty list would be
    // undefined behaviour.
    ASSERT_EQ(lines.size(), 1u);
    // The audit log names the operation setup-enclave, although the command typed is setup-hello.
    EXPECT_EQ(lines[0]["op"], "setup-enclave");
    EXPECT_EQ(lines[0]["ok"], true);

    // A second set-up counts as success: exit code 0, a notice, and no new audit line.
    const ProgramResult again = cli({"setup-hello"});
    EXPECT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(again.out, "Device key is already configured\n");
    EXPECT_EQ(audit_lines().size(), 1u);

    const ProgramResult test = cli({"hello-test"});
    EXPECT_EQ(test.exit_code(), 0) << test.err;
    EXPECT_EQ(test.out, "Device key verification passed; vault unchanged\n");
    EXPECT_EQ(audit_lines().size(), 1u);
}

// Stores one credential and follows it through reading, listing, refusals and terminal output.
// Later steps rely on openai/work from the first set, so their order matters.
TEST_F(CliWithHelper, VaultCommandsRoundTrip) {
    initialise();
    // Only the first set runs with SUDO_USER. Its value appears as the user in that command's
    // audit line, while the later commands without it are logged with a null user.
    const Environment sudo{{"SUDO_USER", "alice"}};
    const Words set_words{"set", "openai", "work", "--desc", "test key", "--attr", "env=dev"};
    const ProgramResult set = cli(set_words, "sk-test-Zq8Lm3Pv7Rt2", sudo);
    ASSERT_EQ(set.exit_code(), 0) << set.err;
    // The type did not exist yet, so set creates it and says so before reporting the saved
    // credential.
    EXPECT_EQ(set.out, "Credential type \"openai\" did not exist and was created\nSaved openai/work\n");
    EXPECT_EQ(audit_lines().back()["client"], (nlohmann::json{{"client", "corsanth-cli"}, {"user", "alice"}}));

    // Through a pipe the value comes out exactly as stored, with no line feed added, so a program
    // reading it gets nothing extra.
    EXPECT_EQ(cli({"get", "openai", "work"}).out, "sk-test-Zq8Lm3Pv7Rt2");
    EXPECT_EQ(cli({"list"}).out, "openai/work\ttest key\tenv=dev\n");
    EXPECT_EQ(cli({"types"}).out, "openai\t1\t\n");
    // The language changes the way the count is written; the tabs between the columns stay, so the
    // line still splits into the same fields.
    EXPECT_EQ(cli({"--lang", "zh", "types"}).out, "openai\t1 个\t\n");
    EXPECT_EQ(audit_lines().back()["client"], (nlohmann::json{{"client", "corsanth-cli"}, {"user", nullptr}}));

    // The same words again, this time without --overwrite on an existing credential: the command
    // fails and the stored value is not replaced, as the terminal read at the end of this test
    // shows.
    const ProgramResult again = cli(set_words, "other");
    EXPECT_EQ(again.exit_code(), 1);
    EXPECT_EQ(again.err, "corsanth: Credential openai/work already exists; add --overwrite to replace it\n");

    const std::size_t lines_before = audit_lines().size();
    // The input is nothing but a line end, which does not count as part of the value. What remains
    // is empty and is refused before an audit line is written.
    const ProgramResult empty = cli({"set", "a", "b"}, "\r\n");
    EXPECT_EQ(empty.exit_code(), 1);
    EXPECT_EQ(empty.err, "corsanth: Value must not be empty\n");
    EXPECT_EQ(audit_lines().size(), lines_before);

    const ProgramResult not_empty = cli({"delete-type", "openai"});
    EXPECT_EQ(not_empty.exit_code(), 1);
    EXPECT_EQ(not_empty.err, "corsanth: Credential type \"openai\" still has 1 credential(s); delete them first\n");
    // Unlike the empty value above, this refusal is recorded: the log gains a deleteType line with
    // ok set to false.
    EXPECT_EQ(audit_lines().back()["op"], "deleteType");
    EXPECT_EQ(audit_lines().back()["ok"], false);

    // A description with an escape sequence and a line feed: escaped on the owner's terminal,
    // byte for byte through a pipe.
    ASSERT_EQ(cli({"set", "t", "n", "--desc", "\x1b[2J\n"}, "v").exit_code(), 0);
    const TerminalRun listed = run_on_terminal(argv({"list", "t"}), env_, {}, true);
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_NE(listed.terminal.find("t/n\t\\u001b[2J\\u000a\r\n"), std::string::npos) << listed.terminal;
    // Two line feeds end the output: the first belongs to the description, the second closes the
    // row.
    EXPECT_EQ(cli({"list", "t"}).out, "t/n\t\x1b[2J\n\n");
    const TerminalRun value = run_on_terminal(argv({"get", "openai", "work"}), env_, {}, true);
    // On a terminal the value is followed by a line end, which the piped read above did not have.
    EXPECT_NE(value.terminal.find("sk-test-Zq8Lm3Pv7Rt2\r\n"), std::string::npos);
}

// Fills the log past the default of 50 lines and checks how the count argument is read.
TEST_F(CliWithHelper, AuditShowsTheLastLines) {
    initialise();
    {
        // Opened for appending, so the set-up's line stays in front. With the 60 fillers the log
        // holds 61 lines, enough to tell the default of 50 from printing everything.
        const int fd = ::open((install_.data_dir() / "audit.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 60; ++i) {
            const std::string line = "{\"op\":\"filler\",\"n\":" + std::to_string(i) + "}\n";
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        ::close(fd);
    }
    // Runs the command and counts line feeds, which equals the number of log lines shown because
    // each one ends in a line feed.
    auto lines_of = [&](const Words& words) {
        const ProgramResult run = cli(words);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        return std::count(run.out.begin(), run.out.end(), '\n');
    };
    // Zero is a valid count and gives an empty listing, printed as a bare line feed.
    EXPECT_EQ(cli({"audit", "0"}).out, "\n");
    EXPECT_EQ(lines_of({"audit", "+5"}), 5);
    // A negative count and a word that is no number both fall back to 50 lines instead of failing,
    // while "+5" above is read as 5.
    EXPECT_EQ(lines_of({"audit", "-5"}), 50);
    EXPECT_EQ(lines_of({"audit", "abc"}), 50);
    EXPECT_EQ(audit_lines().size(), 1u);  // the set-up's line; audit writes none
}

// A command's help and every error its words carry come before the owner is asked anything:
// the owner's agent refuses every dialog and records every request, and none reaches it.
TEST_F(CliWithHelper, HelpAndWordErrorsComeBeforeAnyDialog) {
    // The set-up has to come before the refusing script is written, since it needs the agent's
    // consent.
    initialise();
    const auto agent_log = install_.path() / "fake-agent/requests";
    write_text(install_.path() / "fake-agent/script",
               "refuse Cancelled by the owner\nconfirm refuse Cancelled by the owner\n"
               "authenticate refuse Cancelled by the owner\n",
               0644);
    // Drops the requests recorded during set-up, so that the file's mere existence later proves
    // that some command asked the agent.
    std::filesystem::remove(agent_log);
    // The expected help texts are cut from this golden file, so the command help and the general
    // usage cannot drift apart unnoticed.
    const std::string usage = golden("usage.en.txt");
    // The lines of the usage that start with one of `starts`, in the usage's order.
    const auto usage_lines = [&](std::initializer_list<std::string_view> starts) {
        std::istringstream in(usage);
        std::string out;
        for (std::string line; std::getline(in, line);)
            for (const std::string_view start : starts)
                if (line.starts_with(start)) {
                    out += line + "\n";
                    // One match is enough; without the break a line that fits two of the starts
                    // would be added twice.
                    break;
                }
        return out;
    };
    // Help wins over missing words ("get openai -h") and over complete ones ("delete openai work
    // --help"). For run it is recognised before the "--" that begins the program's own words.
    // setup-enclave shows the line of setup-hello, as both names lead to the same help.
    const std::pair<Words, std::string> helps[] = {
        {{"types", "--help"}, usage_lines({"  types "})},
        {{"list", "-h"}, usage_lines({"  list [type]"})},
        {{"get", "--help"}, usage_lines({"  get <type>"})},
        {{"get", "openai", "-h"}, usage_lines({"  get <type>"})},
        {{"set", "--help"},
         usage_lines({"  set <type>", "      --desc", "      --type-desc", "      --attr", "      --overwrite"})},
        {{"delete", "openai", "work", "--help"}, usage_lines({"  delete <type>"})},
        {{"delete-type", "-h"}, usage_lines({"  delete-type"})},
        {{"audit", "--help"}, usage_lines({"  audit [lines]"})},
        {{"grant-mode", "--help"}, usage_lines({"  grant-mode", "                           Show/set"})},
        {{"scan", "--help"}, usage_lines({"  scan [", "      --report-only"})},
        {{"run", "--help"}, usage_lines({"  run --inject"})},
        {{"run", "--inject", "a/b", "-h", "--", "true"}, usage_lines({"  run --inject"})},
        {{"setup-remote", "--help"}, usage_lines({"  setup-remote"})},
        {{"recovery-read", "get", "-h"}, usage_lines({"  recovery-read"})},
        {{"setup-hello", "--help"}, usage_lines({"  setup-hello"})},
        {{"setup-enclave", "-h"}, usage_lines({"  setup-hello"})},
        {{"rotate-recovery", "--help"}, usage_lines({"  rotate-recovery"})},
    };
    for (const auto& [words, expected] : helps) {
        const ProgramResult help = cli(words);
        EXPECT_EQ(help.exit_code(), 0) << words[0];
        // A start that matches no usage line would give an empty expectation, and a command
        // printing nothing would then pass; this check rules that out.
        EXPECT_NE(expected, "") << words[0];
        EXPECT_EQ(help.out, expected) << words[0];
        EXPECT_EQ(help.err, "") << words[0];
    }

    const std::string bad_type = "Invalid credential type \"OpenAI\": only lowercase letters, digits, _ . - are "
                                 "allowed, must start with a letter or digit, max 64 characters";
    const std::string bad_name = "Invalid credential name \"Work\": only lowercase letters, digits, _ . @ : - are "
                                 "allowed, must start with a letter or digit, max 128 characters";
    const std::string grant_usage =
        "Usage: grant-mode [per-use|per-credential|per-session|remember [hours, 0=forever]|forget]";
    // The cases cover missing words, surplus words, misspelt options, an option without its
    // argument and badly formed names. Commands are case-sensitive, so "Types" is unknown. The
    // hour limit is inclusive: 8760 is 365 days of 24 hours, and 8761 is one too many. The usage
    // loses its last line feed here because the comparison below adds one to every message.
    const std::pair<Words, std::string> refusals[] = {
        {{"types", "openai"}, "Usage: types"},
        {{"list", "openai", "work"}, "Usage: list [type]"},
        {{"list", "OpenAI"}, bad_type},
        {{"get"}, "Usage: get <type> <name>"},
        {{"get", "openai"}, "Usage: get <type> <name>"},
        {{"get", "openai", "work", "again"}, "Usage: get <type> <name>"},
        {{"get", "openai", "Work"}, bad_name},
        {{"set", "openai"}, "Usage: set <type> <name> [options]"},
        {{"set", "openai", "work", "--overwrit"}, "Usage: set <type> <name> [options]"},
        {{"set", "openai", "work", "--desc"}, "--desc requires an argument"},
        {{"set", "OpenAI", "work"}, bad_type},
        {{"delete", "openai"}, "Usage: delete <type> <name>"},
        {{"delete", "openai", "work", "again"}, "Usage: delete <type> <name>"},
        {{"delete-type"}, "Usage: delete-type <type>"},
        {{"delete-type", "openai", "again"}, "Usage: delete-type <type>"},
        {{"audit", "5", "6"}, "Usage: audit [lines]"},
        {{"grant-mode", "perUse"}, grant_usage},
        {{"grant-mode", "per-use", "8", "again"}, grant_usage},
        {{"grant-mode", "forget", "now"}, grant_usage},
        {{"grant-mode", "remember", "8761"}, "Hours must be between 0 and 8760"},
        {{"scan", "--report-onyl"}, "Usage: scan [--report-only]"},
        {{"recovery-read", "get", "openai"}, "Usage: get <type> <name>"},
        {{"run"}, "Usage: corsanth run --inject <type/name> [--inject <type/name>] -- <command> [args]"},
        {{"run", "--inject", "a", "--", "true"}, "--inject requires type/name"},
        {{"setup-hello", "x"}, "This command takes no arguments; never put passphrases on the command line"},
        {{"frobnicate"}, "Unknown command frobnicate\n\n" + usage.substr(0, usage.size() - 1)},
        {{"Types"}, "Unknown command Types\n\n" + usage.substr(0, usage.size() - 1)},
        {{"--json", "types"}, "Unknown command --json\n\n" + usage.substr(0, usage.size() - 1)},
    };
    for (const auto& [words, message] : refusals) {
        const ProgramResult refused = cli(words);
        EXPECT_EQ(refused.exit_code(), 1) << words[0];
        // Errors go to standard error alone, so a program reading the output never mistakes a
        // message for a value.
        EXPECT_EQ(refused.out, "") << words[0];
        EXPECT_EQ(refused.err, "corsanth: " + message + "\n") << words[0];
    }
    // The agent creates this file with its first request, so its absence covers the help calls and
    // the refusals together.
    EXPECT_FALSE(std::filesystem::exists(agent_log)) << read_file(agent_log);

    // The agent would have refused: a command with sound words asks it first (even the audit
    // command, which only reads the log) and ends with its text.
    const ProgramResult audit = cli({"audit", "1"});
    EXPECT_EQ(audit.exit_code(), 1);
    EXPECT_EQ(audit.err, "corsanth: Cancelled by the owner\n");
    std::ifstream log(agent_log);
    std::string first;
    std::getline(log, first);
    // Only the first recorded request is read; its reason tells the owner which command is asking.
    EXPECT_EQ(nlohmann::json::parse(first, nullptr, false).value("reason", ""), "run vault command: audit") << first;
}

// Changes the grant mode through the owner's command line, reads it back after each change, and
// then checks the audit log. The last part adds remote state, after which the same commands must
// fail and leave the settings alone.
TEST_F(CliWithHelper, GrantModeFallsBackToSettingsJson) {
    initialise();
    // A caller the helper does not take for the owner's command line is refused, and the
    // local file is left alone.
    const ProgramResult service = cli({"grant-mode"});
    EXPECT_EQ(service.exit_code(), 1);
    EXPECT_EQ(service.err, "corsanth: The executor or helper rejected the operation (forbidden)\n");
    // The same words as the refused call just above, now run as the owner: with nothing set yet,
    // the mode is per_credential.
    EXPECT_EQ(cli_as_owner({"grant-mode"}).out, "per_credential\n");
    // Each entry pairs a command with the mode shown afterwards. "all" is accepted as another word
    // for per-session. Hours may be fractions, carry a plus sign or use an exponent, so 1e3 gives
    // 1000h, and 0 stands for no time limit.
    const std::pair<Words, std::string> changes[] = {
        {{"grant-mode", "per-session"}, "per_session"},
        {{"grant-mode", "all"}, "per_session"},
        {{"grant-mode", "remember", "1.5"}, "remember (1.5h)"},
        {{"grant-mode", "remember", "0"}, "remember (forever)"},
        {{"grant-mode", "remember", "1e3"}, "remember (1000h)"},
        {{"grant-mode", "remember", "+8"}, "remember (8h)"},
    };
    for (const auto& [words, shown] : changes) {
        const ProgramResult set = cli_as_owner(words);
        EXPECT_EQ(set.exit_code(), 0) << set.err;
        // The confirmation names only the mode; the hours become visible when the mode is read
        // back below.
        EXPECT_EQ(set.out, "Grant mode set to " + std::string(words[1] == "all" || words[1] == "per-session"
                                                                  ? "per_session"
                                                                  : "remember") +
                               " (new sessions)\n");
        EXPECT_EQ(cli_as_owner({"grant-mode"}).out, shown + "\n");
    }
    // The mode words must match exactly, in lower case and with the hyphen.
    for (const Words& words : {Words{"grant-mode", "Per-Use"}, Words{"grant-mode", "perUse"}}) {
        const ProgramResult refused = cli_as_owner(words);
        EXPECT_EQ(refused.exit_code(), 1);
        EXPECT_EQ(refused.err,
                  "corsanth: Usage: grant-mode [per-use|per-credential|per-session|remember [hours, 0=forever]|forget]\n");
    }
    // "inf" and "NaN" get the range message too, not the usage text. A NaN fails every ordered
    // comparison, so a range check has to be written so that it is refused and does not slip
    // through.
    for (const char* hours : {"8761", "-1", "inf", "NaN"}) {
        const ProgramResult refused = cli_as_owner({"grant-mode", "remember", hours});
        EXPECT_EQ(refused.exit_code(), 1);
        EXPECT_EQ(refused.err, "corsanth: Hours must be between 0 and 8760\n") << hours;
    }
    const ProgramResult forget = cli_as_owner({"grant-mode", "forget"});
    EXPECT_EQ(forget.out, "Cleared the remembered authorization\n");

    auto lines = audit_lines();
    // Reads and refused changes leave no line. Setting "all" does leave one, although the mode was
    // per_session already, which is why six changes give six lines and the indexes below follow
    // the order of the table.
    ASSERT_EQ(lines.size(), 8u);  // the set-up, six changes and forget
    EXPECT_EQ(lines[1]["op"], "settings");
    EXPECT_EQ(lines[1]["grant_mode"], "per_session");
    EXPECT_EQ(lines[3]["remember_hours"], 1.5);
    EXPECT_EQ(lines[7]["forget"], true);

    // With remote state on this machine the helper's refusal ends the command instead.
    const std::string before = read_file(install_.data_dir() / "settings.json");
    // The folder has to exist before the file can be written into it.
    std::filesystem::create_directory(install_.data_dir() / "remote");
    write_data_file("remote/vault.enc", "remote state");
    for (const Words& words : {Words{"grant-mode"}, Words{"grant-mode", "per-use"}}) {
        const ProgramResult refused = cli_as_owner(words);
        EXPECT_EQ(refused.exit_code(), 1);
        EXPECT_EQ(refused.err, "corsanth: The relay or helper is unreachable; check the service and relay URL\n");
    }
    EXPECT_EQ(read_file(install_.data_dir() / "settings.json"), before);
    EXPECT_EQ(audit_lines().size(), 8u);
}

// Migrates a vault whose key lies in a file to a device key, then stages what an interrupted
// migration leaves behind. The two leftovers, the file key and the encrypted snapshot, are put
// back in different combinations to show which command removes what.
TEST_F(CliWithHelper, MigrationOfALegacyVault) {
    make_legacy_vault();
    const TerminalRun migrated = with_new_passphrase({"migrate-to-enclave"});
    EXPECT_EQ(migrated.exit_code, 0) << migrated.terminal;
    EXPECT_EQ(migrated.out, "Migrated to device key protection\n");
    // Once the device key protects the vault, the old key file must be gone, as whoever holds it
    // could go round the device.
    EXPECT_FALSE(data_file_exists("master.key"));
    auto lines = audit_lines();
    // Preparing the legacy vault wrote no audit line, so the migration's own is the only one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "migrate-to-enclave");
    EXPECT_EQ(lines[0]["ok"], true);
    const ProgramResult value = cli({"get", "openai", "work"});
    // The value stored before the migration still reads the same under the new protection.
    EXPECT_EQ(value.out, "sk-legacy-value") << value.err;

    // A file key left by an interrupted migration goes with the next setup-hello.
    write_data_file("master.key", std::string(32, 'k'));
    write_data_file("vault.migration-backup.enc", "snapshot");
    const ProgramResult again = cli({"setup-hello"});
    EXPECT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(again.out, "Device key is already configured\n");
    EXPECT_FALSE(data_file_exists("master.key"));
    EXPECT_FALSE(data_file_exists("vault.migration-backup.enc"));
    // The clean-up is logged under its own operation name even though it ran as part of
    // setup-hello.
    EXPECT_EQ(audit_lines().back()["op"], "finish-enclave-migration");

    // This time the snapshot is put back without master.key. No unfinished migration is seen, so
    // setup-hello keeps the snapshot and only recommends the rotation that would remove it.
    write_data_file("vault.migration-backup.enc", "snapshot");
    EXPECT_EQ(cli({"setup-hello"}).out,
              "Device key is already configured\nRecommended: run corsanth rotate-recovery. The vault directory still "
              "holds the encrypted migration snapshot vault.migration-backup.enc, which still opens with the recovery "
              "passphrase used at migration; rotation removes it.\n");
    // The snapshot from the previous step is still there; adding the file key restores the
    // interrupted state, which the explicit command then clears completely.
    write_data_file("master.key", std::string(32, 'k'));
    const ProgramResult finished = cli({"finish-enclave-migration"});
    EXPECT_EQ(finished.exit_code(), 0) << finished.err;
    EXPECT_EQ(finished.out, "Migration cleanup completed\n");
    EXPECT_FALSE(data_file_exists("master.key"));
    EXPECT_FALSE(data_file_exists("vault.migration-backup.enc"));
}

// Follows one stored credential through recovery and rotation, reading it after each to show that
// changing keys loses no data. The steps build on each other: the final check uses the passphrase
// set by the rotation.
TEST_F(CliWithHelper, RecoverAndRotate) {
    // Runs before any set-up, so there is no vault to recover. The command ends with advice and
    // never comes to ask for the passphrase.
    const ProgramResult fresh = cli({"recover-vault"});
    EXPECT_EQ(fresh.exit_code(), 1);
    EXPECT_EQ(fresh.err,
              "corsanth: This vault has no hardware recovery information; restore the backed-up vault.enc to the "
              "vault directory first\n");
    initialise();
    ASSERT_EQ(cli({"set", "openai", "work"}, "sk-kept").exit_code(), 0);

    const std::string prompt = "Enter the vault's recovery passphrase: ";
    const std::string question = "Recover (y) / Cancel (N, default): ";
    const std::size_t lines_before = audit_lines().size();
    // The passphrase is right but the owner declines. That is a choice and not an error, so the
    // exit code is 0, nothing is printed to standard output and no audit line is added.
    const TerminalRun declined =
        run_on_terminal(argv({"recover-vault"}), env_, {{prompt, std::string(kPassphrase) + "\r"}, {question, "n\r"}});
    EXPECT_EQ(declined.exit_code, 0) << declined.terminal;
    EXPECT_EQ(declined.out, "");
    EXPECT_NE(declined.terminal.find("Recover the vault with your passphrase and bind it to a new device key? Existing "
                                     "sessions will be invalidated."),
              std::string::npos)
        << declined.terminal;
    EXPECT_EQ(audit_lines().size(), lines_before);

    const TerminalRun recovered =
        run_on_terminal(argv({"recover-vault"}), env_, {{prompt, std::string(kPassphrase) + "\r"}, {question, "y\r"}});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.terminal;
    EXPECT_EQ(recovered.out, "Recovered and bound to a new device key on this machine\n");
    EXPECT_EQ(audit_lines().back()["op"], "recover-vault");
    EXPECT_EQ(audit_lines().back()["ok"], true);
    // The credential is now opened with the new device key and still has its old value.
    EXPECT_EQ(cli({"get", "openai", "work"}).out, "sk-kept");

    const std::string next = "a different recovery passphrase";
    // Rotation replaces the vault key as well, so the contents must be encrypted anew; the read
    // below confirms that they survived.
    const TerminalRun rotated = with_new_passphrase({"rotate-recovery"}, next);
    EXPECT_EQ(rotated.exit_code, 0) << rotated.terminal;
    EXPECT_EQ(rotated.out,
              "Rotated the hardware key, vault key and recovery passphrase, with device binding. The old passphrase no "
              "longer decrypts the current vault; older vault backups still decrypt with it.\n");
    EXPECT_EQ(audit_lines().back()["op"], "rotate-recovery");
    EXPECT_EQ(cli({"get", "openai", "work"}).out, "sk-kept");
    // Opens the vault with the new passphrase alone, without the device key. The count of 1 is the
    // single credential stored at the start.
    const TerminalRun check =
        run_on_terminal(argv({"recovery-check"}), env_, {{prompt, next + "\r"}});
    EXPECT_EQ(check.exit_code, 0) << check.terminal;
    EXPECT_EQ(check.out, "Recovery passphrase verified: 1 credentials decrypt; no hardware used, vault unchanged\n");
}

// The command collects its passphrase first and meets the missing identity key afterwards, so this
// also shows what a late failure leaves behind: the helper's code on the terminal, no output and
// no remote vault file.
TEST_F(CliWithHelper, SetupRemoteShowsTheHelpersAnswer) {
    // Without a TPM the identity key cannot be made: the remote vault is never created.
    if (std::filesystem::exists("/dev/tpmrm0"))
        GTEST_SKIP() << "this machine has a TPM";
    const TerminalRun setup = with_new_passphrase({"setup-remote", "acct"}, kPassphrase, true);
    EXPECT_EQ(setup.exit_code, 1);
    EXPECT_EQ(setup.out, "");
    EXPECT_NE(setup.terminal.find("corsanth: remote_metadata_unavailable\r\n"), std::string::npos) << setup.terminal;
    // The passphrase was typed during this run and must not appear anywhere in the terminal text.
    EXPECT_EQ(setup.terminal.find(kPassphrase), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(install_.data_dir() / "remote/vault.enc"));
}

// Checks the readable summary and the JSON form of the same report on a machine with a local vault
// and no remote identity.
TEST_F(CliWithHelper, StatusReport) {
    initialise();
    const ProgramResult summary = cli({"status", "--summary"});
    EXPECT_EQ(summary.exit_code(), 0) << summary.err;
    // rfind with position 0 can only match at the very start, so this tests that the output begins
    // with the heading.
    EXPECT_EQ(summary.out.rfind("\n========== Corsanth key protection status ==========\n", 0), 0u) << summary.out;
    EXPECT_NE(summary.out.find("\nScheme: Agent software key (PIN-sealed)\n"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("\nRecovery passphrase: Configured (independent offline recovery path)\n"),
              std::string::npos);

    // "protection" is another word for status: the JSON names the command as "status" whichever
    // word was typed.
    const ProgramResult json = cli_as_owner({"protection", "--json"});
    EXPECT_EQ(json.exit_code(), 0) << json.err;
    // back() on an empty string is undefined, so the test stops here if nothing was printed.
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(json.out.back(), '\n');
    // Compared as raw text because it fixes the order of the keys, which a check on the parsed
    // object would not notice.
    EXPECT_EQ(json.out.rfind(R"({"ok":true,"command":"status","result":{"protection":{)", 0), 0u);
    const auto line = nlohmann::json::parse(json.out);
    EXPECT_EQ(line["result"]["protection"]["provider"], "windows_hello");
    // The missing remote part does not fail the command. The report stays ok, with null for the
    // remote state and the reason in a field of its own.
    EXPECT_EQ(line["result"]["remote"], nullptr);
    // Without a remote identity the helper has no remote part: its code, with our message.
    EXPECT_EQ(line["result"]["remote_error"],
              (nlohmann::json{{"code", "remote_unavailable"},
                              {"message", "The relay or helper is unreachable; check the service and relay URL"}}));
    // Null says that the number of paired devices is not known; a zero would claim that there are
    // none.
    EXPECT_EQ(line["result"]["paired_devices_n"], nullptr);
    // Without a TPM nothing is known of the helper's device keys.
    if (!std::filesystem::exists("/dev/tpmrm0")) {
        EXPECT_EQ(line["result"]["protection"]["remote_identity"],
                  (nlohmann::json{{"evidence", "pcp_machine_key_inventory"}, {"pcp_ecdh", nullptr},
                                  {"pcp_ecdsa", nullptr}, {"ready", false}}));
    }
}

// Runs the same command from two places as the same unelevated user, so that the program's
// location is the only difference between the accepted run and the refused one.
TEST_F(CliWithHelper, UnelevatedStatusNeedsTheInstalledProgram) {
    initialise();
    // The owner's own, unelevated run of the installed program reaches the helper.
    const ProgramResult summary = cli({"status", "--summary"}, {}, {}, kOwner);
    EXPECT_EQ(summary.exit_code(), 0) << summary.err;
    EXPECT_EQ(summary.out.rfind("\n========== Corsanth key protection status ==========\n", 0), 0u) << summary.out;
    EXPECT_NE(summary.out.find("\nScheme: Agent software key (PIN-sealed)\n"), std::string::npos) << summary.out;
    EXPECT_EQ(summary.err, "");

    // A copy of the same program is refused before it connects.
    TempDir dir("ct-cli-copy", 0755);
    const auto copy = dir.path() / "ct-cli";
    // The folder's mode 0755 and the chmod below let the owner reach and execute the copy. Without
    // them the run would fail on file permissions and never get to the program's own refusal.
    std::filesystem::copy_file(install_.program("ct-cli"), copy);
    ::chmod(copy.c_str(), 0755);
    const ProgramResult refused = run_cli({copy.string(), "status", "--summary"}, env_, kOwner);
    // Code 3 is also what a refusal by the helper gives in the test below, but the message here is
    // the program's own.
    EXPECT_EQ(refused.exit_code(), 3);
    EXPECT_EQ(refused.err, "corsanth: Run this command through the installed corsanth CLI\n");
    EXPECT_EQ(refused.out, "");
}

// The remote commands of the staged ct-cli against the staged helper, whose remote runtime
// has not started: no remote identity was made on this machine.
class RemoteCommandsProgram : public CliWithHelper {};

// Compares status, which can still report the local protection, with the device list, which has
// nothing to show without the remote part. The owner's two ways of calling must agree; a service
// running as root is treated differently.
TEST_F(RemoteCommandsProgram, WithoutARemoteIdentity) {
    initialise();
    const std::string unreachable = "The relay or helper is unreachable; check the service and relay URL";
    // The owner's command line, elevated from the owner's login and unelevated.
    const std::vector<std::string> owner_status = argv({"status"}, true);
    const std::vector<std::string> owner_devices = argv({"devices", "list"}, true);
    // The empty value stands for the owner's elevated command line, kOwner for the unelevated one.
    // Both rounds share every expectation, so a difference between the two paths fails the test.
    for (const std::optional<uid_t> unelevated : {std::optional<uid_t>(), std::optional<uid_t>(kOwner)}) {
        const ProgramResult status = unelevated ? cli({"status"}, {}, {}, unelevated) : run_cli(owner_status, env_);
        EXPECT_EQ(status.exit_code(), 0) << status.err;
        // Status prints an indented JSON object first and plain lines after it, so the beginning
        // and the end are checked separately.
        EXPECT_EQ(status.out.rfind("{\n  \"", 0), 0u) << status.out;
        EXPECT_NE(status.out.find("\n  \"provider\": \"windows_hello\",\n"), std::string::npos) << status.out;
        const std::string tail = "}\nRelay: unknown (remote helper unavailable)\nRemote status unavailable: " +
                                 unreachable + "\n";
        // Guards the subtraction on the next line: with a shorter output the unsigned difference
        // would wrap and substr would throw.
        ASSERT_GE(status.out.size(), tail.size()) << status.err;
        EXPECT_EQ(status.out.substr(status.out.size() - tail.size()), tail) << status.out;
        EXPECT_EQ(status.err, "");

        const ProgramResult devices =
            unelevated ? cli({"devices", "list"}, {}, {}, unelevated) : run_cli(owner_devices, env_);
        // Status returned 0 in the same situation; here the remote answer is all the command has,
        // so it ends with code 5.
        EXPECT_EQ(devices.exit_code(), 5) << devices.err;
        EXPECT_EQ(devices.err, "corsanth: " + unreachable + "\n");
        EXPECT_EQ(devices.out, "");
    }
    const ProgramResult json = run_cli(argv({"--json", "devices", "list"}, true), env_);
    EXPECT_EQ(json.exit_code(), 5);
    // With --json the error itself goes to standard output as one JSON line and standard error
    // stays empty, so a calling program has a single place to read. The exit code remains 5.
    EXPECT_EQ(json.out, R"({"error":{"code":"remote_unavailable","message":")" + unreachable + R"("},"ok":false})"
                        "\n");
    EXPECT_EQ(json.err, "");

    // Root without a login (a service) is not the owner's command line: the helper refuses it,
    // which only the summary passes over.
    const ProgramResult summary = cli({"status", "--summary"});
    EXPECT_EQ(summary.exit_code(), 0) << summary.err;
    EXPECT_NE(summary.out.find("\nRemote status unavailable: The executor or helper rejected the operation "
                               "(forbidden)\n"),
              std::string::npos)
        << summary.out;
    // The same caller without --summary: the refusal now ends the command with code 3, and nothing
    // is printed to standard output, not even the local part.
    const ProgramResult refused = cli({"status"});
    EXPECT_EQ(refused.exit_code(), 3);
    EXPECT_EQ(refused.err, "corsanth: The executor or helper rejected the operation (forbidden)\n");
    EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace ct::cli
