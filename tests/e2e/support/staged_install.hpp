// A staged install under its own /tmp/ct-e2e.XXXXXX root (scripts/stage-install.sh), removed
// when the object goes, and the ways tests start its programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace ct::e2e {

// build/bin, where the built programs and test tools are.
std::string build_bin_dir();
std::string source_dir();

// Exit status of ct-test-loginuid when the login uid cannot be set here.
inline constexpr int kLoginUidUnavailable = 125;

class StagedInstall {
  public:
    // Why staged installs cannot run here (they must be root-owned), or nothing.
    static std::optional<std::string> unavailable_reason();

    StagedInstall();
    StagedInstall(const StagedInstall&) = delete;
    StagedInstall& operator=(const StagedInstall&) = delete;
    ~StagedInstall();

    // Runs stage-install.sh ROOT with `options`; fails the test and returns false on error.
    bool stage(const std::vector<std::string>& options = {"--owner-uid", "65534"});

    const std::string& root() const { return root_; }
    std::string program(const std::string& name) const;

    // The staged helper with `args`, started as LocalSystem (root without a login uid)
    // through ct-test-loginuid, with CORSANTH_ROOT naming this root.
    std::vector<std::string> helper_command(const std::vector<std::string>& args) const;
    Environment environment() const;

  private:
    std::string root_;
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket();

    const std::string& path() const { return path_; }
    // The next datagram, or nothing when `limit` passes first.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    // Every datagram already queued.
    std::vector<std::string> drain();

  private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace ct::e2e
