// A private X server (Xvfb) for the tests of graphical dialogs, started once per suite, and
// xdotool to press keys in the dialogs it shows. The dialogs run in a forked child that
// reports its answer, so the test can press keys while the dialog waits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/xvfb_server.hpp"

namespace ct::test {

class XvfbSuite : public ::testing::Test {
  protected:
    // Why the suite cannot run here, or nothing.
    static std::optional<std::string> missing(const std::vector<std::string>& programs) {
        for (const auto& p : programs)
            if (::access(p.c_str(), X_OK) != 0)
                return p + " is not installed (scripts/install-deps.sh installs it)";
        if (::geteuid() != 0)
            return std::string("needs root to run the dialogs as another user");
        return std::nullopt;
    }

    static void SetUpTestSuite() {
        if (missing({"/usr/bin/Xvfb", "/usr/bin/xdotool"}))
            return;
        server_ = std::make_unique<XvfbServer>();
        display_ = server_->display();
    }

    static void TearDownTestSuite() {
        server_.reset();
        display_.clear();
    }

    void SetUp() override {
        if (auto reason = missing(required()))
            GTEST_SKIP() << *reason;
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    }

    virtual std::vector<std::string> required() const { return {"/usr/bin/Xvfb", "/usr/bin/xdotool"}; }

    // Finds the visible window whose name matches `name`, focuses it and runs each step,
    // an xdotool command with its arguments (for example {"key", "Tab"} or {"type", "x"}),
    // in turn. Steps run one xdotool each: "type" takes every later argument as text.
    static bool press(const std::string& name, const std::vector<std::vector<std::string>>& steps) {
        Environment env = base_environment();
        env["DISPLAY"] = display_;
        // A freshly mapped window may drop the first keys.
        std::vector<std::string> find = {"/usr/bin/xdotool", "search", "--sync",      "--onlyvisible", "--name",
                                         name,               "windowfocus", "--sync", "sleep",         "0.3"};
        if (run_program(find, env, std::chrono::seconds(30)).exit_code() != 0)
            return false;
        for (const auto& step : steps) {
            std::vector<std::string> argv = {"/usr/bin/xdotool"};
            argv.insert(argv.end(), step.begin(), step.end());
            if (run_program(argv, env, std::chrono::seconds(30)).exit_code() != 0)
                return false;
        }
        return true;
    }

    // A dialog call running in a forked child, as uid 65534 with this display.
    class Dialog {
      public:
        explicit Dialog(const std::function<std::string()>& fn) {
            int fds[2];
            if (::pipe(fds) != 0)
                return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(fds[0]);
                ::setenv("DISPLAY", display_.c_str(), 1);
                ::unsetenv("WAYLAND_DISPLAY");
                ::unsetenv("SUDO_USER");
                if (!drop_to(65534, 65534))
                    ::_exit(1);
                write_all(fds[1], fn());
                ::_exit(0);
            }
            ::close(fds[1]);
            out_ = fds[0];
        }
        ~Dialog() {
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            if (out_ >= 0)
                ::close(out_);
        }
        pid_t pid() const { return pid_; }
        // What the call gave, once the child has ended.
        std::string answer() {
            std::string text;
            char chunk[512];
            for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;)
                text.append(chunk, static_cast<std::size_t>(n));
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return text;
        }

      private:
        pid_t pid_ = -1;
        int out_ = -1;
    };

    static inline std::unique_ptr<XvfbServer> server_;
    static inline std::string display_;
};

}  // namespace ct::test
