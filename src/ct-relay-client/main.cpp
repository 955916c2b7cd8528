#include <string_view>
#include <vector>

#include "ct-relay-client/process.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return ct::relay_client::relay_client_main(args);
}
