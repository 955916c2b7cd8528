// The helper's listening sockets on a real file system: access list, first-instance lock,
// stale sockets, clean-up.
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ct-helper/os/pipe_socket.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::helper::os {
namespace {
namespace fs = std::filesystem;

// Checks on a live kernel who can connect to a socket made by create_pipe_instance, and what is
// left on disk after a release or a crash. The fixture offers a temporary folder and two paths
// below it; the run folder itself isn't there until create_pipe_instance or a test makes it.
// Connections are tried from a child process, so the test process stays root for the next step.
constexpr uid_t kClient = 65534;
// Has no entry of its own in the socket's access list, so it falls to other::--- and gets EACCES.
constexpr uid_t kStranger = 65533;

std::string acl_text(const fs::path& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return "error: " + std::string(std::strerror(errno));
    // Numeric ids keep the text the same on machines that give uid 65534 different names.
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

// Connects as `uid` in a child; its errno, 0 on success.
int connect_as(uid_t uid, const fs::path& socket) {
    // The child's exit code tells a failed set-up from a refused connect: 100 becomes -1 below,
    // which is no errno, while a connect that ran exits 0 and writes its result as text. A failed
    // socket() needs no branch, as connect on -1 reports EBADF.
    const auto child = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(uid, uid))
            return 100;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the zeroed array, so the path stays terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ct::test::write_all(out, std::to_string(rc == 0 ? 0 : errno));
        return 0;
    });
    return child.exit_code == 0 ? std::stoi(child.output) : -1;
}

class PipeSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the sockets are root's and the clients other users";
    }
    fs::path run() const { return dir_.path() / "run"; }
    fs::path socket() const { return run() / "corsanth-helper"; }
    // Other users need search permission on this folder; without it kClient would get EACCES
    // whatever the socket's own list says.
    ct::test::TempDir dir_{"ct-pipe", 0755};
};

TEST_F(PipeSocket, AdmitsRootAndTheClientOnly) {
    auto security = PipeSecurity::build(kClient);
    ASSERT_TRUE(security) << security.error().message;
    // The strictest usual mask, so modes that hold here were not left to the umask. It is put back
    // before the first ASSERT, which would return early and leave it set for later tests.
    const mode_t old = ::umask(077);
    auto instance = create_pipe_instance(socket(), *security);
    ::umask(old);
    ASSERT_TRUE(instance) << instance.error().message;

    const auto folder = ct::test::mode_of(run());
    EXPECT_EQ(folder.mode, 0755u);  // made under umask 077 all the same
    struct stat st {};
    ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);  // the group bits show the mask
    EXPECT_EQ(st.st_uid, 0u);
    // The mask limits the named user's entry: rw- under a mask of rw- stays rw-, and connecting
    // needs the write bit. The owning group has nothing, though 0660 seems to give it access.
    EXPECT_EQ(acl_text(socket()), "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---");
    EXPECT_EQ(ct::test::mode_of(run() / "corsanth-helper.lock").mode, 0600u);

    EXPECT_EQ(connect_as(kClient, socket()), 0);
    EXPECT_EQ(connect_as(kStranger, socket()), EACCES);
    close_pipe_instance(*instance);
}

TEST_F(PipeSocket, OneHolderAtATimeAndStaleSocketsAreReplaced) {
    auto security = PipeSecurity::build(kClient);
    ASSERT_TRUE(security);
    auto first = create_pipe_instance(socket(), *security);
    ASSERT_TRUE(first) << first.error().message;
    // Both holders live in one process, so the lock must conflict there too; classic fcntl record
    // locks would let the second in.
    auto second = create_pipe_instance(socket(), *security);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another helper is serving this pipe");

    // Released: the socket goes, the lock file stays, and a new holder starts.
    close_pipe_instance(*first);
    // symlink_status looks at the path itself and follows no link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    EXPECT_TRUE(fs::exists(run() / "corsanth-helper.lock"));

    // A socket left by a holder that died is replaced.
    auto crashed = create_pipe_instance(socket(), *security);
    ASSERT_TRUE(crashed);
    crashed->listening.reset();
    crashed->lock.reset();  // as a killed process would leave it: socket file still there
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket())));
    auto next = create_pipe_instance(socket(), *security);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(connect_as(kClient, socket()), 0);

    // Clean-up removes only its own socket: a file now at that path stays.
    fs::remove(socket());
    ct::test::write_text(socket(), "someone else's", 0600);
    // The path matches but the file is another one, so a removal by name alone would fail the next
    // check.
    close_pipe_instance(*next);
    EXPECT_TRUE(fs::exists(socket()));
}

TEST_F(PipeSocket, RefusesFoldersOthersCanChangeAndOverlongPaths) {
    auto security = PipeSecurity::build(kClient);
    ASSERT_TRUE(security);
    fs::create_directory(run());
    ::chmod(run().c_str(), 0775);
    // Root owns the folder, but 0775 lets its group write, and that is enough to refuse.
    auto refused = create_pipe_instance(socket(), *security);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, run().string() + " is not a folder that only root may change");
    ::chmod(run().c_str(), 0755);
    // The mode is back to 0755, so only the owner can cause this refusal.
    ASSERT_EQ(::chown(run().c_str(), kClient, kClient), 0);
    EXPECT_FALSE(create_pipe_instance(socket(), *security));
    ASSERT_EQ(::chown(run().c_str(), 0, 0), 0);

    // The name alone is kMaxSocketPath long, so with the folder in front the path is over the
    // limit. The folder is root's again, which leaves length as the reason.
    const fs::path deep = run() / std::string(kMaxSocketPath, 'x');
    refused = create_pipe_instance(deep, *security);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the socket path is longer than 107 bytes");
}

}  // namespace
}  // namespace ct::helper::os
