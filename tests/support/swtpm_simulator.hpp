// A TPM 2.0 simulator (swtpm) of a test's own on a loopback TCP port pair, its state in a
// fresh folder, for code that talks to a TPM through a TSS2 TCTI. Stopped by its pid.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class SwtpmSimulator {
  public:
    // The installed swtpm program, or none.
    static std::optional<std::string> program() {
        for (const char* candidate : {"/usr/bin/swtpm", "/usr/local/bin/swtpm"})
            if (::access(candidate, X_OK) == 0)
                return std::string(candidate);
        return std::nullopt;
    }

    // Starts the simulator; running() tells whether that worked.
    SwtpmSimulator() {
        const auto swtpm = program();
        if (!swtpm)
            return;
        std::filesystem::create_directories(scratch_.path() / "state");
        for (int attempt = 0; attempt < 20 && !process_; ++attempt) {
            const int port = free_port_pair();
            if (port == 0)
                continue;
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{*swtpm, "socket", "--tpm2", "--tpmstate",
                                         "dir=" + (scratch_.path() / "state").string(), "--server",
                                         "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port), "--ctrl",
                                         "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1), "--flags",
                                         "not-need-init,startup-clear"},
                base_environment());
            if (!eventually([&] { return accepts(port) || !process_->running(); }, std::chrono::seconds(10)) ||
                !process_->running()) {
                process_.reset();
                continue;
            }
            port_ = port;
        }
    }
    SwtpmSimulator(const SwtpmSimulator&) = delete;
    SwtpmSimulator& operator=(const SwtpmSimulator&) = delete;
    ~SwtpmSimulator() {
        if (process_) {
            process_->send(SIGTERM);
            (void)process_->wait_for(std::chrono::seconds(5));
        }
    }

    bool running() const { return process_ != nullptr; }
    int port() const { return port_; }
    // The TSS2 TCTI loader text that reaches it.
    std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

  private:
    // A port the kernel just handed out; swtpm takes it and the next one.
    static int free_port_pair() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port > 0 && port < 65535 ? port : 0;
    }
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    TempDir scratch_{"ct-swtpm"};
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace ct::test
