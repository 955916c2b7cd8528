#include "support/xvfb_server.hpp"

#include <chrono>
#include <vector>

namespace ct::test {

XvfbServer::XvfbServer() {
    // -displayfd: the server picks a free display and writes its number on standard output.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        base_environment());
    const std::string number = server_->read_line(std::chrono::seconds(20));
    if (number.empty())
        server_.reset();
    else
        display_ = ":" + number;
}

}  // namespace ct::test
