// The scan's pieces below the command: lines, names, markers and rebuilt text; the template
// catalogue; and the file work on real files in a temporary folder, in this process and in
// the file-access child dropped to another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ct-cli/os/owner_file_child.hpp"
#include "ct-cli/os/scan_files.hpp"
#include "ct-cli/scan_catalogue.hpp"
#include "ct-cli/scan_rewrite.hpp"
#include "program_runs.hpp"

namespace ct::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using test::mode_of;
using test::TempDir;
using test::write_text;

constexpr char kFileToken[] = "ghp_Zq8Lm3Pv7Rt2Wx9Yb4Nc6Hd1Kf5Gj0Ts8UeQ";

ScanReplacement replacement(std::string_view value, std::uint64_t line, std::string marker) {
    return ScanReplacement{base::SecretString(value), line, std::move(marker)};
}

TEST(ScanText, LinesAreCutAtLineFeedsWithoutTheirCarriageReturn) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\r", {"a\rb\r"}},  // a lone CR stays
        {"\r\n", {""}},
    };
    for (const auto& [text, lines] : cases) {
        const auto got = split_scan_lines(text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), lines) << text;
    }
}

TEST(ScanText, NameStemsOfTheCandidateFilesAndOthers) {
    const std::pair<const char*, const char*> cases[] = {
        {"/p/.env", "env"},
        {"/p/.env.local", "env-local"},
        {"/p/.env.development", "env-development"},
        {"/p/.env.production", "env-production"},
        {"/p/.cursor/mcp.json", "mcp-json"},
        {"/h/.claude.json", "claude-json"},
        {"/h/.codex/config.toml", "config-toml"},
        {"/h/.zshrc", "zshrc"},
        {"/h/.bashrc", "bashrc"},
        {"/h/.bash_profile", "bash-profile"},
        {"/h/.profile", "profile"},
        {"/h/My File.TXT", "my-file-txt"},
        {"/h/é.env", "env"},       // one "-" per character, trimmed
        {"/h/aé中b", "a--b"},
        {"/h/___", ""},
    };
    for (const auto& [path, stem] : cases)
        EXPECT_EQ(name_stem(path), stem) << path;
    EXPECT_EQ(retrieval_marker("openai", "env"), "CORSANTH_MOVED_RUN_corsanth_get_openai_env_TO_RETRIEVE");
}

TEST(ScanText, RebuildReplacesEveryOccurrenceOnItsLineOnly) {
    const std::string text = "A=tok tok\r\nB=tok\nC=other tok";
    const std::vector<ScanReplacement> moved = {replacement("tok", 1, "M1"), replacement("other", 3, "M2"),
                                                replacement("tok", 3, "M3"), replacement("absent", 2, "M4"),
                                                replacement("tok", 9, "M5")};
    EXPECT_EQ(rebuild_text(text, moved).view(), "A=M1 M1\r\nB=tok\nC=M2 M3");
    // Each replacement works on the piece as the earlier ones left it.
    EXPECT_EQ(rebuild_text("x=ab\n", {replacement("ab", 1, "abab"), replacement("ba", 1, "Q")}).view(), "x=aQb\n");
    EXPECT_EQ(rebuild_text("a\n\n", {replacement("a", 2, "Z")}).view(), "a\n\n");
}

// --- Catalogue.

constexpr char kGithubTemplate[] =
    R"({"id":"GitHub","name":"GitHub","kind":"static","fields":[{"name":"token","secret":true}],)"
    R"("inject":{"headers":{"Authorization":"Bearer {{token}}"}},"hosts":["api.github.com"]})";

std::string catalogue(const std::string& templates) { return R"({"templates":[)" + templates + "]}"; }

TEST(ScanCatalogue, FindsTheFirstTemplateByIdIgnoringAsciiCase) {
    const auto read = parse_scan_catalogue(
        catalogue(R"({"id":"OpenAI","name":"first","fields":[],"docs":"x","oauth2":{"a":1}},)"
                  R"({"id":"openai","name":"second","fields":[{"name":"k","label":"Key"}]},)"
                  R"({"id":" spaced ","name":"s","fields":[],"hosts":null,"inject":null,"test":null})") +
        " \r\n\t");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 3u);
    const ScanTemplate* found = find_scan_template(*read, "  openai\t");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "first");
    EXPECT_EQ(found->kind, "static");
    EXPECT_EQ(find_scan_template(*read, "spaced"), nullptr);
    EXPECT_EQ(find_scan_template(*read, " spaced "), nullptr);  // the type is trimmed, the id is not
    EXPECT_EQ(find_scan_template(*read, "openaı"), nullptr);
    EXPECT_FALSE((*read)[2].inject.has_value());
    EXPECT_TRUE((*read)[2].hosts.empty());
}

TEST(ScanCatalogue, AnyFlawDisablesEveryTemplate) {
    const std::string good = catalogue(kGithubTemplate);
    ASSERT_TRUE(parse_scan_catalogue(good).has_value());
    const std::string flawed[] = {
        "\xEF\xBB\xBF" + good,
        good + " x",
        R"({"templates":[],"templates":[]})",
        catalogue(R"({"id":"a","id":"b","name":"n","fields":[]})"),
        catalogue(R"({"id":"a","name":"n","fields":[],"inject":{"h":1,"h":2}})"),
        catalogue(R"({"id":"a","name":"n","fields":[{"name":"f","secret":"yes"}]})"),
        catalogue(R"({"id":"a","name":"n","fields":[{"secret":true}]})"),
        catalogue(R"({"id":"a","name":"n","fields":[],"hosts":["h",1]})"),
        catalogue(R"({"id":"a","name":"n","fields":[],"hosts":"h"})"),
        catalogue(R"({"id":"a","name":"n","fields":[],"kind":null})"),
        catalogue(R"({"name":"n","fields":[]})"),
        catalogue(R"({"id":"a","fields":[]})"),
        catalogue(R"({"id":"a","name":"n"})"),
        R"({"other":[]})",
        "[]",
        "{\"templates\":[{\"id\":\"a\xff\",\"name\":\"n\",\"fields\":[]}]}",
    };
    for (const std::string& text : flawed)
        EXPECT_FALSE(parse_scan_catalogue(text).has_value()) << text;
}

TEST(ScanCatalogue, QualifyingTemplates) {
    auto plain = parse_scan_catalogue(catalogue(kGithubTemplate));
    ASSERT_TRUE(plain && qualifies_for_proxy_import(plain->front()));
    EXPECT_EQ(secret_field_name(plain->front()), "token");

    const auto variant = [](const std::string& from, const std::string& to) {
        std::string text = kGithubTemplate;
        text.replace(text.find(from), from.size(), to);
        auto read = parse_scan_catalogue(catalogue(text));
        EXPECT_TRUE(read.has_value()) << text;
        return read && qualifies_for_proxy_import(read->front());
    };
    EXPECT_FALSE(variant(R"("kind":"static")", R"("kind":"Static")"));
    EXPECT_TRUE(variant(R"("kind":"static",)", ""));  // absent kind is static
    EXPECT_FALSE(variant(R"({"name":"token","secret":true})", R"({"name":"a","secret":true},{"name":"b","secret":true})"));
    EXPECT_FALSE(variant(R"("secret":true)", R"("secret":false)"));
    EXPECT_TRUE(variant(R"({"name":"token","secret":true})", R"({"name":"id"},{"name":"token","secret":true})"));
    EXPECT_FALSE(variant(R"("inject":{"headers":{"Authorization":"Bearer {{token}}"}})", R"("inject":null)"));
    EXPECT_FALSE(variant(R"(["api.github.com"])", "[]"));
    EXPECT_FALSE(variant(R"(["api.github.com"])", "null"));
}

TEST(ScanCatalogue, OnlyAFileThatPassesTheTrustRuleIsRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the trust rule needs root-owned files";
    TempDir dir("ct-scan-catalogue", 0755);
    const fs::path file = dir.path() / "catalog.json";
    write_text(file, catalogue(kGithubTemplate), 0644);
    EXPECT_TRUE(read_scan_catalogue(file).has_value());
    ::chmod(file.c_str(), 0666);
    EXPECT_FALSE(read_scan_catalogue(file).has_value());
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read_scan_catalogue(file).has_value());
    fs::remove(file);
    fs::create_symlink("/dev/null", file);
    EXPECT_FALSE(read_scan_catalogue(file).has_value());
    EXPECT_FALSE(read_scan_catalogue(dir.path() / "missing.json").has_value());
}

// --- Files.

TEST(ScanFiles, CandidatesAreRegularUtf8FilesNeverWaitedOn) {
    TempDir dir("ct-scan-files", 0755);
    const fs::path p = dir.path();
    write_text(p / "plain", "A=1\n", 0600);
    write_text(p / "utf16", std::string("\xFF\xFE" "A\0=\0", 6), 0600);
    ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
    fs::create_symlink(p / "plain", p / "link");
    fs::create_directory(p / "folder");

    EXPECT_EQ(os::read_scan_candidate(p / "plain", false).value().view(), "A=1\n");
    for (const char* name : {"utf16", "fifo", "folder", "missing"})
        for (bool follow : {false, true})
            EXPECT_FALSE(os::read_scan_candidate(p / name, follow).has_value()) << name;
    EXPECT_FALSE(os::read_scan_candidate(p / "link", false).has_value());
    EXPECT_EQ(os::read_scan_candidate(p / "link", true).value().view(), "A=1\n");
}

TEST(ScanFiles, BackupNamesSkipEveryNameInUseDanglingLinksToo) {
    TempDir dir("ct-scan-backup");
    const fs::path env = dir.path() / ".env";
    EXPECT_EQ(os::choose_backup_name(env), dir.path() / ".env.bak-corsanth");
    write_text(dir.path() / ".env.bak-corsanth", "", 0600);
    EXPECT_EQ(os::choose_backup_name(env), dir.path() / ".env.bak-corsanth-2");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / ".env.bak-corsanth-2");
    EXPECT_EQ(os::choose_backup_name(env), dir.path() / ".env.bak-corsanth-3");
}

TEST(ScanFiles, RewriteKeepsLineEndingsModeAndABackupNoWider) {
    TempDir dir("ct-scan-rewrite", 0755);
    const fs::path env = dir.path() / ".env";
    const std::string original = std::string("# keep\r\nGITHUB_TOKEN=") + kFileToken + "\r\nOTHER=" + kFileToken + "\n";
    write_text(env, original, 0640);
    const auto outcome = os::rewrite_scan_file(env, {replacement(kFileToken, 2, "MARK")}, true);
    ASSERT_EQ(outcome.kind, os::RewriteOutcome::Kind::rewritten) << outcome.error;
    EXPECT_EQ(outcome.backup, dir.path() / ".env.bak-corsanth");
    EXPECT_EQ(read_file(env), std::string("# keep\r\nGITHUB_TOKEN=MARK\r\nOTHER=") + kFileToken + "\n");
    EXPECT_EQ(read_file(outcome.backup), original);
    EXPECT_EQ(mode_of(env).mode & 07777, 0640u);
    EXPECT_EQ(mode_of(outcome.backup).mode & 07777, 0640u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);

    // A second run backs up to the next free name; an unreadable file is left alone.
    EXPECT_EQ(os::rewrite_scan_file(env, {}, true).backup, dir.path() / ".env.bak-corsanth-2");
    EXPECT_EQ(os::rewrite_scan_file(dir.path() / "missing", {}, true).kind, os::RewriteOutcome::Kind::unreadable);
}

TEST(ScanFiles, AFollowedLinkIsReplacedAtItsTargetAndStays) {
    TempDir dir("ct-scan-link", 0755);
    fs::create_directory(dir.path() / "dotfiles");
    const fs::path target = dir.path() / "dotfiles/zshrc";
    const fs::path link = dir.path() / ".zshrc";
    write_text(target, std::string("export GITHUB_TOKEN=") + kFileToken + "\n", 0600);
    fs::create_symlink("dotfiles/zshrc", link);

    EXPECT_EQ(os::rewrite_scan_file(link, {replacement(kFileToken, 1, "M")}, false).kind,
              os::RewriteOutcome::Kind::unreadable);  // root's own ids follow no link
    const auto outcome = os::rewrite_scan_file(link, {replacement(kFileToken, 1, "M")}, true);
    ASSERT_EQ(outcome.kind, os::RewriteOutcome::Kind::rewritten) << outcome.error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), "export GITHUB_TOKEN=M\n");
    EXPECT_EQ(outcome.backup, dir.path() / ".zshrc.bak-corsanth");
    EXPECT_FALSE(fs::is_symlink(outcome.backup));
    EXPECT_EQ(read_file(outcome.backup), std::string("export GITHUB_TOKEN=") + kFileToken + "\n");
}

// --- The child, dropped to another user (root only).

class OwnerChild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "dropping to another user needs root";
    }
    static os::ScanIdentity stranger() {
        os::ScanIdentity who;
        who.drop = true;
        who.uid = 65534;
        who.gid = 65534;
        who.groups = {65534};
        return who;
    }
};

TEST_F(OwnerChild, ReadsWithTheOwnersRightsOnly) {
    TempDir dir("ct-scan-child", 0755);
    const fs::path p = dir.path();
    write_text(p / "open", "A=1\n", 0644);
    write_text(p / "root-only", "A=2\n", 0600);
    write_text(p / "root-group", "A=3\n", 0640);  // root's group 0 must be gone too
    fs::create_symlink(p / "root-only", p / "link");
    ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0666), 0);

    auto child = os::OwnerFileChild::start(stranger());
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto texts = child->read_texts({p / "open", p / "root-only", p / "root-group", p / "link", p / "fifo"});
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0].value().view(), "A=1\n");
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_FALSE(texts[i].has_value()) << i;
}

TEST_F(OwnerChild, BackupAndWriteFailuresAsTheOwner) {
    // A folder the owner cannot write: no backup, the file unchanged.
    TempDir locked("ct-scan-locked", 0755);
    write_text(locked.path() / ".env", std::string("T=") + kFileToken + "\n", 0666);
    // The owner's folder with a file root owns (writable to all): it cannot keep its owner.
    TempDir own("ct-scan-own", 0755);
    ASSERT_EQ(::chown(own.path().c_str(), 65534, 65534), 0);
    write_text(own.path() / ".env", std::string("T=") + kFileToken + "\n", 0666);

    auto child = os::OwnerFileChild::start(stranger());
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto refused = child->rewrite(locked.path() / ".env", {replacement(kFileToken, 1, "M")});
    EXPECT_EQ(refused.kind, os::RewriteOutcome::Kind::backup_failed);
    EXPECT_EQ(read_file(locked.path() / ".env"), std::string("T=") + kFileToken + "\n");

    const auto failed = child->rewrite(own.path() / ".env", {replacement(kFileToken, 1, "M")});
    EXPECT_EQ(failed.kind, os::RewriteOutcome::Kind::write_failed);
    EXPECT_EQ(failed.error, "Operation not permitted");
    EXPECT_EQ(failed.backup, own.path() / ".env.bak-corsanth");
    EXPECT_EQ(read_file(own.path() / ".env"), std::string("T=") + kFileToken + "\n");
    EXPECT_EQ(read_file(failed.backup), std::string("T=") + kFileToken + "\n");
    EXPECT_EQ(mode_of(failed.backup).uid, 65534u);
    EXPECT_EQ(mode_of(failed.backup).mode & 07777, 0606u);  // the original's group bits dropped: another group

    child->remove({failed.backup, own.path() / "missing"});
    EXPECT_FALSE(fs::exists(failed.backup));
}

TEST_F(OwnerChild, ACheckedDropThatCannotHappenIsAnError) {
    os::ScanIdentity who = stranger();
    who.groups.assign(70000, 65534);  // beyond the kernel's group limit
    auto child = os::OwnerFileChild::start(who);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "Cannot access files as the invoking user: Operation not permitted");
}

}  // namespace
}  // namespace ct::cli
