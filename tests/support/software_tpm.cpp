/*
 * Runs swtpm as a child process on loopback TCP, with its state in the object's own directory, and
 * gives the TCTI string that reaches it. The constructor picks a port, starts the program and
 * waits until it accepts connections; only then does it store the process and port. Without the
 * program, or when all attempts fail, no process is held and stop() does nothing.
 */
#include "support/software_tpm.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace ct::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A port the kernel just handed out, whose next one is likely free too (swtpm's control port).
int free_port_pair() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    // 65535 is refused because the control port is this one plus one; 0 tells the caller to try
    // again.
    return port > 0 && port < 65535 ? port : 0;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> SoftwareTpm::program() {
    for (const char* candidate : {"/usr/bin/swtpm", "/usr/local/bin/swtpm"})
        if (::access(candidate, X_OK) == 0)
            return std::string(candidate);
    return std::nullopt;
}

SoftwareTpm::SoftwareTpm() {
    const auto swtpm = program();
    if (!swtpm)
        return;
    // The probe socket is closed before swtpm binds, so another process can take either port in
    // between; a new attempt picks a new pair.
    for (int attempt = 0; attempt < 20 && !process_; ++attempt) {
        const int port = free_port_pair();
        if (port == 0)
            continue;
        auto started = std::make_unique<ChildProcess>(
            std::vector<std::string>{*swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state_.path().string(),
                                     "--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port), "--ctrl",
                                     "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1), "--flags",
                                     "not-need-init,startup-clear"},
            base_environment());
        // The wait also ends when the child exits, so a failed bind does not cost ten seconds. The
        // second check rejects a port that accepts while the child is gone, since something else
        // is answering there.
        if (!eventually([&] { return accepts(port) || !started->running(); }, std::chrono::seconds(10)) ||
            !started->running())
            continue;
        process_ = std::move(started);
        port_ = port;
    }
}

SoftwareTpm::~SoftwareTpm() { stop(); }

void SoftwareTpm::stop() {
    if (!process_)
        return;
    process_->send(SIGTERM);
    (void)process_->wait_for(std::chrono::seconds(5));
    // Resetting makes a second call return at once, so the destructor may follow an explicit
    // stop().
    process_.reset();
}

std::string SoftwareTpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

}  // namespace ct::test
