/*
 * Builds files, links and folders with chosen modes and owners under a staged root and compares
 * the answers of the trust checks with the exact texts they give. The fixture creates that root
 * before each test and skips where staging is unavailable. A small helper turns a status into "ok"
 * or its error text, so accepted and refused paths fit the same string comparison. The expected
 * texts are English except in the language test, which switches the language and must switch it
 * back before it ends.
 */
#include "ct-platform/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ct-i18n/language.hpp"
#include "ct-platform/elevation.hpp"
#include "ct-platform/signer.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;

class TrustRule : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        // Built after the skip check, because GTEST_SKIP returns from SetUp and leaves the
        // optional empty. A skipped test's body does not run, so root() has a value wherever a
        // test calls it.
        root_.emplace();
    }
    const ct::test::StagedRoot& root() const { return *root_; }
    // The default 0644 leaves group and others without a write bit, so a file made without a mode
    // is the accepted case.
    fs::path file(const char* name, mode_t mode = 0644) const {
        const fs::path p = root().path() / name;
        root().write_file(p, "x", mode);
        return p;
    }
    static std::string message(const ct::base::Status& s) { return s ? "ok" : s.error().message; }

  private:
    std::optional<ct::test::StagedRoot> root_;
};

TEST_F(TrustRule, FileChecks) {
    const fs::path good = file("good");
    // 0664 adds just the group write bit and 0602 just the write bit for others, so each bit is
    // shown to be enough for a refusal.
    const fs::path writable = file("writable", 0664);
    const fs::path other_writable = file("other-writable", 0602);
    const fs::path foreign = file("foreign");
    // Giving a file away needs privilege. Without the assertion a failed chown would leave the
    // file with its creator, and the ownership case would test nothing.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const fs::path link = root().path() / "link";
    fs::create_symlink(good, link);
    const fs::path sticky = root().path() / "sticky";
    // The umask can clear bits at creation, so chmod sets the exact mode afterwards, the sticky
    // bit included.
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    const fs::path sticky_file = sticky / "f";
    root().write_file(sticky_file, "x", 0644);
    const fs::path open_dir = root().path() / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0775);
    const fs::path in_open = open_dir / "f";
    root().write_file(in_open, "x", 0644);

    // The mask decides how an object is judged: the same sticky folder passes with
    // kFolderWriteMask and is refused with kFileWriteMask.
    struct Case {
        fs::path path;
        std::uint32_t mask;
        std::string expected;
    } cases[] = {
        {good, kFileWriteMask, "ok"},
        {root().path() / "missing", kFileWriteMask, "file does not exist"},
        {link, kFileWriteMask, link.string() + " is a reparse point"},
        {writable, kFileWriteMask, writable.string() + " is writable by an unprivileged principal"},
        {other_writable, kFileWriteMask, other_writable.string() + " is writable by an unprivileged principal"},
        {foreign, kFileWriteMask, foreign.string() + " is not owned by Administrators/SYSTEM/TrustedInstaller"},
        // A sticky, world-writable folder passes as an ancestor, not as the object itself.
        {sticky, kFolderWriteMask, "ok"},
        {sticky, kFileWriteMask, sticky.string() + " is writable by an unprivileged principal"},
        {open_dir, kFolderWriteMask, open_dir.string() + " is writable by an unprivileged principal"},
        {"/tmp", kFolderWriteMask, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(check_file_acl_trusted(c.path, c.mask)), c.expected) << c.path;
    EXPECT_EQ(message(check_state_file_acl(writable)), writable.string() + " is writable by an unprivileged principal");

    // The chain covers the file and the folders above it. The file is 0644 and its 01777 parent
    // counts as an ancestor, so the whole chain passes.
    EXPECT_EQ(message(check_path_chain(sticky_file)), "ok");
    EXPECT_TRUE(check_path_chain_trusted(good));
    // The file itself is 0644, so the refusal must name the folder: group write on 0775 without a
    // sticky bit lets others replace what is inside.
    EXPECT_EQ(message(check_path_chain(in_open)), open_dir.string() + " is writable by an unprivileged principal");
    EXPECT_FALSE(check_path_chain_trusted(in_open));
    // An ancestor reached through a link is refused at the link.
    const fs::path via_link = root().path() / "dir-link";
    // The target is the sticky folder accepted above, so the link is the one thing left to refuse.
    fs::create_directory_symlink(sticky, via_link);
    EXPECT_EQ(message(check_path_chain(via_link / "f")), via_link.string() + " is a reparse point");
}

// Once a file has a named-user entry, its group mode bits show the ACL mask. Granting rw to uid
// 65534 raises a 0644 file to 0664, while granting r leaves it at 0644, so a check of the mode
// bits sees the difference.
TEST_F(TrustRule, AccessListsAreCoveredByTheModeBits) {
    if (::access("/usr/bin/setfacl", X_OK) != 0)
        GTEST_SKIP() << "setfacl is not installed";
    const fs::path reader = file("acl-read");
    const fs::path writer = file("acl-write");
    if (ct::test::run_program({"/usr/bin/setfacl", "-m", "u:65534:r", reader.string()}).exit_code() != 0 ||
        ct::test::run_program({"/usr/bin/setfacl", "-m", "u:65534:rw", writer.string()}).exit_code() != 0)
        GTEST_SKIP() << "the file system of /tmp does not support POSIX ACLs";
    EXPECT_TRUE(check_state_file_acl(reader));
    EXPECT_EQ(message(check_state_file_acl(writer)), writer.string() + " is writable by an unprivileged principal");
}

TEST_F(TrustRule, MarkerMustExistAndBeTrusted) {
    const fs::path marker = file("marker");
    const fs::path foreign = file("foreign-marker");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const fs::path link = root().path() / "marker-link";
    fs::create_symlink(marker, link);
    const fs::path dir = root().path() / "marker-dir";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);

    EXPECT_TRUE(check_marker_file(marker));
    EXPECT_TRUE(check_marker_file(dir));  // any kind of object counts
    EXPECT_FALSE(check_marker_file(foreign));
    EXPECT_FALSE(check_marker_file(link));  // exists through the link, but a link is not trusted
    EXPECT_FALSE(check_marker_file(root().path() / "missing"));
    // The link exists but its target does not, so this must fail whether the check looks at the
    // link or follows it.
    const fs::path dangling = root().path() / "dangling";
    fs::create_symlink(root().path() / "missing", dangling);
    EXPECT_FALSE(check_marker_file(dangling));
}

TEST_F(TrustRule, ComparePathsByFileIdentity) {
    const fs::path a = file("a");
    const fs::path copy = file("copy");
    const fs::path link = root().path() / "a-link";
    fs::create_symlink(a, link);
    const fs::path missing = root().path() / "missing";

    EXPECT_TRUE(compare_file_paths(a, a));
    EXPECT_TRUE(compare_file_paths(a, link));
    // Joining "." keeps it in the path, so the two strings differ while they name one file.
    EXPECT_TRUE(compare_file_paths(root().path() / "." / "a", a));
    EXPECT_FALSE(compare_file_paths(a, copy));  // same content, another file
    // Equal strings are not enough: without an existing file there is no identity to compare, so
    // even a path and itself do not match.
    EXPECT_FALSE(compare_file_paths(missing, missing));
    EXPECT_FALSE(compare_file_paths(a, missing));
    EXPECT_FALSE(compare_file_paths("", ""));
    // Letter case names another file on Linux.
    std::string upper = a.string();
    // The path ends in the file name "a", so replacing its last character gives a sibling name
    // that was never created.
    upper.back() = 'A';
    EXPECT_FALSE(compare_file_paths(upper, a));
}

TEST_F(TrustRule, MessagesInChinese) {
    const fs::path writable = file("writable", 0664);
    const fs::path foreign = file("foreign");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    i18n::set_language("zh");
    EXPECT_EQ(message(check_state_file_acl(root().path() / "missing")), "文件不存在");
    EXPECT_EQ(message(check_state_file_acl(writable)), writable.string() + " 可被普通用户写入");
    EXPECT_EQ(message(check_state_file_acl(foreign)), foreign.string() + " 不属于管理员组");
    // The file is writable by its group, yet the answer is about the location: the two paths are
    // compared first. With the same path twice that step passes and the write bit decides.
    EXPECT_EQ(message(require_elevated_install("/bin/true", writable)), "必须从安装目录运行：" + writable.string());
    EXPECT_EQ(message(require_elevated_install(writable, writable)), writable.string() + " 可被普通用户写入，拒绝以管理员身份运行");
    // The other tests expect English texts, so the language must not stay at "zh".
    i18n::set_language("en");
    EXPECT_EQ(message(require_elevated_install(writable, writable)),
              writable.string() + " is writable by an unprivileged principal; refusing to run elevated");
}

}  // namespace
}  // namespace ct::platform
