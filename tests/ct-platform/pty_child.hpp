// A child process whose controlling terminal is a fresh pseudo-terminal, so that code that
// opens /dev/tty meets a terminal the test types into. The test reads what the child writes
// to the terminal from the master side and types only after it has seen the prompt.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ct::test {

class PtyChild {
  public:
    // Runs `body` in the child once the terminal is its controlling terminal; the child
    // exits with its result. `body` may write a report to the descriptor it is given.
    explicit PtyChild(const std::function<int(int report_fd)>& body) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string slave_name = ::ptsname(master_);
        slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int report[2];
        if (slave_ < 0 || ::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot open " + slave_name);
        // Taken before the child exists: once it runs it may change them at any moment.
        if (::tcgetattr(slave_, &initial_) != 0)
            throw std::runtime_error("cannot read the attributes of " + slave_name);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            if (::setsid() < 0)
                ::_exit(120);
            const int tty = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0)
                ::_exit(121);
            ::_exit(body(report[1]));
        }
        ::close(report[1]);
        report_ = report[0];
    }
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;
    ~PtyChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
        ::close(report_);
    }

    pid_t pid() const { return pid_; }
    int slave() const { return slave_; }  // the test's own descriptor of the terminal
    // The terminal's attributes as they were before the child started.
    const termios& initial_attributes() const { return initial_; }

    // Reads terminal output until `text` has appeared; false when `limit` passed first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_output(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    void type(std::string_view keys) {
        while (!keys.empty()) {
            const ssize_t n = ::write(master_, keys.data(), keys.size());
            if (n <= 0)
                throw std::runtime_error("cannot type into the terminal");
            keys.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    struct Ended {
        int status = 0;
        std::string report;
    };
    // Waits for the child, then takes what is left of its terminal output.
    Ended wait() {
        Ended ended;
        char buf[4096];
        for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;)
            ended.report.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = true;
        ended.status = status;
        while (read_output(100)) {
        }
        return ended;
    }

    const std::string& output() const { return output_; }

  private:
    termios initial_{};
    bool read_output(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
            return false;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    int report_ = -1;
    pid_t pid_ = -1;
    bool status_ = false;
    std::string output_;
};

inline bool same_attributes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
           ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

}  // namespace ct::test
