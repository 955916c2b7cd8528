// The test relay as a program, for whole-program tests: prints its URL on one line of standard
// output, then serves until standard input closes or SIGTERM comes. Each line of standard
// input is a test command, answered on standard output; every request the relay receives is
// written there too, one JSON line each (support/test_relay_commands.hpp).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_relay.hpp"
#include "support/test_relay_commands.hpp"

namespace {

std::mutex output_lock;

void print_line(const std::string& line) {
    std::lock_guard lock(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Blocked before any thread starts, so every thread inherits the mask and sigwait alone
    // takes the signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ct::test::TestRelay relay;
    print_line(relay.url());
    relay.on_request([](const ct::test::TestRelay::Recorded& request) { print_line(ct::test::request_line(request)); });

    std::thread([&relay] {
        std::string line;
        while (std::getline(std::cin, line))
            if (!line.empty())
                print_line(ct::test::run_relay_command(relay, line));
        ::kill(::getpid(), SIGTERM);
    }).detach();

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    // Ends without tearing the relay down: the input thread or a connection may still be in
    // the middle of a line, and the process ending closes every connection anyway. The lock
    // keeps a half-written line off the output.
    output_lock.lock();
    std::fflush(stdout);
    std::_Exit(0);
}
