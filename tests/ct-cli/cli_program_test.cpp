// The installed ct-cli as a whole program on a staged install: help from anywhere, the
// elevation and install checks, the first vault set-up refusals, recovery access on a
// terminal, and the remote command entry. These need root (staged installs are root-owned)
// and skip elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "program_runs.hpp"
#include "support/test_relay_program.hpp"

namespace ct::cli {
namespace {

using namespace std::chrono_literals;
using namespace ct::test;
using namespace ct::cli::testing;

constexpr char kValue[] = "sk-test-Zq8Lm3Pv7Rt2";

class CliProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(install_.stage());
        // A copy outside the install that everyone may run.
        copy_ = copy_dir_.path() / "ct-cli";
        std::filesystem::copy_file(build_bin_dir() + "/ct-cli", copy_);
        ::chmod(copy_dir_.path().c_str(), 0755);
        ::chmod(copy_.c_str(), 0755);
    }

    std::filesystem::path installed() const { return install_.program("ct-cli"); }

    // Runs a ct-cli with the words as root, or dropped to `uid`.
    ProgramResult run(const std::filesystem::path& program, const Words& words, std::optional<uid_t> uid = {}) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        Environment env = install_.environment();
        env["CORSANTH_LANG"] = "en";
        return run_cli(argv, env, uid);
    }

    // A vault made by the test tool, with one credential; its key is the test tool's own.
    void make_vault() {
        const auto dir = install_.data_dir().string();
        ASSERT_EQ(run_program({build_bin_dir() + "/ct-test-vault", "init", dir, "--passphrase", kPassphrase})
                      .exit_code(),
                  0);
        ASSERT_EQ(run_program({build_bin_dir() + "/ct-test-vault", "set", dir, "openai", "work", kValue}).exit_code(),
                  0);
    }

    std::vector<nlohmann::json> audit_lines() const { return cli_audit_lines(install_.data_dir() / "audit.log"); }

    StagedInstall install_;
    TempDir copy_dir_{"ct-cli-copy", 0755};
    std::filesystem::path copy_;
};

TEST_F(CliProgram, HelpFromAnyUserAndLocation) {
    const std::pair<Words, const char*> cases[] = {
        {{}, "usage.en.txt"}, {{"help"}, "usage.en.txt"}, {{"-h"}, "usage.en.txt"},
        {{"--help"}, "usage.en.txt"}, {{"--lang", "zh"}, "usage.zh.txt"},
    };
    for (const auto& [words, file] : cases)
        for (const auto& program : {installed(), copy_})
            for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(kOwner)}) {
                const ProgramResult result = run(program, words, uid);
                EXPECT_EQ(result.exit_code(), 0) << program << " " << file;
                EXPECT_EQ(result.out, golden(file)) << program << " " << file;
                EXPECT_EQ(result.err, "");
            }
}

TEST_F(CliProgram, VaultCommandsNeedTheElevatedInstalledProgram) {
    const ProgramResult unelevated = run(installed(), {"types"}, kOwner);
    EXPECT_EQ(unelevated.exit_code(), 1);
    EXPECT_EQ(unelevated.err, "corsanth: must run elevated (or be started by the Corsanth helper service (corsanth-helper))\n");
    EXPECT_EQ(unelevated.out, "");

    const ProgramResult copy = run(copy_, {"types"});
    EXPECT_EQ(copy.exit_code(), 1);
    EXPECT_EQ(copy.err, "corsanth: must run from the install location: " + installed().string() + "\n");

    // Also the words that are not vault commands, and the local audit.
    for (const Words& words : {Words{"frobnicate"}, Words{"audit", "20"}, Words{"--json", "types"}}) {
        const ProgramResult refused = run(installed(), words, kOwner);
        EXPECT_EQ(refused.exit_code(), 1) << words[0];
        EXPECT_EQ(refused.err, "corsanth: must run elevated (or be started by the Corsanth helper service (corsanth-helper))\n");
    }
}

TEST_F(CliProgram, AFreshDataFolderNeedsTheDeviceKeySetUp) {
    const ProgramResult list = run(installed(), {"list"});
    EXPECT_EQ(list.exit_code(), 1);
    EXPECT_EQ(list.err,
              "corsanth: Vaults require a device key; run corsanth setup-hello\n");

    const ProgramResult extra = run(installed(), {"setup-hello", "x"});
    EXPECT_EQ(extra.exit_code(), 1);
    EXPECT_EQ(extra.err, "corsanth: This command takes no arguments; never put passphrases on the command line\n");

    // No helper runs on this install: the session check refuses before any prompt.
    const ProgramResult setup = run(installed(), {"setup-hello"});
    EXPECT_EQ(setup.exit_code(), 1);
    EXPECT_EQ(setup.err, "corsanth: Close all Corsanth / AI sessions and ensure the service is running first\n");
    EXPECT_FALSE(std::filesystem::exists(install_.data_dir() / "vault.enc"));
    EXPECT_FALSE(std::filesystem::exists(install_.data_dir() / "audit.log"));

    // The key maintenance words take no arguments either; without a helper, the ones that
    // check sessions stop there, before any prompt.
    for (const char* word : {"recover-vault", "rotate-recovery", "finish-enclave-migration"}) {
        const ProgramResult refused = run(installed(), {word, "my passphrase"});
        EXPECT_EQ(refused.exit_code(), 1) << word;
        EXPECT_EQ(refused.err,
                  "corsanth: This command takes no arguments; never put passphrases on the command line\n");
    }
    make_vault();
    for (const char* word : {"setup-hello", "recover-vault"}) {
        const ProgramResult stopped = run(installed(), {word});
        EXPECT_EQ(stopped.exit_code(), 1) << word;
        EXPECT_EQ(stopped.err, "corsanth: Close all Corsanth / AI sessions and ensure the service is running first\n");
    }
}

TEST_F(CliProgram, SetupRemoteWordsAreCheckedBeforeThePassphrase) {
    const std::pair<Words, std::string> cases[] = {
        {{"setup-remote"}, "Usage: corsanth setup-remote <account-id> [--software] [--label <label>]"},
        {{"setup-remote", "--software"}, "Usage: corsanth setup-remote <account-id> [--software] [--label <label>]"},
        {{"setup-remote", "acct", "--label"}, "--label requires a value"},
        {{"setup-remote", "acct", "--bogus"}, "Unknown remote setup option"},
    };
    for (const auto& [words, message] : cases) {
        const ProgramResult refused = run(installed(), words);
        EXPECT_EQ(refused.exit_code(), 1) << words.back();
        EXPECT_EQ(refused.err, "corsanth: " + message + "\n");
    }
    // Like every command but the remote ones, it needs the elevated installed program.
    const ProgramResult unelevated = run(installed(), {"setup-remote", "acct"}, kOwner);
    EXPECT_EQ(unelevated.err, "corsanth: must run elevated (or be started by the Corsanth helper service (corsanth-helper))\n");
}

TEST_F(CliProgram, RecoveryCheckOnATerminal) {
    make_vault();
    Environment env = install_.environment();
    env["CORSANTH_LANG"] = "en";
    env["SUDO_USER"] = "alice";
    const std::string prompt = "Enter the vault's recovery passphrase: ";

    const TerminalRun right =
        run_on_terminal({installed().string(), "recovery-check"}, env, {{prompt, std::string(kPassphrase) + "\r"}});
    EXPECT_EQ(right.exit_code, 0) << right.terminal;
    EXPECT_EQ(right.out, "Recovery passphrase verified: 1 credentials decrypt; no hardware used, vault unchanged\n");
    EXPECT_EQ(right.terminal.find(kPassphrase), std::string::npos);  // never echoed

    env.erase("SUDO_USER");
    const TerminalRun wrong = run_on_terminal({installed().string(), "recovery-check"}, env, {{prompt, "wrong one\r"}});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.terminal.find("corsanth: Incorrect recovery passphrase or corrupt recovery data\r\n"),
              std::string::npos)
        << wrong.terminal;

    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["op"], "recovery-check");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["client"], (nlohmann::json{{"client", "corsanth-cli"}, {"user", "alice"}}));
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_EQ(lines[1]["error"], "Incorrect recovery passphrase or corrupt recovery data");
    EXPECT_EQ(lines[1]["client"], (nlohmann::json{{"client", "corsanth-cli"}, {"user", nullptr}}));
}

TEST_F(CliProgram, RecoveryReadOnATerminal) {
    make_vault();
    for (const Words& words : {Words{"recovery-read"}, Words{"recovery-read", "delete", "x", "y"},
                               Words{"recovery-read", "set", "a", "b"}}) {
        const ProgramResult refused = run(installed(), words);
        EXPECT_EQ(refused.exit_code(), 1);
        EXPECT_EQ(refused.err, "corsanth: Usage: recovery-read <types|list [type]|get <type> <name>>\n");
    }
    Environment env = install_.environment();
    env["CORSANTH_LANG"] = "en";
    const TerminalRun read =
        run_on_terminal({installed().string(), "recovery-read", "get", "openai", "work"}, env,
                        {{"Enter the vault's recovery passphrase: ", std::string(kPassphrase) + "\r"}});
    EXPECT_EQ(read.exit_code, 0) << read.terminal;
    EXPECT_EQ(read.out, kValue);  // a pipe: byte for byte, no line feed
    EXPECT_NE(read.terminal.find("Opened the vault read-only with the recovery passphrase (1 credentials); no "
                                 "changes will be made\r\n"),
              std::string::npos)
        << read.terminal;
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["op"], "recoveryUnlock");
    EXPECT_EQ(lines[0]["client"]["access"], "recovery_passphrase_read_only");
    EXPECT_EQ(lines[1]["op"], "get");
    EXPECT_EQ(lines[1]["client"]["access"], "recovery_passphrase_read_only");
}

TEST_F(CliProgram, RemoteCommandEntry) {
    // Unelevated from a copy: refused without saying which rule failed.
    const ProgramResult copy = run(copy_, {"status", "--summary"}, kOwner);
    EXPECT_EQ(copy.exit_code(), 3);
    EXPECT_EQ(copy.err, "corsanth: Run this command through the installed corsanth CLI\n");
    EXPECT_EQ(copy.out, "");

    const ProgramResult doubled = run(installed(), {"--json", "--json", "status"}, kOwner);
    EXPECT_EQ(doubled.exit_code(), 2);
    auto line = base::json::parse(doubled.out);
    ASSERT_TRUE(line.ok()) << doubled.out;
    EXPECT_EQ(line->root()["error"]["code"], "invalid_argument");
    EXPECT_EQ(doubled.err, "");

    // audit with --remote reaches the entry, which passes the installed program, unelevated
    // and elevated, and through the `corsanth` link the install puts on PATH; no helper
    // answers its first page here.
    const std::filesystem::path link = install_.path() / "usr/local/bin/corsanth";
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    for (const auto& program : {installed(), link})
        for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(kOwner)}) {
            const ProgramResult remote = run(program, {"audit", "--remote"}, uid);
            EXPECT_EQ(remote.exit_code(), 5) << program;
            EXPECT_EQ(remote.err, "corsanth: The relay or helper is unreachable; check the service and relay URL\n")
                << program;
        }

    // No helper runs here: the status report fails to reach it, after the program check.
    const ProgramResult status = run(installed(), {"status"}, kOwner);
    EXPECT_EQ(status.exit_code(), 5);
    EXPECT_EQ(status.err.rfind("corsanth: ", 0), 0u);
    EXPECT_EQ(status.err.find("installed corsanth CLI"), std::string::npos) << status.err;
}

// The staged ct-cli with no helper: help requests and grammar errors never contact it.
class RemoteCliProgram : public CliProgram {};

TEST_F(RemoteCliProgram, HelpAndGrammarErrorsWithoutAHelper) {
    const ProgramResult help = run(installed(), {"deny", "--help"}, kOwner);
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.out,
              "Usage: corsanth <command> [--json]\n\ndeny <id> [--reason <text>]\n\nDevices accept an id, label or *. "
              "The helper owns keys, signatures and authentication. Unattended mode requires typing the executor "
              "label in a terminal.\n");
    EXPECT_EQ(help.err, "");

    const ProgramResult doubled = run(installed(), {"approvals", "--json", "--json"}, kOwner);
    EXPECT_EQ(doubled.exit_code(), 2);
    EXPECT_EQ(doubled.out,
              R"({"error":{"code":"invalid_argument","message":"--json cannot be repeated"},"ok":false})" "\n");
    EXPECT_EQ(doubled.err, "");

    const ProgramResult unknown = run(installed(), {"--json", "approve", "A1", "--reason", "x"});
    EXPECT_EQ(unknown.exit_code(), 2);
    EXPECT_EQ(unknown.out,
              R"({"error":{"code":"invalid_argument","message":"Unknown option; see --help"},"ok":false})" "\n");
    EXPECT_EQ(unknown.err, "");

    const ProgramResult summary = run(installed(), {"status", "--summary=yes"}, kOwner);
    EXPECT_EQ(summary.exit_code(), 2);
    EXPECT_EQ(summary.err, "corsanth: Unknown option; see --help\n");
    EXPECT_EQ(summary.out, "");
}

TEST_F(CliProgram, AnInstallOthersCanWriteIsNotTrusted) {
    const std::filesystem::path bin = installed().parent_path();
    ASSERT_EQ(::chmod(bin.c_str(), 0777), 0);
    // Elevated, the whole path is checked: the status report hides which check failed, a
    // vault command names it.
    const ProgramResult status = run(installed(), {"status"});
    EXPECT_EQ(status.exit_code(), 3);
    EXPECT_EQ(status.err, "corsanth: Run this command through the installed corsanth CLI\n");
    const ProgramResult types = run(installed(), {"types"});
    EXPECT_EQ(types.exit_code(), 1);
    EXPECT_TRUE(types.err.ends_with("; refusing to run elevated\n")) << types.err;
    EXPECT_NE(types.err.find(bin.string()), std::string::npos) << types.err;

    // Unelevated, only the program file is checked: it passes, and the report then finds no
    // helper to ask.
    const ProgramResult owner = run(installed(), {"status"}, kOwner);
    EXPECT_EQ(owner.exit_code(), 5) << owner.err;
    EXPECT_EQ(owner.err.find("installed corsanth CLI"), std::string::npos) << owner.err;
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(installed().c_str(), 0757), 0);
    const ProgramResult writable = run(installed(), {"status"}, kOwner);
    EXPECT_EQ(writable.exit_code(), 3);
    EXPECT_EQ(writable.err, "corsanth: Run this command through the installed corsanth CLI\n");
}

#if CT_TEST_HOOKS
TEST(CliTestBuild, RefusesToRunOutsideAStagedRoot) {
    for (const char* root : {static_cast<const char*>(nullptr), "", "/", "//"})
        for (const Words& words : {Words{"types"}, Words{"status"}, Words{"run", "x"}}) {
            Environment env = base_environment();
            if (root)
                env["CORSANTH_ROOT"] = root;
            std::vector<std::string> argv{build_bin_dir() + "/ct-cli"};
            argv.insert(argv.end(), words.begin(), words.end());
            const ProgramResult run = run_program(argv, env);
            EXPECT_EQ(run.exit_code(), 1) << words[0];
            EXPECT_EQ(run.err, "corsanth: test build: refusing to run on a real install\n") << words[0];
        }
}
#endif

// The relay commands of the installed ct-cli, run as root, against the ct-test-relay program.
class RelayCommandsProgram : public CliProgram {};

TEST_F(RelayCommandsProgram, SetUrlStatusAndInstall) {
    if (IsSkipped())
        return;
    const auto relay_account = test::relay_account();
    if (!relay_account)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    TestRelayProgram relay;
    ASSERT_EQ(relay.url.rfind("http://127.0.0.1:", 0), 0U) << relay.url;
    const std::string url = relay.url.substr(0, relay.url.size() - (relay.url.ends_with("/") ? 1 : 0));

    const ProgramResult set = run(installed(), {"relay", "set-url", url});
    EXPECT_EQ(set.exit_code(), 0) << set.err;
    EXPECT_EQ(set.err, "");
    const std::filesystem::path config = install_.path() / "var/lib/corsanth-relay/relay-client.toml";
    EXPECT_EQ(read_file(config), "relay_url = \"" + url + "\"\n");
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_gid, relay_account->gid);

    const ProgramResult status = run(installed(), {"relay", "status"});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_EQ(status.out, "Relay healthy, version ct-test-relay 1\n");
    const ProgramResult json = run(installed(), {"--json", "relay", "status"});
    EXPECT_EQ(json.out, R"({"ok":true,"command":"relay_status","result":{"ok":true,"version":"ct-test-relay 1"}})"
                        "\n");

    TempDir stage("ct-relay-stage");
    const ProgramResult installed_files =
        run(installed(), {"relay", "install", "--root", stage.path().string(), "--public-url", "https://relay.example.com"});
    EXPECT_EQ(installed_files.exit_code(), 0) << installed_files.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(stage.path() / "etc/systemd/system/corsanth-relay-server.service"));
    EXPECT_TRUE(std::filesystem::is_regular_file(stage.path() / "etc/nginx/conf.d/corsanth-relay.conf"));
    EXPECT_NE(installed_files.out.find(stage.path().string() + "/etc/nginx/conf.d/corsanth-relay.conf"), std::string::npos)
        << installed_files.out;
    EXPECT_EQ(read_file(config), "relay_url = \"https://relay.example.com\"\n");
}

}  // namespace
}  // namespace ct::cli
