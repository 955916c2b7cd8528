// ct-test-listener: a minimal server on a Unix-domain socket for end-to-end tests, staged
// in place of the helper where a test needs a process serving a socket from a chosen path.
//
//   ct-test-listener (--socket PATH | --fd N)
//
// --socket binds PATH (mode 0666); --fd listens on an already bound socket, so that the
// process that listens (and so shows in the clients' peer credentials) can differ from the
// one that bound. Prints "ready" once listening, "connected" for each connection, then for
// every line a client sends "received: LINE" (and answers "echo: LINE"), and
// "closed after N bytes" when the client goes. Serves one connection at a time until killed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ct-test-listener: %s\n", message.c_str());
    std::exit(1);
}

int bind_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        fail("socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0)
        fail("cannot bind " + path + ": " + std::strerror(errno));
    return fd;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void serve(int conn) {
    std::string pending;
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say("closed after " + std::to_string(total) + " bytes");
            return;
        }
        total += static_cast<std::size_t>(n);
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            say("received: " + line);
            const std::string reply = "echo: " + line + "\n";
            if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
                say("closed after " + std::to_string(total) + " bytes");
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int fd = -1;
    if (argc == 3 && std::string_view(argv[1]) == "--socket") {
        fd = bind_socket(argv[2]);
    } else if (argc == 3 && std::string_view(argv[1]) == "--fd") {
        const std::string_view text = argv[2];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
        if (ec != std::errc() || end != text.data() + text.size() || fd < 0)
            fail("invalid descriptor");
    } else {
        fail("usage: ct-test-listener (--socket PATH | --fd N)");
    }
    if (::listen(fd, 16) != 0)
        fail(std::string("cannot listen: ") + std::strerror(errno));
    say("ready");
    for (;;) {
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            fail(std::string("accept failed: ") + std::strerror(errno));
        }
        say("connected");
        serve(conn);
        ::close(conn);
    }
}
