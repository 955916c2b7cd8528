// ct-fake-mcp: a scripted stand-in for the MCP worker in staged installs (installed there as
// bin/ct-mcp by stage-install.sh --fake-mcp). Never installed anywhere else.
//
//   ct-fake-mcp --worker --channel NAME   the worker the helper starts: records how it was
//                        started in $CORSANTH_ROOT/fake-mcp/launch.log ("pid N", "cwd PATH",
//                        then "env NAME=value" for each variable), connects to the socket
//                        that NAME maps to, sends {"op":"mcp-worker","protocol":1}, writes
//                        the Ready line it receives to fake-mcp/ready, then echoes every
//                        byte back until the helper closes the connection
//   ct-fake-mcp --cleanup-stale           appends "cleanup-stale" to fake-mcp/cleanup.log
//
// fake-mcp/script (read once) changes the worker; one word a line:
//   send-nothing          connect and say nothing; wait until the helper closes
//   exit-before-connect   end at once with status 3, before connecting
//   connect-twice         first a child process of the same program connects and waits to be
//                         dropped (it writes "dropped" to fake-mcp/intruder when it is), then
//                         the worker connects
//   bad-hello             send {"op":"mcp-worker","protocol":2}
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ct-base/paths.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ct-fake-mcp: %s\n", message.c_str());
    std::exit(1);
}

fs::path state_dir() { return ct::base::paths::root() / "fake-mcp"; }

void publish(const std::string& name, const std::string& text) {
    const fs::path dir = state_dir();
    {
        std::ofstream out(dir / (name + ".tmp"));
        out << text;
    }
    fs::rename(dir / (name + ".tmp"), dir / name);
}

bool script_has(const std::string& wanted) {
    std::ifstream script(state_dir() / "script");
    for (std::string line; std::getline(script, line);)
        if (line == wanted)
            return true;
    return false;
}

int connect_channel(const std::string& channel) {
    fs::path socket;
    if (!ct::base::paths::pipe_name_to_socket(channel, socket))
        fail("not a pipe name: " + channel);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("cannot create a socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof address.sun_path)
        fail("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("cannot connect to " + text + ": " + std::strerror(errno));
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One byte at a time, so that the echo sees every byte behind the line.
bool read_line(int fd, std::string& line) {
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

void wait_closed(int fd) {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void record_launch() {
    std::ostringstream log;
    log << "pid " << ::getpid() << "\n";
    std::error_code ec;
    log << "cwd " << fs::current_path(ec).string() << "\n";
    for (char** var = environ; *var != nullptr; ++var)
        log << "env " << *var << "\n";
    publish("launch.log", log.str());
}

// A process of the same program and user that is not the worker: it must be dropped.
void intrude(const std::string& channel) {
    const pid_t child = ::fork();
    if (child < 0)
        fail("cannot fork");
    if (child == 0) {
        const int fd = connect_channel(channel);
        wait_closed(fd);
        publish("intruder", "dropped\n");
        ::_exit(0);
    }
    int status = 0;
    (void)::waitpid(child, &status, 0);
}

int worker(const std::string& channel) {
    record_launch();
    if (script_has("exit-before-connect"))
        return 3;
    if (script_has("connect-twice"))
        intrude(channel);
    const int fd = connect_channel(channel);
    if (script_has("send-nothing")) {
        wait_closed(fd);
        return 0;
    }
    const std::string hello =
        script_has("bad-hello") ? R"({"op":"mcp-worker","protocol":2})" : R"({"op":"mcp-worker","protocol":1})";
    if (!send_all(fd, hello + "\n"))
        fail("cannot send the hello");
    std::string ready;
    if (!read_line(fd, ready))
        fail("no Ready line");
    publish("ready", ready + "\n");
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!send_all(fd, std::string(buffer, static_cast<std::size_t>(n))))
            break;
    }
    return 0;
}

int cleanup_stale() {
    std::ofstream log(state_dir() / "cleanup.log", std::ios::app);
    log << "cleanup-stale\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Like the real programs the helper starts: out of reach of the owner's other processes.
    (void)::prctl(PR_SET_DUMPABLE, 0);
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 4 && first == "--worker" && std::string(argv[2]) == "--channel")
        return worker(argv[3]);
    if (argc == 2 && first == "--cleanup-stale")
        return cleanup_stale();
    fail("usage: ct-fake-mcp --worker --channel NAME | --cleanup-stale");
}
