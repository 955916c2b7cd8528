// The ct-test-relay program for whole-program tests, its standard input on a pipe the test
// holds: the relay lives as long as the pipe is open. `url` is the first line it prints.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
    TestRelayProgram(const TestRelayProgram&) = delete;
    TestRelayProgram& operator=(const TestRelayProgram&) = delete;
};

}  // namespace ct::test
