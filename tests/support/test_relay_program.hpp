// The ct-test-relay program for whole-program tests, its standard input on a pipe the test
// holds: the relay lives as long as the pipe is open. `url` is the first line it prints.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

struct TestRelayProgram {
    int input[2] = {-1, -1};
    std::unique_ptr<ChildProcess> child;
    std::string url;

    TestRelayProgram() {
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const int read_end = input[0];
        child = std::make_unique<ChildProcess>(std::vector<std::string>{build_bin_dir() + "/ct-test-relay"},
                                               base_environment(),
                                               [read_end] { return ::dup2(read_end, STDIN_FILENO) == STDIN_FILENO; });
        ::close(input[0]);
        url = child->read_line();
    }
    ~TestRelayProgram() { ::close(input[1]); }
    // One test command line (support/test_relay_commands.hpp) to the relay.
    void write_line(const std::string& line) const {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads the program's lines into `lines` until one that `last` accepts; false when the
    // program ends or `limit` passes first.
    bool read_until(const std::function<bool(const std::string&)>& last,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::string line = left.count() > 0 ? child->read_line(left) : std::string();
            if (line.empty())
                return false;
            lines.push_back(line);
            if (last(line))
                return true;
        }
    }
    // Every line read so far: command answers and recorded requests, in order.
    std::vector<std::string> lines;
    TestRelayProgram(const TestRelayProgram&) = delete;
    TestRelayProgram& operator=(const TestRelayProgram&) = delete;
};

}  // namespace ct::test
