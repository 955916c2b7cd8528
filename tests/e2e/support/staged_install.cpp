/*
 * Gives each test a private temporary root, fills it by running the staging script as a child
 * process, and builds the command lines and environment that start programs from it. A root exists
 * from construction, but its programs are there only after stage() has returned true. A separate
 * datagram socket in its own temporary directory collects notifications; both directories are
 * removed on destruction.
 */
#include "support/staged_install.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ct::e2e {

std::string build_bin_dir() { return CT_BUILD_BIN_DIR; }
std::string source_dir() { return CT_SOURCE_DIR; }

std::optional<std::string> StagedInstall::unavailable_reason() {
    if (::geteuid() != 0)
        return "needs root: a staged install must be root-owned to pass the trust rule";
    return std::nullopt;
}

StagedInstall::StagedInstall() {
    // mkdtemp overwrites the X's in place, so this must be a writable array. On failure root_
    // stays empty, which tells the destructor to delete nothing.
    char path[] = "/tmp/ct-e2e.XXXXXX";
    if (::mkdtemp(path) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root_ = path;
}

StagedInstall::~StagedInstall() {
    if (!root_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

bool StagedInstall::stage(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/bin/bash", source_dir() + "/scripts/stage-install.sh", root_};
    argv.insert(argv.end(), options.begin(), options.end());
    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    // The parent of the bin directory: /src/build/bin gives /src/build.
    env["BUILD_DIR"] = std::filesystem::path(build_bin_dir()).parent_path().string();
    const Finished done = run_to_end(argv, env);
    // An exit code is meaningful only after a normal exit, so a child ended by a signal also
    // counts as failed.
    if (!WIFEXITED(done.status) || WEXITSTATUS(done.status) != 0) {
        ADD_FAILURE() << "stage-install.sh failed (" << done.status << "): " << done.err;
        return false;
    }
    return true;
}

std::string StagedInstall::program(const std::string& name) const {
    return root_ + "/opt/corsanth/bin/" + name;
}

std::vector<std::string> StagedInstall::helper_command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", "unset", "--",
                                  program("ct-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Environment StagedInstall::environment() const {
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root_;
    return env;
}

NotifySocket::NotifySocket() {
    char dir[] = "/tmp/ct-notify.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
    // poll ignores a negative descriptor, so after a failed construction this just waits out the
    // limit and returns nothing.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    // An empty datagram gives an empty string, not nothing, so drain() carries on past it.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> NotifySocket::drain() {
    std::vector<std::string> all;
    // A zero limit makes poll return at once, ending the loop when the queue is empty.
    while (auto message = receive(std::chrono::milliseconds(0)))
        all.push_back(*message);
    return all;
}

}  // namespace ct::e2e
