/*
 * Makes the address, socket, bind and listen steps in one call, and throws at the first that
 * fails.
 */
#include "support/listening_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ct::test {

int listen_at(const std::filesystem::path& path, int extra_flags) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size must stay below sun_path's to leave room for the NUL that strcpy writes: with 108
    // bytes, 107 characters pass.
    if (path.native().size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path.string());
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
    if (fd < 0)
        throw std::runtime_error("cannot create a socket");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + path.string());
    }
    return fd;
}

}  // namespace ct::test
