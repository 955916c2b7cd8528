// The test relay as a program, for whole-program tests: prints its URL on one line of standard
// output, then serves until standard input closes or SIGTERM comes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/test_relay.hpp"

int main() {
    // Blocked before any thread starts, so every thread inherits the mask and sigwait alone
    // takes the signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ct::test::TestRelay relay;
    std::printf("%s\n", relay.url().c_str());
    std::fflush(stdout);

    std::thread([] {
        char sink[256];
        while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();

    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
