/*
 * Runs the path checks and the tightening of permissions against real files, folders, links and
 * fifos in temporary folders. Refusals are compared as whole messages, path plus suffix, so a test
 * also shows which rule refused the path. Tests that need ACLs set them through the ACL library
 * and skip, at once or after their mode checks, where that fails. The ownership test needs root
 * and gives up its rights in a forked child, so the test process keeps its own.
 */
#include "ct-vault/file_protection.hpp"

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

using testing::TempDir;

// The messages begin with the path itself, so each of these suffixes starts with a space and is
// compared as path plus suffix.
constexpr std::string_view kLink = " must not be a symbolic link";
constexpr std::string_view kType = " has the wrong file type";
constexpr std::string_view kPrivate =
    " must have a private DACL and a trusted owner (Administrators/SYSTEM in production)";

std::string check(const std::filesystem::path& p, bool dir) {
    auto st = check_private_path(p, dir);
    return st.ok() ? std::string("ok") : st.error().message;
}

// With a null buffer and size 0 the call copies nothing and returns the attribute's length, so
// even an empty attribute counts as present. An error of whatever kind reads as absent, and a link
// is looked at itself, not its target.
bool has_xattr(const std::filesystem::path& p, const char* name) {
    return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0;
}

// Sets an ACL from its text form; false when the file system has no POSIX ACLs.
bool set_acl(const std::filesystem::path& p, acl_type_t type, const char* text) {
    // The parsed ACL is allocated by the library and must go back through acl_free whether or not
    // it could be set, so the result is kept until after that. Text that does not parse gives
    // false as well.
    acl_t acl = acl_from_text(text);
    if (!acl)
        return false;
    const int rc = acl_set_file(p.c_str(), type, acl);
    acl_free(acl);
    return rc == 0;
}

using testing::mode_of;
TEST(CheckPrivatePath, AcceptsPrivateFilesAndFolders) {
    TempDir dir;  // mkdtemp makes it 0700
    EXPECT_EQ(check(dir.path(), true), "ok");
    EXPECT_EQ(check(dir.write("vault.enc", "x", 0600), false), "ok");
    // Fewer owner rights than 0600 are fine, since the rule is about what others may do.
    EXPECT_EQ(check(dir.write("ro", "x", 0400), false), "ok");
}

TEST(CheckPrivatePath, RefusesLinksWrongTypesAndOpenPermissions) {
    TempDir dir;
    const auto file = dir.write("vault.enc", "x", 0600);
    const auto folder = dir / "data";
    // The mode of a new folder depends on the umask, so chmod sets the exact one the test needs.
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    std::filesystem::create_directory_symlink(folder, dir / "link-to-folder");
    std::filesystem::create_symlink(file, dir / "link-to-file");
    // The fifo's mode is private, so only its type can be the reason for the refusal.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto shared = dir.write("shared", "x", 0640);
    auto folder_0750 = dir / "open-folder";
    std::filesystem::create_directory(folder_0750);
    ::chmod(folder_0750.c_str(), 0750);

    // The flag says what the caller expects to find, not what the path is: a plain file with true
    // asks for a folder and must be refused for its type.
    struct Case {
        std::filesystem::path path;
        bool dir;
        std::string_view suffix;
    };
    // Both links lead to private targets of the expected type, so the link itself is the only
    // thing left to refuse.
    const Case cases[] = {
        {dir / "link-to-folder", true, kLink}, {dir / "link-to-file", false, kLink},
        {file, true, kType},                   {folder, false, kType},
        {dir / "fifo", false, kType},          {shared, false, kPrivate},
        {folder_0750, true, kPrivate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.path, c.dir), c.path.string() + std::string(c.suffix));

    // The system's own error text follows the prefix and may vary, so only the start is compared:
    // rfind with position 0 can match nowhere else.
    const std::string missing = check(dir / "missing", false);
    EXPECT_EQ(missing.rfind("Internal error: " + (dir / "missing").string() + ": ", 0), 0u) << missing;
}

TEST(CheckPrivatePath, OwnerMustBeTheProcessUserOrRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0711);  // the dropped child must reach the files
    const auto root_file = dir.write("root", "x", 0600);
    const auto own_file = dir.write("own", "x", 0600);
    const auto other_file = dir.write("other", "x", 0600);
    ASSERT_EQ(::chown(own_file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(other_file.c_str(), 65533, 65533), 0);

    // As root: only root's own file is trusted.
    EXPECT_EQ(check(root_file, false), "ok");
    // This file belongs to uid 65534, the user the child becomes, so it is a stranger's file for
    // root.
    EXPECT_EQ(check(own_file, false), own_file.string() + std::string(kPrivate));

    // As uid 65534: its own file and root's are trusted, another user's is not.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because once the user id is dropped the process may no longer
        // change its group. Setting the real, effective and saved ids together leaves no way back
        // to root, which is why this happens in a child.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as the exit code: 0 for right, 1 for a wrong answer, 10 when the ids
        // could not be dropped.
        const bool ok = check(root_file, false) == "ok" && check(own_file, false) == "ok" &&
                        check(other_file, false) == other_file.string() + std::string(kPrivate);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrivateAcl, NamedEntriesShowInTheGroupBitsAndDefaultAclsAreIgnored) {
    TempDir dir;
    const auto file = dir.write("f", "x", 0600);
    if (!set_acl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::---,m::r--,o::---"))
        GTEST_SKIP() << "the temporary folder's file system has no POSIX ACLs";
    // Once an ACL has a mask, the mode's group bits show the mask and not the group entry: the
    // group has no rights here, yet m::r-- turns 0600 into 0640.
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_FALSE(*is_trusted_private_acl(file));

    // A mask of nothing leaves the named entry without effect.
    ASSERT_TRUE(set_acl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::---,m::---,o::---"));
    EXPECT_TRUE(*is_trusted_private_acl(file));

    const auto folder = dir / "d";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    // A default ACL is only a pattern for what is later created in the folder. It grants nothing
    // on the folder itself, whose mode stays 0700.
    ASSERT_TRUE(set_acl(folder, ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---"));
    EXPECT_TRUE(*is_trusted_private_acl(folder));
}

TEST(ProtectPathAcl, LeavesOnlyTheOwnerAndNoAcl) {
    TempDir dir;
    const auto file = dir.write("f", "x", 0664);
    const auto folder = dir / "d";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    // The chain stops at the first ACL that cannot be set. The test still goes on, because the
    // modes can be checked without ACLs, and reports the skip only at the end.
    const bool acls = set_acl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--") &&
                      set_acl(folder, ACL_TYPE_ACCESS, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x") &&
                      set_acl(folder, ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---");

    ASSERT_TRUE(protect_path_acl(file).ok());
    ASSERT_TRUE(protect_path_acl(folder).ok());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(check(file, false), "ok");
    EXPECT_EQ(check(folder, true), "ok");
    // The mode alone would not prove the ACL is gone, since a named entry under an empty mask also
    // shows as 0600.
    EXPECT_FALSE(has_xattr(file, "system.posix_acl_access"));
    EXPECT_FALSE(has_xattr(folder, "system.posix_acl_access"));
    EXPECT_FALSE(has_xattr(folder, "system.posix_acl_default"));
    if (!acls)
        GTEST_SKIP() << "no POSIX ACLs here: only the mode was checked";
}

TEST(ProtectPathAcl, NeverFollowsALink) {
    TempDir dir;
    const auto target = dir.write("target", "x", 0644);
    std::filesystem::create_symlink(target, dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    EXPECT_FALSE(protect_path_acl(dir / "link").ok());
    // The target's unchanged mode shows that the link was refused before anything behind it was
    // touched.
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(protect_path_acl(dir / "fifo").ok()) << "opening a fifo must not wait for a writer";
    EXPECT_FALSE(protect_path_acl(dir / "missing").ok());
}

TEST(TokenUserSid, StandsForTheEffectiveUid) {
    auto sid = read_token_user_sid();
    ASSERT_TRUE(sid.ok());
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        EXPECT_EQ(*sid, (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
    } else {
        ASSERT_EQ(sid->size(), 16u);
        EXPECT_EQ((*sid)[7], 22);
        // The last four bytes hold the uid, lowest byte first: uid 1000 is 0x3E8, stored as E8 03
        // 00 00. The top byte is widened to unsigned before the shift, so a large uid does not run
        // into the sign bit of an int.
        EXPECT_EQ((*sid)[12] | ((*sid)[13] << 8) | ((*sid)[14] << 16) | (static_cast<std::uint32_t>((*sid)[15]) << 24), uid);
    }
}

TEST(WrapInternalError, PrefixesTheMessageAndKeepsTheKind) {
    // Only the text may change: callers can still tell an operating system error and its number
    // after the wrapping.
    const auto e = wrap_internal_error(base::Error::os(5, "disk: Input/output error"));
    EXPECT_EQ(e.message, "Internal error: disk: Input/output error");
    EXPECT_EQ(e.kind, base::ErrorKind::os_error);
    EXPECT_EQ(e.os_errno, 5);
}

}  // namespace
}  // namespace ct::vault
