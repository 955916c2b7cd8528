// The scan command on real files in temporary folders and a real vault: the report, the
// owner's choice, imports (plain and proxy-only), names, the rewrite, backups and the closing
// question. The file access is the real child, keeping this process's identity.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/scan_command.hpp"
#include "ct-core/credential_write.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-cli/audit_record.hpp"
#include "support/staged_root.hpp"
#include "support/staged_helper.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::ScriptedConsole;
using testing::VaultFolder;
using test::TempDir;
using test::write_text;
using ScanCommandWords = std::vector<std::string>;

using test::read_file;

constexpr char kTokenScanCommand[] = "ghp_Zq8Lm3Pv7Rt2Wx9Yb4Nc6Hd1Kf5Gj0Ts8UeQ";
constexpr char kToken2[] = "ghp_Yx7Kd2Mw9Pq4Rt6Vb1Nz8Lc3Hj5Gf0Sa2WeR";
constexpr char kAwsKey[] = "AKIAQ7MZ2VK9PT4WR8NB";
constexpr char kGithubCatalogue[] =
    R"({"templates":[{"id":"GitHub","name":"GitHub","kind":"static","fields":[{"name":"token","secret":true}],)"
    R"("inject":{"headers":{"Authorization":"Bearer {{token}}"}},"hosts":["api.github.com","uploads.github.com"]}]})";

class ScanCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        folder_.initialize();
        auto child = os::OwnerFileChild::start(os::ScanIdentity{});
        ASSERT_TRUE(child.ok()) << child.error().message;
        files_.emplace(std::move(*child));
        setting_.current_dir = project_.path();
        setting_.profile_dir = home_.path();
        setting_.files = &*files_;
        setting_.confirm = [this](std::string_view message, std::string_view label) {
            dialogs_.push_back(std::string(message) + " | " + std::string(label));
            if (answers_.empty())
                return false;
            const bool yes = answers_.front();
            answers_.pop_front();
            return yes;
        };
        setting_.catalogue = [this] { return parse_scan_catalogue(catalogue_); };
    }

    std::string scan(const ScanCommandWords& words = {}) {
        console_.out_text.clear();
        const auto done = run_scan(words, folder_.vault(), audit_client_object(false), console_, setting_);
        EXPECT_TRUE(done.ok());
        return console_.out_text;
    }
    fs::path project(const char* name) const { return project_.path() / name; }
    std::vector<Json> scan_audit() const {
        std::vector<Json> out;
        for (auto& record : folder_.audit())
            if (record.value("op", "") == "scanImport")
                out.push_back(record);
        return out;
    }

    VaultFolder folder_;
    TempDir project_{"ct-scan-project"};
    TempDir home_{"ct-scan-home"};
    std::optional<os::OwnerFileChild> files_;
    ScanSetting setting_;
    ScriptedConsole console_;
    std::deque<bool> answers_;
    std::vector<std::string> dialogs_;
    std::string catalogue_ = "{}";  // invalid: plain imports
};

TEST_F(ScanCommand, ReportOnlyChangesNothing) {
    const std::string content = std::string("GITHUB_TOKEN=") + kTokenScanCommand + "\n";
    write_text(project(".env"), content, 0600);
    const std::string expected = project(".env").string() + "\n  :1\tGitHub token (ghp_Zq…8UeQ)\tcorsanth set github <name>\n" +
                                 "\n1 possible secret(s) total.\n"
                                 "This only detects, it didn't change any file: handle each one with the suggested "
                                 "command above.\n";
    EXPECT_EQ(scan({"--report-only"}), expected);
    // Another word is refused before any file is read: a mistyped flag never imports.
    const auto refused = run_scan({"--report-onyl"}, folder_.vault(), audit_client_object(false), console_, setting_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Usage: scan [--report-only]");
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_EQ(read_file(project(".env")), content);
    EXPECT_TRUE(folder_.audit().empty());
}

TEST_F(ScanCommand, NothingFoundInMissingShortOrNonUtf8Files) {
    const std::string nothing = "No obvious secrets found in the usual places.\n";
    EXPECT_EQ(scan(), nothing);
    write_text(project(".env"), "A=ghp_short\nB=1234567890\n", 0600);  // every line under 16 bytes
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("GITHUB_TOKEN=") + kTokenScanCommand)
        utf16 += std::string(1, c) + '\0';
    write_text(project(".env.local"), utf16, 0600);
    EXPECT_EQ(scan(), nothing);
    EXPECT_TRUE(dialogs_.empty());
}

TEST_F(ScanCommand, MultiFieldSecretsAreOnlyReported) {
    write_text(home_.path() / ".bashrc", std::string("export AWS_ACCESS_KEY_ID=") + kAwsKey + "\n", 0600);
    EXPECT_EQ(scan(), (home_.path() / ".bashrc").string() +
                          "\n  :1\tAWS access key ID (AKIAQ7…R8NB)\tneeds multi-field setup that `corsanth set` can't "
                          "do: ask an AI agent connected to Corsanth's MCP server to run credential_setup_aws\n"
                          "\n1 possible secret(s) total.\n"
                          "All of these need manual handling per the suggestions above; none can be imported "
                          "directly.\n");
    EXPECT_TRUE(dialogs_.empty());
}

TEST_F(ScanCommand, NothingChosenChangesNothing) {
    const std::string content = std::string("A=") + kTokenScanCommand + "\nB=" + kToken2 + "\n";
    write_text(project(".env"), content, 0600);
    const std::string out = scan();
    EXPECT_NE(out.find("2 possible secret(s) total.\nNothing was checked; no changes were made.\n"), std::string::npos)
        << out;
    ASSERT_EQ(dialogs_.size(), 2u);
    EXPECT_EQ(dialogs_[1], "Corsanth found 2 possible secret(s) in these places. Check the ones to move into "
                           "Corsanth; anything left unchecked is not touched. After import, AI agents can only use "
                           "these through the proxy and never see the value; corsanth get in a terminal can still "
                           "read it.\n\n[2] " +
                               project(".env").string() + " :2 -- GitHub token (ghp_Yx…2WeR) | Select for import");
    EXPECT_EQ(read_file(project(".env")), content);
    EXPECT_TRUE(folder_.audit().empty());
}

TEST_F(ScanCommand, ChosenHitsAreImportedUnderFreeNamesAndRemovedFromTheFile) {
    // `env` exists already; the first hit is skipped by the owner, the other two chosen.
    core::CredentialUpdate existing;
    existing.type = "github";
    existing.name = "env";
    existing.value = base::SecretString("old");
    ASSERT_TRUE(core::store_credential(folder_.vault(), existing).ok());
    const std::string content = std::string("A=") + kAwsKey + "\r\nB=" + kTokenScanCommand + " " + kTokenScanCommand + "\r\n# c\nD=" + kToken2;
    write_text(project(".env"), content, 0640);
    write_text(home_.path() / ".bash_profile", std::string("export T=ghp_Pq1Wm8Xk3Ld6Vn9Bz2Tc5Yh7Rg4Js0Fa3KeU\n"), 0600);
    answers_ = {true, true, false, true};  // .env:2, .env:4, .bash_profile:1 (no), backups: delete

    const std::string out = scan();
    const std::string env = project(".env").string();
    EXPECT_NE(out.find("Imported github/env-2 (from " + env + ":2)\nImported github/env-3 (from " + env +
                       ":4)\nRemoved 2 secret(s) from " + env + ", backup at " + env +
                       ".bak-corsanth\nBackup files deleted.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(dialogs_.back(), "Imported 2 credential(s) and rewrote 1 file(s). Delete the backups made just now? If "
                               "you haven't confirmed everything still works after the rewrite, it's safer to keep "
                               "them for now. | Delete backups");
    EXPECT_EQ(read_file(project(".env")), std::string("A=") + kAwsKey +
                                              "\r\nB=CORSANTH_MOVED_RUN_corsanth_get_github_env-2_TO_RETRIEVE "
                                              "CORSANTH_MOVED_RUN_corsanth_get_github_env-2_TO_RETRIEVE\r\n# c\n"
                                              "D=CORSANTH_MOVED_RUN_corsanth_get_github_env-3_TO_RETRIEVE");
    EXPECT_EQ(test::mode_of(project(".env")).mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(env + ".bak-corsanth"));

    auto stored = vault::get_credential(folder_.vault(), "github", "env-3");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->record.value.view(), kToken2);
    EXPECT_EQ(stored->record.description, "Imported by corsanth scan from " + env + ":4");
    EXPECT_FALSE(stored->record.http.has_value());

    const auto lines = scan_audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["name"], "env-2");
    EXPECT_EQ(lines[0]["type"], "github");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_FALSE(lines[0].contains("template"));
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_EQ(lines[0]["client"], (Json{{"client", "corsanth-cli"}, {"user", nullptr}}));
}

TEST_F(ScanCommand, AQualifyingTemplateGivesAProxyOnlyImportAndKeptBackups) {
    catalogue_ = kGithubCatalogue;
    write_text(home_.path() / ".bash_profile", std::string("export GH=") + kTokenScanCommand + "\n", 0600);
    write_text(project(".env.bak-corsanth"), "", 0600);
    write_text(project(".env"), std::string("T=") + kToken2 + "\n", 0600);
    answers_ = {true, true, false};

    const std::string out = scan();
    const std::string env = project(".env").string();
    const std::string profile = (home_.path() / ".bash_profile").string();
    // Files are rewritten in path order: the temporary project folder comes first here only
    // when its name sorts first, so each message is looked for on its own.
    for (const std::string& expected :
         {"Imported github/env (from " + env + ":1)\n  proxyable (proxy-only, value hidden from AI): "
                                               "api.github.com, uploads.github.com\n",
          "Imported github/bash-profile (from " + profile + ":1)\n",
          "Removed 1 secret(s) from " + env + ", backup at " + env + ".bak-corsanth-2\n",
          "Removed 1 secret(s) from " + profile + ", backup at " + profile + ".bak-corsanth\n",
          std::string("Kept the backup files; see the paths printed above.\n")})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n--\n" << out;
    EXPECT_EQ(read_file(env + ".bak-corsanth-2"), std::string("T=") + kToken2 + "\n");
    EXPECT_EQ(read_file(profile + ".bak-corsanth"), std::string("export GH=") + kTokenScanCommand + "\n");

    auto stored = vault::get_credential(folder_.vault(), "github", "env");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    ASSERT_TRUE(stored->record.http.has_value());
    EXPECT_TRUE(stored->record.http->proxy_only);
    EXPECT_EQ(stored->record.http->allowed_hosts, (std::vector<std::string>{"api.github.com", "uploads.github.com"}));
    EXPECT_EQ(stored->record.template_id, "GitHub");
    ASSERT_TRUE(stored->record.secrets.has_value());
    EXPECT_EQ(stored->record.secrets->at("token").view(), kToken2);
    const auto lines = scan_audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["template"], "GitHub");
}

TEST_F(ScanCommand, FailedImportsLeaveEveryFileAlone) {
    const std::string content = std::string("A=") + kTokenScanCommand + "\n";
    write_text(project(".env"), content, 0600);
    vault::relock_vault(folder_.vault());
    answers_ = {true};
    const std::string out = scan();
    EXPECT_NE(out.find("Failed to import github/env: Vault is not initialized, skipping (original file untouched)\n"
                       "Nothing was imported successfully; no file was changed.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(project(".env")), content);
    EXPECT_FALSE(fs::exists(project(".env.bak-corsanth")));
    const auto lines = scan_audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(lines[0]["error"], "Vault is not initialized");
}

TEST_F(ScanCommand, FreeNamesSkipNamesUsedThisRunAndStoredOnes) {
    std::vector<std::string> used;
    const fs::path env = project(".env");
    // Nothing is stored: the run's own choices push the counter on.
    EXPECT_EQ(free_credential_name(folder_.vault(), "github", env, used), "env");
    EXPECT_EQ(free_credential_name(folder_.vault(), "github", env, used), "env-2");
    EXPECT_EQ(free_credential_name(folder_.vault(), "openai", env, used), "env");
    core::CredentialUpdate stored;
    stored.type = "github";
    stored.name = "env-3";
    stored.value = base::SecretString("v");
    ASSERT_TRUE(core::store_credential(folder_.vault(), stored).ok());
    EXPECT_EQ(free_credential_name(folder_.vault(), "github", env, used), "env-4");
    EXPECT_EQ(free_credential_name(folder_.vault(), "github", home_.path() / ".bash_profile", used), "bash-profile");
    // A failing vault check ends the search with the candidate at hand.
    vault::relock_vault(folder_.vault());
    EXPECT_EQ(free_credential_name(folder_.vault(), "slack", env, used), "env");
}

TEST_F(ScanCommand, ChineseMessagesKeepTheirOwnArgumentOrder) {
    i18n::set_language("zh");
    write_text(project(".env"), std::string("T=") + kTokenScanCommand + "\n", 0600);
    answers_ = {true, false};
    const std::string out = scan();
    i18n::set_language("en");
    const std::string env = project(".env").string();
    EXPECT_NE(out.find("已导入 github/env（来自 " + env + ":1）\n已从 " + env + " 移除 1 条，备份在 " + env +
                       ".bak-corsanth\n保留了备份文件，路径见上面的输出。\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace ct::cli
