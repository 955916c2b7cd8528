// Runs one task of ct-mcp in a forked child on the program's own runtime, as the program
// does: the child ends with _exit as soon as the task has ended, whatever else (a relay
// direction blocked on a read) still runs. What the task changes in the process (directory,
// environment, language) stays in the child.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-mcp/runtime.hpp"
#include "support/process.hpp"

namespace ct::test {

// "finished", "worker" or the failure's message.
inline std::string outcome_text(const ct::mcp::LaunchOutcome& outcome) {
    switch (outcome.kind) {
    case ct::mcp::LaunchOutcome::Kind::finished:
        return "finished";
    case ct::mcp::LaunchOutcome::Kind::worker:
        return "worker";
    case ct::mcp::LaunchOutcome::Kind::failed:
        break;
    }
    return outcome.error->message;
}

// In the child (which must not return): `task` on a fresh runtime; `report` gets the
// outcome and what the task left and returns the text written to `out_fd`; then _exit(0).
inline void run_task_and_exit(int out_fd,
                              const std::function<boost::asio::awaitable<ct::mcp::LaunchOutcome>(ct::mcp::Runtime&)>& task,
                              const std::function<std::string(ct::mcp::LaunchOutcome&)>& report) {
#if CT_TEST_HOOKS
    // The parent may have decided the language already; the child decides its own.
    ct::i18n::forget_language_for_tests();
#endif
    auto* runtime = new ct::mcp::Runtime();  // never destroyed: the child ends with _exit
    boost::asio::co_spawn(runtime->io, task(*runtime),
                          [out_fd, &report](std::exception_ptr failure, ct::mcp::LaunchOutcome outcome) {
                              write_all(out_fd, failure ? std::string("(exception)") : report(outcome));
                              ::_exit(0);
                          });
    runtime->io.run();
    ::_exit(3);
}

// A child forked while the test has no other thread (a thread of the test's fake server
// could hold an allocator lock at the fork and leave the child stuck on it): it waits until
// start() hands it the server's socket path, then runs `body`, which reports on the
// descriptor it is given and must not return.
class PendingChild {
  public:
    using Body = std::function<void(const std::filesystem::path& socket, int report_fd)>;

    explicit PendingChild(const Body& body, const std::function<void()>& in_child = {}) {
        int go[2], report[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(report[0]);
            if (in_child)
                in_child();
            std::string path;
            char c = 0;
            while (::read(go[0], &c, 1) == 1)
                path.push_back(c);
            body(path, report[1]);
            ::_exit(4);
        }
        ::close(go[0]);
        ::close(report[1]);
        go_ = go[1];
        report_ = report[0];
    }
    PendingChild(const PendingChild&) = delete;
    PendingChild& operator=(const PendingChild&) = delete;
    ~PendingChild() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {go_, report_})
            if (fd >= 0)
                ::close(fd);
    }

    void start(const std::filesystem::path& socket) {
        write_all(go_, socket.string());
        ::close(go_);
        go_ = -1;
    }

    // The report, once the child has ended.
    std::string finish() {
        std::string report;
        char buffer[4096];
        for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;)
            report.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid_, &status_, 0);
        ended_ = true;
        return report;
    }
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    int go_ = -1;
    int report_ = -1;
};

}  // namespace ct::test
