#include <unistd.h>

#include <string_view>
#include <vector>

#include "ct-relay-client/process.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const int status = ct::relay_client::relay_client_main(args);
    // Ends without the exit handlers: a helper call abandoned with the run may still be at
    // work on a thread of its own, and tearing the crypto library down would pull its state
    // away under it. Nothing is left buffered; every line went out with write(2).
    ::_exit(status);
}
