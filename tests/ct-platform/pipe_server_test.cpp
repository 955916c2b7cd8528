/*
 * Checks which server processes a client accepts as the installed helper. Most tests run a
 * listener program in a staged root with a chosen path, uid and login uid, and let a client try to
 * reach it as root and as an unprivileged user; one reads the server's process entries from a fake
 * /proc tree instead. A ServedRoot is used in a fixed order: prepare the root with a marker or
 * signature, call serve(), run client(), then read connection_report() for that connection.
 */
#include "ct-platform/pipe_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "ct-platform/os/proc.hpp"
#include "ct-async/own_runtime.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::base::UniqueFd;

const std::string kClient = std::string(CT_BUILD_BIN_DIR) + "/ct-test-client";
const std::string kListener = std::string(CT_BUILD_BIN_DIR) + "/ct-test-listener";
const std::string kSignInstall = std::string(CT_SOURCE_DIR) + "/scripts/sign-install.sh";

// Returns a bound socket that does not listen yet, and the caller has to close it. Connecting
// needs write permission on the socket file, so mode 0666 lets uid 65534 reach it.
int bind_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + path.string());
    ::chmod(path.c_str(), 0666);
    return fd;
}

// Whether this process can start children that are root without a login uid.
bool can_run_as_local_system() {
    // Tried in a child, so that the test process keeps its own login uid.
    return ct::test::run_in_child([](int) {
               return ct::test::set_login_uid(os::kUnsetId) ? 0 : 1;
           }).exit_code == 0;
}

// The defaults describe the one server that is accepted: root with no login uid.
struct Server {
    std::string program;                       // what runs (argv[0] and the executable)
    uid_t uid = 0;                             // the uid it listens as
    std::uint32_t login_uid = os::kUnsetId;
};

// One staged install with a process serving R/run/corsanth/corsanth-helper.
class ServedRoot {
  public:
    // The listener is copied to the helper's path, so running it from there gives it the right
    // executable, and running it from the build folder the wrong one.
    ServedRoot() { root.install_file(kListener, root.helper(), 0755); }

    void serve(const Server& server) {
        const int sock = bind_unix(root.helper_socket());
        // dup2 does nothing if the socket already is descriptor 3 and would leave close-on-exec
        // set, so fcntl clears the flag in either case. The login uid is set before the drop to
        // another uid, while the process still has the rights to do so.
        listener.emplace(std::vector<std::string>{server.program, "--fd", "3"}, ct::test::inherited_environment(), [&] {
            return ::dup2(sock, 3) == 3 && ::fcntl(3, F_SETFD, 0) == 0 && ct::test::set_login_uid(server.login_uid) &&
                   (server.uid == 0 || ct::test::drop_to(server.uid, server.uid));
        });
        ::close(sock);
        // Waiting for "ready" keeps a client from connecting before the listener accepts
        // connections.
        if (listener->read_line() != "ready") {
            // Its standard error is captured; it says why once the listener has ended.
            const std::string why = listener->running() ? "" : ": " + listener->standard_error();
            throw std::runtime_error("the listener did not start" + why);
        }
    }

    ct::test::ProgramResult client(std::optional<uid_t> as_uid, bool verify = true) const {
        std::vector<std::string> argv = {kClient, "--socket", root.helper_socket().string(), "--send", "ping"};
        if (verify)
            argv.push_back("--verify");
        if (as_uid)
            argv.insert(argv.end(), {"--as-uid", std::to_string(*as_uid)});
        ct::test::Environment env = ct::test::inherited_environment();
        // The client is a separate program and learns of the staged root through its environment.
        env["CORSANTH_ROOT"] = root.path().string();
        return ct::test::run_program(argv, env);
    }

    // What the listener reported for the last connection.
    std::string connection_report() {
        std::string report;
        // Reads up to the "closed" line, so it has to be called once after each client run;
        // otherwise the next call returns the report of an earlier connection.
        for (std::string line = listener->read_line(); !line.empty(); line = listener->read_line()) {
            report += line + "\n";
            if (line.starts_with("closed"))
                break;
        }
        return report;
    }

    ct::test::StagedRoot root;
    // Declared after `root`, so it is destroyed first, while the staged folder still exists.
    std::optional<ct::test::ChildProcess> listener;
};

class HelperServerCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        if (!can_run_as_local_system())
            GTEST_SKIP() << "cannot unset the login uid of a child (immutable login uids or a user namespace)";
    }
    // ASSERT_EQ needs a function returning void, and a failure leaves only sign(), not the calling
    // test.
    static void sign(const ct::test::StagedRoot& root) {
        const auto run = ct::test::run_program({"/bin/bash", kSignInstall, root.path().string()});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
    }
};

TEST_F(HelperServerCheck, InstalledHelperIsAcceptedWithMarkerOrSignature) {
    // A marker or a signature alone is enough, so each round uses a fresh root with just one of
    // them.
    for (const bool signed_install : {false, true}) {
        SCOPED_TRACE(signed_install ? "signed" : "marker");
        ServedRoot served;
        if (signed_install)
            sign(served.root);
        else
            served.root.make_marker();
        served.serve({served.root.helper().string()});
        // 65534 is an unprivileged client; the empty value leaves the client with the uid of the
        // test.
        for (const std::optional<uid_t> as_uid : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
            const auto run = served.client(as_uid);
            EXPECT_EQ(run.exit_code(), 0) << run.err;
            EXPECT_EQ(run.out, "echo: ping\n");
            // Five bytes are "ping" and its newline.
            EXPECT_EQ(served.connection_report(), "connected\nreceived: ping\nclosed after 5 bytes\n");
        }
    }
}

TEST_F(HelperServerCheck, UntrustedServersGetNothing) {
    // Each row spoils one condition and keeps the others as in the accepted install. The login uid
    // row, for instance, has the right program, root and a marker, and differs only in login uid
    // 1000. The server is built by a function because the helper's path is known only once the
    // root exists.
    struct Case {
        const char* name;
        std::function<void(ServedRoot&)> prepare;
        std::function<Server(ServedRoot&)> server;
    } cases[] = {
        {"root process from another path", [](ServedRoot& s) { s.root.make_marker(); },
         [](ServedRoot&) { return Server{kListener}; }},
        {"non-root process", [](ServedRoot& s) { s.root.make_marker(); },
         [](ServedRoot& s) { return Server{s.root.helper().string(), 65534}; }},
        {"root with a login uid (an administrator, not LocalSystem)", [](ServedRoot& s) { s.root.make_marker(); },
         [](ServedRoot& s) { return Server{s.root.helper().string(), 0, 1000}; }},
        {"neither signature nor marker", [](ServedRoot&) {},
         [](ServedRoot& s) { return Server{s.root.helper().string()}; }},
        {"socket folder 1777", [](ServedRoot& s) { s.root.make_marker(); ::chmod(s.root.run_dir().c_str(), 01777); },
         [](ServedRoot& s) { return Server{s.root.helper().string()}; }},
        {"socket folder 0775", [](ServedRoot& s) { s.root.make_marker(); ::chmod(s.root.run_dir().c_str(), 0775); },
         [](ServedRoot& s) { return Server{s.root.helper().string()}; }},
        {"signed copy in a group-writable folder", [](ServedRoot& s) { sign(s.root); ::chmod(s.root.bin().c_str(), 0775); },
         [](ServedRoot& s) { return Server{s.root.helper().string()}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedRoot served;
        // Runs before serve(), so the folder modes and the marker or signature are in place before
        // the socket is bound.
        c.prepare(served);
        served.serve(c.server(served));
        for (const std::optional<uid_t> as_uid : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
            const auto run = served.client(as_uid);
            // Every cause gives the same exit code and message, so the trace above is what tells
            // the rows apart.
            EXPECT_EQ(run.exit_code(), 2) << run.out;
            EXPECT_EQ(run.err, "ct-test-client: helper_server_binary_untrusted\n");
            EXPECT_EQ(run.out, "");
            // The client does connect, since only then can it examine the server, but it leaves
            // without sending "ping".
            EXPECT_EQ(served.connection_report(), "connected\nclosed after 0 bytes\n");
        }
    }
}

// An unprivileged client cannot read the root helper's /proc/<pid>/exe; it checks argv[0]
// and the socket's folder instead. Root reads the running file itself.
TEST_F(HelperServerCheck, ConnectHelperPipeVerifiesTheStagedHelper) {
    ServedRoot served;
    served.root.make_marker();
    served.serve({served.root.helper().string()});
    served.root.use_as_corsanth_root();
    const auto listener_pid = static_cast<std::uint32_t>(served.listener->pid());
    for (const std::optional<uid_t> as_uid : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
        SCOPED_TRACE(as_uid ? "as 65534" : "as root");
        const auto child = ct::test::run_in_child([&](int out) {
            if (as_uid && !ct::test::drop_to(*as_uid, *as_uid))
                return 10;
            // Confirms that the unprivileged child really is denied the exe link. Exit codes 10
            // and 11 stand for a failed set-up, 1 for a failed connection.
            auto exe = os::stat_exe(kProcRoot, listener_pid);
            if (as_uid && (exe || exe.error().os_errno != EACCES))
                return 11;  // the unprivileged path would not be the one tested
            // The path is a parameter, which the coroutine keeps in its own frame, whereas a
            // capture would belong to the lambda object. As the connection must not outlive its
            // runtime, only a status is returned.
            auto connected = async::detail::run_on_own_runtime(
                [](fs::path socket) -> boost::asio::awaitable<ct::base::Status> {
                    auto connection = co_await connect_helper_pipe(std::move(socket));
                    if (!connection)
                        co_return std::move(connection).error();
                    co_return ct::base::Status{};
                }(served.root.helper_socket()));
            if (!connected)
                ct::test::write_all(out, connected.error().message);
            return connected ? 0 : 1;
        });
        EXPECT_EQ(child.exit_code, 0) << child.output;
        // Also for an accepted server, the check itself sends no bytes.
        EXPECT_EQ(served.connection_report(), "connected\nclosed after 0 bytes\n");
    }
}

// The server's /proc entries come from a fake tree: a uid-0 server is LocalSystem only
// while its login uid is unset.
TEST(HelperServerFakeProc, RootServerWithALoginUidIsRefused) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    // This program is never run; it only gives the helper's path and the exe link a real file.
    root.install_file("/bin/true", root.helper(), 0755);
    root.make_marker();
    root.use_as_corsanth_root();
    const int server = bind_unix(root.helper_socket());
    ASSERT_EQ(::listen(server, 4), 0);
    ct::test::TempDir proc("ct-proc", 0755);
    // The test process itself listens on the socket, so the server's pid is its own and the fake
    // entry carries that number.
    const fs::path entry = proc.path() / std::to_string(::getpid());
    fs::create_directories(entry);
    ct::test::write_text(entry / "status", "Name:\tct-helper\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 0644);
    ct::test::write_text(entry / "sessionid", "4294967295", 0644);
    // In /proc each argument ends with a zero byte, which write_text has to be given explicitly.
    ct::test::write_text(entry / "cmdline", root.helper().string() + std::string(1, '\0'), 0644);
    fs::create_symlink(root.helper(), entry / "exe");
    // 4294967295 is -1 as an unsigned 32-bit number, the kernel's value for no login uid. Only
    // this file changes between the rounds, so it alone decides the result.
    for (const auto& [login_uid, accepted] : {std::pair{"4294967295", true}, std::pair{"1000", false}}) {
        SCOPED_TRACE(login_uid);
        ct::test::write_text(entry / "loginuid", login_uid, 0644);
        // Connects without judging the server, so that the check can then be run against the fake
        // tree.
        auto client = open_pipe_client(root.helper_socket());
        ASSERT_TRUE(client) << client.error().message;
        const auto verified = verify_helper_pipe_server(client->get(), root.helper_socket(), proc.path());
        EXPECT_EQ(verified.ok(), accepted) << (verified ? "" : verified.error().message);
        if (!accepted) {
            EXPECT_EQ(verified.error().message, kServerUntrusted);
        }
        ::close(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ::close(server);
}

}  // namespace
}  // namespace ct::platform
