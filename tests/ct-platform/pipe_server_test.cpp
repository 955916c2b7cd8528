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
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using ct::base::UniqueFd;

const std::string kClient = std::string(CT_BUILD_BIN_DIR) + "/ct-test-client";
const std::string kListener = std::string(CT_BUILD_BIN_DIR) + "/ct-test-listener";
const std::string kSignInstall = std::string(CT_SOURCE_DIR) + "/scripts/sign-install.sh";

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
    return ct::test::run_in_child([](int) {
               return ct::test::set_login_uid(os::kUnsetId) ? 0 : 1;
           }).exit_code == 0;
}

struct Server {
    std::string program;                       // what runs (argv[0] and the executable)
    uid_t uid = 0;                             // the uid it listens as
    std::uint32_t login_uid = os::kUnsetId;
};

// One staged install with a process serving R/run/corsanth/corsanth-helper.
class ServedRoot {
  public:
    ServedRoot() { root.install_file(kListener, root.helper(), 0755); }

    void serve(const Server& server) {
        const int sock = bind_unix(root.helper_socket());
        listener.emplace(std::vector<std::string>{server.program, "--fd", "3"}, ct::test::inherited_environment(), [&] {
            return ::dup2(sock, 3) == 3 && ::fcntl(3, F_SETFD, 0) == 0 && ct::test::set_login_uid(server.login_uid) &&
                   (server.uid == 0 || ct::test::drop_to(server.uid, server.uid));
        });
        ::close(sock);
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
        env["CORSANTH_ROOT"] = root.path().string();
        return ct::test::run_program(argv, env);
    }

    // What the listener reported for the last connection.
    std::string connection_report() {
        std::string report;
        for (std::string line = listener->read_line(); !line.empty(); line = listener->read_line()) {
            report += line + "\n";
            if (line.starts_with("closed"))
                break;
        }
        return report;
    }

    ct::test::StagedRoot root;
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
    static void sign(const ct::test::StagedRoot& root) {
        const auto run = ct::test::run_program({"/bin/bash", kSignInstall, root.path().string()});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
    }
};

TEST_F(HelperServerCheck, InstalledHelperIsAcceptedWithMarkerOrSignature) {
    for (const bool signed_install : {false, true}) {
        SCOPED_TRACE(signed_install ? "signed" : "marker");
        ServedRoot served;
        if (signed_install)
            sign(served.root);
        else
            served.root.make_marker();
        served.serve({served.root.helper().string()});
        for (const std::optional<uid_t> as_uid : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
            const auto run = served.client(as_uid);
            EXPECT_EQ(run.exit_code(), 0) << run.err;
            EXPECT_EQ(run.out, "echo: ping\n");
            EXPECT_EQ(served.connection_report(), "connected\nreceived: ping\nclosed after 5 bytes\n");
        }
    }
}

TEST_F(HelperServerCheck, UntrustedServersGetNothing) {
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
        c.prepare(served);
        served.serve(c.server(served));
        for (const std::optional<uid_t> as_uid : {std::optional<uid_t>(65534), std::optional<uid_t>()}) {
            const auto run = served.client(as_uid);
            EXPECT_EQ(run.exit_code(), 2) << run.out;
            EXPECT_EQ(run.err, "ct-test-client: helper_server_binary_untrusted\n");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(served.connection_report(), "connected\nclosed after 0 bytes\n");
        }
    }
}

class ConnectSocket : public ::testing::Test {
  protected:
    ct::test::TempDir temp_{"ct-conn"};
    const fs::path& dir_ = temp_.path();
};

TEST_F(ConnectSocket, MissingOrRefusedFailsAtOnce) {
    auto missing = connect_socket(dir_ / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno, ENOENT);

    const int bound = bind_unix(dir_ / "bound");  // bound, never listening
    auto refused = connect_socket(dir_ / "bound");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
    ::close(bound);

    EXPECT_FALSE(connect_socket(std::string(200, 'x')));
}

TEST_F(ConnectSocket, BusyBacklogIsRetriedUntilFreeOrFiveSeconds) {
    const fs::path path = dir_ / "busy";
    const int server = bind_unix(path);
    ASSERT_EQ(::listen(server, 0), 0);
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 8; ++i) {  // fill the backlog
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(fd));
    }
    ASSERT_FALSE(queued.empty());

    auto busy = connect_socket(path);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().os_errno, ETIMEDOUT);
    EXPECT_EQ(busy.error().message, "Corsanth pipe is busy");

    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::size_t i = 0; i < queued.size(); ++i)
            ::close(::accept(server, nullptr, nullptr));
    });
    auto later = connect_socket(path);
    freer.join();
    EXPECT_TRUE(later) << later.error().message;
    ::close(server);
}

TEST_F(ConnectSocket, HelperPipeRefusesAServerThatIsNotTheInstalledHelper) {
    const fs::path path = dir_ / "s";
    const int server = bind_unix(path);
    ASSERT_EQ(::listen(server, 4), 0);
    auto connected = connect_helper_pipe(path);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ct::base::ErrorKind::permission_denied);
    EXPECT_EQ(connected.error().message, kServerUntrusted);
    ::close(server);
}

}  // namespace
}  // namespace ct::platform
