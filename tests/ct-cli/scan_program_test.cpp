// The installed ct-cli's scan against a running staged helper: the report, the choice on a
// terminal, the import, rewrite and backup question, the installed catalogue, no dialog at
// all, and the owner's identity for files root could read but the owner cannot. These need
// root and skip elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli_with_helper.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
using namespace ct::cli::testing;

constexpr char kProgramToken[] = "ghp_Zq8Lm3Pv7Rt2Wx9Yb4Nc6Hd1Kf5Gj0Ts8UeQ";
constexpr char kNothing[] = "No obvious secrets found in the usual places.\n";
constexpr char kTemplate[] =
    R"({"id":"GitHub","name":"GitHub","kind":"static","fields":[{"name":"token","secret":true}],)"
    R"("inject":{"headers":{"Authorization":"Bearer {{token}}"}},"hosts":["api.github.com"]})";

class ScanProgram : public CliWithHelper {
  protected:
    void SetUp() override {
        CliWithHelper::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        initialise();
        env_["HOME"] = home_.path().string();
    }

    fs::path env_file() const { return project_.path() / ".env"; }

    // ct-cli scan in `dir`, as root without a login uid (so HOME names the profile folder
    // unless SUDO_USER is given), optionally in a session of its own without a terminal.
    ProgramResult scan(const Words& words, const fs::path& dir, Environment extra = {}, bool own_session = false) {
        Environment env = env_;
        for (auto& [name, value] : extra)
            env[name] = value;
        std::vector<std::string> command{build_bin_dir() + "/ct-test-loginuid", "unset", "--",
                                         install_.program("ct-cli").string(), "scan"};
        command.insert(command.end(), words.begin(), words.end());
        ChildProcess child(command, env, [dir, own_session] {
            return ::chdir(dir.c_str()) == 0 && (!own_session || ::setsid() >= 0);
        });
        const auto status = child.wait_for(60s);
        EXPECT_TRUE(status.has_value()) << "the scan did not end";
        ProgramResult result;
        result.status = status.value_or(-1);
        result.out = child.standard_output();
        result.err = child.standard_error();
        return result;
    }
    ProgramResult scan(const Words& words = {}) { return scan(words, project_.path()); }

    std::vector<nlohmann::json> scan_imports() const {
        std::vector<nlohmann::json> out;
        for (auto& line : audit_lines())
            if (line["op"] == "scanImport")
                out.push_back(line);
        return out;
    }
    void stage_dialog_script(const std::string& lines) {
        write_text(install_.path() / "opt/corsanth/test-dialog-script", lines, 0644);
    }
    void stage_catalogue(const std::string& text) {
        fs::create_directories(install_.path() / "opt/corsanth/templates");
        ::chmod((install_.path() / "opt/corsanth/templates").c_str(), 0755);
        write_text(install_.path() / "opt/corsanth/templates/catalog.json", text, 0644);
    }

    TempDir project_{"ct-scan-project", 0755};
    TempDir home_{"ct-scan-home", 0755};
};

TEST_F(ScanProgram, ReportsAndNeverChangesAnything) {
    EXPECT_EQ(scan().out, kNothing);
    const std::string content = std::string("GITHUB_TOKEN=") + kProgramToken + "\n";
    write_text(env_file(), content, 0600);
    const ProgramResult report = scan({"--report-only"});
    EXPECT_EQ(report.exit_code(), 0) << report.err;
    EXPECT_EQ(report.out, env_file().string() +
                              "\n  :1\tGitHub token (ghp_Zq…8UeQ)\tcorsanth set github <name>\n\n1 possible secret(s) "
                              "total.\nThis only detects, it didn't change any file: handle each one with the "
                              "suggested command above.\n");
    EXPECT_EQ(read_file(env_file()), content);

    // An AWS key alone cannot be imported.
    write_text(env_file(), "AWS_ACCESS_KEY_ID=AKIAQ7MZ2VK9PT4WR8NB\n", 0600);
    const ProgramResult aws = scan();
    EXPECT_NE(aws.out.find("needs multi-field setup that `corsanth set` can't do: ask an AI agent connected to "
                           "Corsanth's MCP server to run credential_setup_aws\n\n1 possible secret(s) total.\nAll of "
                           "these need manual handling per the suggestions above; none can be imported directly.\n"),
              std::string::npos)
        << aws.out;

    // Without a terminal or a display nothing is chosen.
    write_text(env_file(), content, 0600);
    const ProgramResult unattended = scan({}, project_.path(), {}, true);
    EXPECT_EQ(unattended.exit_code(), 0) << unattended.err;
    EXPECT_NE(unattended.out.find("Nothing was checked; no changes were made.\n"), std::string::npos) << unattended.out;
    EXPECT_EQ(read_file(env_file()), content);
    EXPECT_TRUE(scan_imports().empty());
}

TEST_F(ScanProgram, ConfirmedOnATerminalTheSecretMovesIntoTheVault) {
    write_text(env_file(), std::string("# project\r\nGITHUB_TOKEN=") + kProgramToken + "\r\n", 0640);
    const TerminalRun run = run_on_terminal(
        {build_bin_dir() + "/ct-test-loginuid", "unset", "--", "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
         project_.path().string(), install_.program("ct-cli").string(), "scan"},
        env_,
        {{"Select for import (y)", "y\r"}, {"Delete backups (y)", "n\r"}});
    EXPECT_EQ(run.exit_code, 0) << run.terminal;
    const std::string env = env_file().string();
    // The installed catalogue's github template marks the import proxy-only.
    EXPECT_NE(run.out.find("Imported github/env (from " + env + ":2)\n  proxyable (proxy-only, value hidden from AI): " +
                           "api.github.com\nRemoved 1 secret(s) from " + env +
                           ", backup at " + env + ".bak-corsanth\nKept the backup files; see the paths printed above.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(env_file()), "# project\r\nGITHUB_TOKEN=CORSANTH_MOVED_RUN_corsanth_get_github_env_TO_RETRIEVE\r\n");
    EXPECT_EQ(mode_of(env_file()).mode & 07777, 0640u);
    EXPECT_EQ(mode_of(env + ".bak-corsanth").mode & 07777 & ~0640u, 0u);
    EXPECT_EQ(read_file(env + ".bak-corsanth"), std::string("# project\r\nGITHUB_TOKEN=") + kProgramToken + "\r\n");
    EXPECT_EQ(cli({"get", "github", "env"}).out, kProgramToken);

    const auto imports = scan_imports();
    ASSERT_EQ(imports.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : imports[0].items())
        keys.push_back(key);
    // The installed catalogue knows the token's provider, so the import names its template.
    EXPECT_EQ(keys, (std::vector<std::string>{"client", "name", "ok", "op", "pid", "template", "ts", "type"}));
    EXPECT_EQ(imports[0]["template"], "github");
    EXPECT_EQ(imports[0]["type"], "github");
    EXPECT_EQ(imports[0]["name"], "env");
    EXPECT_EQ(imports[0]["ok"], true);
    EXPECT_EQ(imports[0]["client"]["client"], "corsanth-cli");
}

TEST_F(ScanProgram, TheInstalledCatalogueDecidesProxyOnlyImports) {
    stage_dialog_script("confirm yes\nconfirm yes\n");  // import, then delete the backups
    std::string capital_kind = kTemplate;
    capital_kind[capital_kind.find("static")] = 'S';
    const std::pair<std::string, bool> catalogues[] = {
        {std::string(R"({"templates":[)") + kTemplate + "]}", true},
        {std::string("\xEF\xBB\xBF") + R"({"templates":[)" + kTemplate + "]}", false},
        {std::string(R"({"templates":[)") + kTemplate + "]," + R"("templates":[]})", false},
        {std::string(R"({"templates":[)") + capital_kind + "]}", false},
    };
    int round = 0;
    for (const auto& [text, proxy_only] : catalogues) {
        stage_catalogue(text);
        write_text(env_file(), std::string("GITHUB_TOKEN=") + kProgramToken + "\n", 0600);
        const ProgramResult run = scan();
        const std::string name = round == 0 ? "env" : "env-" + std::to_string(round + 1);
        ++round;
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_NE(run.out.find("Imported github/" + name + " (from " + env_file().string() + ":1)\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("  proxyable (proxy-only, value hidden from AI): api.github.com\n") != std::string::npos,
                  proxy_only)
            << run.out;
        EXPECT_NE(run.out.find("Backup files deleted.\n"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(env_file().string() + ".bak-corsanth"));
        const auto imports = scan_imports();
        ASSERT_EQ(imports.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(imports.back()["name"], name);
        EXPECT_EQ(imports.back().contains("template"), proxy_only) << imports.back().dump();
        EXPECT_EQ(imports.back().value("template", ""), proxy_only ? "GitHub" : "");
    }
}

TEST_F(ScanProgram, FilesAreReachedWithTheInvokingOwnersRightsOnly) {
    const struct passwd* owner = ::getpwnam("ct-test-owner");
    if (owner == nullptr)
        GTEST_SKIP() << "no ct-test-owner account (scripts/test-accounts.sh makes it)";
    ASSERT_EQ(::chown(project_.path().c_str(), owner->pw_uid, owner->pw_gid), 0);
    TempDir secret_dir("ct-scan-root-only", 0755);
    const fs::path root_only = secret_dir.path() / "token";
    write_text(root_only, std::string("GITHUB_TOKEN=") + kProgramToken + "\n", 0600);
    const Environment sudo{{"SUDO_USER", "ct-test-owner"}};

    // The owner's own readable file is found: the child does read as that owner.
    write_text(env_file(), std::string("GITHUB_TOKEN=") + kProgramToken + "\n", 0644);
    ASSERT_EQ(::chown(env_file().c_str(), owner->pw_uid, owner->pw_gid), 0);
    EXPECT_NE(scan({"--report-only"}, project_.path(), sudo).out.find("1 possible secret(s) total."), std::string::npos);

    const std::function<void()> plants[] = {
        [&] { fs::create_symlink(root_only, env_file()); },
        [&] { ASSERT_EQ(::mkfifo(env_file().c_str(), 0666), 0); },
        [&] { write_text(env_file(), std::string("GITHUB_TOKEN=") + kProgramToken + "\n", 0640); },  // root:root
    };
    for (const auto& plant : plants) {
        fs::remove(env_file());
        plant();
        const ProgramResult run = scan({}, project_.path(), sudo);
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        EXPECT_EQ(run.out, kNothing);
        EXPECT_FALSE(fs::exists(env_file().string() + ".bak-corsanth"));
    }
    EXPECT_TRUE(scan_imports().empty());
}

}  // namespace
}  // namespace ct::cli
