/*
 * Tests how a process identity is derived from three sources: proc trees written to a temporary
 * folder, the calling process, and the peer of a Unix socket. The trees pin down how uid, login
 * uid, session and exe link become a sid, a session id, an image path and the elevated flag. The
 * socket tests fork a peer and control whether it is still alive when it is looked up. The tests
 * that change a uid or login uid need root and are skipped without it.
 */
#include "ct-platform/identity.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ct-platform/os/proc.hpp"
#include "ct-platform/pipe_client.hpp"
#include "ct-platform/trust.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;

// A /proc stand-in with one process entry.
class FakeProc {
  public:
    const fs::path& root() const { return dir_.path(); }

    // The uid line holds the real, effective, saved and filesystem uid, parted by tabs. The exe
    // link may point at a path that does not exist, and without a value no link is made.
    void add(std::uint32_t pid, const std::string& uid_line, const std::string& login_uid,
             const std::string& session, const std::optional<std::string>& exe) {
        const fs::path dir = root() / std::to_string(pid);
        fs::create_directories(dir);
        ct::test::write_text(dir / "status", "Name:\tx\nUmask:\t0022\nUid:\t" + uid_line + "\nGid:\t0\t0\t0\t0\n", 0644);
        ct::test::write_text(dir / "loginuid", login_uid, 0644);
        ct::test::write_text(dir / "sessionid", session, 0644);
        if (exe)
            fs::create_symlink(*exe, dir / "exe");
    }

  private:
    ct::test::TempDir dir_{"ct-proc"};
};

TEST(ProcessIdentity, ReadsFakeProcTrees) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string long_ok = "/", long_bad = "/";
    // Each emoji is 4 bytes in UTF-8 but 2 units in UTF-16. The two paths have 1024 and 1025
    // units, or 2046 and 2049 bytes; the first is kept and the second gives an empty image.
    for (int i = 0; i < 511; ++i) {
        long_ok += emoji;
        long_bad += emoji;
    }
    long_ok += "a";          // 1 + 1022 + 1 = 1024 units
    long_bad += emoji;       // 1 + 1024 units
    struct Case {
        std::string uid_line, login_uid, session;
        std::optional<std::string> exe;
        // An image that is deleted, missing or too long leaves the path empty without failing the
        // query, and a byte that is not UTF-8 becomes U+FFFD.
        std::string sid, image;
        std::uint32_t session_id;
        // Follows the effective uid being 0. The sid then depends on the login uid: unset
        // (4294967295) gives S-1-5-18, while 1000 gives S-1-22-1-1000, still elevated. With
        // another effective uid the login uid has no say. An unset session becomes 0.
        bool elevated;
    } cases[] = {
        {"1000\t1000\t1000\t1000", "1000\n", "3\n", "/usr/bin/x", "S-1-22-1-1000", "/usr/bin/x", 3, false},
        {"1000\t0\t0\t0", "4294967295\n", "3\n", "/usr/bin/x", "S-1-5-18", "/usr/bin/x", 3, true},  // effective uid decides
        {"0\t0\t0\t0", "4294967295\n", "4294967295\n", "/opt/corsanth/bin/ct-helper", "S-1-5-18",
         "/opt/corsanth/bin/ct-helper", 0, true},
        {"0\t0\t0\t0", "1000\n", "7\n", "/usr/bin/sudo", "S-1-22-1-1000", "/usr/bin/sudo", 7, true},
        {"0\t1000\t0\t0", "0\n", "1\n", "/x (deleted)", "S-1-22-1-1000", "", 1, false},
        {"5\t5\t5\t5", "5", "1", std::nullopt, "S-1-22-1-5", "", 1, false},
        {"5\t5\t5\t5", "5", "1", long_ok, "S-1-22-1-5", long_ok, 1, false},
        {"5\t5\t5\t5", "5", "1", long_bad, "S-1-22-1-5", "", 1, false},
        {"5\t5\t5\t5", "5", "1", "/bad\xFF", "S-1-22-1-5", "/bad\xEF\xBF\xBD", 1, false},
    };
    FakeProc proc;
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        // Each row gets its own pid, from 101 on, because making the exe link a second time in the
        // same folder would throw.
        proc.add(++pid, c.uid_line, c.login_uid, c.session, c.exe);
        const auto id = query_process_identity(pid, proc.root());
        ASSERT_TRUE(id) << c.uid_line << ": " << id.error().message;
        EXPECT_EQ(convert_sid_to_string(id->sid), c.sid) << c.uid_line;
        EXPECT_EQ(id->image_path, c.image);
        EXPECT_EQ(id->session_id, c.session_id);
        EXPECT_EQ(id->elevated, c.elevated);
        EXPECT_EQ(id->process_id, pid);
    }
}

TEST(ProcessIdentity, IncompleteEntriesAreErrors) {
    FakeProc proc;
    // In turn: a uid that is no number, an empty login uid and a negative session. Pid 4 below is
    // never added, so it has no folder at all.
    proc.add(1, "x\t0\t0\t0", "0", "1", "/x");
    proc.add(2, "0\t0\t0\t0", "", "1", "/x");
    proc.add(3, "0\t0\t0\t0", "0", "-1", "/x");
    for (std::uint32_t pid : {1u, 2u, 3u, 4u})
        EXPECT_FALSE(query_process_identity(pid, proc.root())) << pid;
}

TEST(ProcessIdentity, RootWithoutLoginUidIsLocalSystem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The login uid belongs to the process, so it is changed in a child and the test runner keeps
    // its own. The child cannot skip the test itself; it writes "skip" and the parent acts on it.
    const auto child = ct::test::run_in_child([](int out) {
        if (!ct::test::set_login_uid(os::kUnsetId)) {
            ct::test::write_all(out, "skip");
            return 0;
        }
        const auto own = query_own_identity();
        if (!own)
            return 1;
        ct::test::write_all(out, convert_sid_to_string(own->sid).value_or("?") + (own->elevated ? " elevated" : "") +
                                     (own->image_path.empty() ? " no-image" : ""));
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0);
    if (child.output == "skip")
        GTEST_SKIP() << "cannot unset the login uid here (immutable login uids or a user namespace)";
    EXPECT_EQ(child.output, "S-1-5-18 elevated");
}

// Listens on a socket in a folder that uid 65534 may use; the peer connects from a child.
class PeerSocket {
  public:
    PeerSocket() {
        path_ = dir_.path() / "s";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        // Listening starts before the tests fork, so a child can connect before the parent calls
        // accept.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("bind failed");
        ::chmod(path_.c_str(), 0666);
    }
    ~PeerSocket() { ::close(fd_); }
    const fs::path& path() const { return path_; }
    // The caller owns the returned descriptor and must close it.
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    ct::test::TempDir dir_{"ct-sock", 0755};
    fs::path path_;
    int fd_ = -1;
};

TEST(ProcessIdentity, SocketPeerDroppedTo65534) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop a child to uid 65534";
    PeerSocket sock;
    // Holds the child alive: its read returns only when the parent closes the write end. The child
    // must close its own copy of that end first, or the read would never see the end of the pipe.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        // Dropped before connecting, since the kernel records the peer's credentials at connect.
        if (!ct::test::drop_to(65534, 65534))
            ::_exit(2);
        auto fd = open_pipe_client(sock.path());
        char c;
        (void)!::read(go[0], &c, 1);  // stay alive until the parent has looked
        ::_exit(fd ? 0 : 3);
    }
    ::close(go[0]);
    const int conn = sock.accept();
    ASSERT_GE(conn, 0);
    // Must come before the write end is closed, while the child is still running. The result is
    // asserted only after waitpid, so a failed lookup does not leave the child behind.
    const auto id = identify_socket_peer(conn);
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(convert_sid_to_string(id->sid), "S-1-22-1-65534");
    EXPECT_FALSE(id->elevated);
    EXPECT_EQ(id->process_id, static_cast<std::uint32_t>(child));
    // The child was forked without an exec, so its image is this test program.
    EXPECT_TRUE(compare_file_paths(id->image_path, "/proc/self/exe"));
    ::close(conn);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessIdentity, ExitedPeerCannotBeIdentified) {
    PeerSocket sock;
    const pid_t child = ::fork();
    if (child == 0) {
        auto fd = open_pipe_client(sock.path());
        ::_exit(fd ? 0 : 3);
    }
    // The connection stays queued even if the child has already exited, so accept still returns
    // it.
    const int conn = sock.accept();
    ASSERT_GE(conn, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped by now, so its pid no longer stands for a running process.
    EXPECT_FALSE(identify_socket_peer(conn));
    ::close(conn);
}

}  // namespace
}  // namespace ct::platform
