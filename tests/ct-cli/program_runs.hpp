// Running the built or installed ct-cli as a child process: with standard input from a
// pipe or /dev/null, as root or dropped to another uid, or on a terminal of its own that
// the test types into.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-platform/pty_child.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::cli::testing {

using test::kOwner;
using test::read_file;

using Words = std::vector<std::string>;

// The audit lines the command line wrote (the helper writes its own events to the same log).
inline std::vector<nlohmann::json> cli_audit_lines(const std::filesystem::path& audit_log) {
    std::vector<nlohmann::json> lines;
    for (nlohmann::json& record : test::json_lines(audit_log))
        if (record.contains("client") && record["client"].is_object() &&
            record["client"].value("client", "") == "corsanth-cli")
            lines.push_back(std::move(record));
    return lines;
}

inline std::string golden(const char* name) {
    return read_file(test::source_dir() + "/tests/ct-cli/golden/" + name);
}

// Runs the program to its end (60 s at most), as root or dropped to `uid`, with `input` on
// standard input (or /dev/null when there is none; the input must fit a pipe's buffer).
inline test::ProgramResult run_cli(const std::vector<std::string>& argv, const test::Environment& env,
                                   std::optional<uid_t> uid = {}, std::optional<std::string> input = {}) {
    int in[2] = {-1, -1};
    if (input) {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
        ::close(in[1]);
    }
    const int in_read = in[0];
    test::ChildProcess child(argv, env, [uid, in_read] {
        if (in_read >= 0 && ::dup2(in_read, 0) != 0)
            return false;
        return !uid || test::drop_to(*uid, *uid);
    });
    if (in_read >= 0)
        ::close(in_read);
    const auto status = child.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value());
    test::ProgramResult result;
    result.status = status.value_or(-1);
    result.out = child.standard_output();
    result.err = child.standard_error();
    return result;
}

// A run on a terminal: standard input and error are the terminal; standard output goes
// to a pipe, or to the terminal too.
struct TerminalRun {
    int exit_code = -1;
    std::string out;       // standard output
    std::string terminal;  // everything written to the terminal: prompts and standard error
};

// Each step waits until its text has appeared on the terminal, then types its keys.
using TerminalSteps = std::vector<std::pair<std::string, std::string>>;

// The program started on a terminal of its own: standard input and error are the terminal;
// standard output goes to the child's report descriptor, or to the terminal too.
inline std::unique_ptr<test::PtyChild> start_on_terminal(const std::vector<std::string>& argv_text,
                                                         const test::Environment& env, bool output_on_terminal = false) {
    // Every text and pointer is made before the fork: the child only calls execve.
    struct Texts {
        std::vector<std::string> argv, env;
        std::vector<char*> argv_ptrs, env_ptrs;
    };
    auto texts = std::make_shared<Texts>();
    texts->argv = argv_text;
    for (const auto& [name, value] : env)
        texts->env.push_back(name + "=" + value);
    for (auto& a : texts->argv)
        texts->argv_ptrs.push_back(a.data());
    texts->argv_ptrs.push_back(nullptr);
    for (auto& e : texts->env)
        texts->env_ptrs.push_back(e.data());
    texts->env_ptrs.push_back(nullptr);
    return std::make_unique<test::PtyChild>([texts, output_on_terminal](int report_fd) {
        const int tty = ::open("/dev/tty", O_RDWR);
        if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(output_on_terminal ? tty : report_fd, 1) < 0 ||
            ::dup2(tty, 2) < 0)
            return 126;
        ::execve(texts->argv_ptrs[0], texts->argv_ptrs.data(), texts->env_ptrs.data());
        return 127;
    });
}

// The line of a terminal's `text` that starts with `prefix`, without its line end; empty when
// none does.
inline std::string line_starting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(prefix, 0) == 0)
            return line;
    }
    return {};
}

inline TerminalRun run_on_terminal(const std::vector<std::string>& argv_text, const test::Environment& env,
                                   const TerminalSteps& steps, bool output_on_terminal = false) {
    const auto started = start_on_terminal(argv_text, env, output_on_terminal);
    test::PtyChild& child = *started;
    for (const auto& [prompt, keys] : steps) {
        if (!child.wait_for_output(prompt)) {
            ADD_FAILURE() << "no \"" << prompt << "\" on the terminal: " << child.output();
            break;
        }
        child.type(keys);
    }
    const auto ended = child.wait();
    TerminalRun run;
    run.exit_code = WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
    run.out = ended.report;
    run.terminal = child.output();
    return run;
}

}  // namespace ct::cli::testing
