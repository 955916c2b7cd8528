#include "ct-cli/os/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ct-base/unique_fd.hpp"

namespace ct::cli::os {

namespace {

struct LoopbackAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

bool parse_ip_literal(std::string_view ip, std::uint16_t port, LoopbackAddress& out) {
    const std::string text(ip);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return true;
    }
    out.storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A non-blocking connect waited for with poll, then the socket made blocking again.
bool connect_within(int fd, const LoopbackAddress& address, std::chrono::milliseconds limit) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd waiting{fd, POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        if (ready != 1)
            return false;
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
            return false;
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool set_transfer_limits(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool send_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

ExchangeOutcome exchange_plain_http(std::string_view ip, std::uint16_t port, std::string_view request,
                                    std::size_t read_limit, std::chrono::milliseconds step_limit) {
    LoopbackAddress address;
    if (!parse_ip_literal(ip, port, address))
        return ExchangeFailure::bad_address;
    base::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || !connect_within(fd.get(), address, step_limit))
        return ExchangeFailure::connect;
    if (!set_transfer_limits(fd.get(), step_limit) || !send_whole(fd.get(), request))
        return ExchangeFailure::transfer;
    std::string answer;
    char piece[8192];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), piece, sizeof piece, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ExchangeFailure::transfer;
        if (got == 0)
            return answer;
        answer.append(piece, static_cast<std::size_t>(got));
        if (answer.size() >= read_limit)
            return ExchangeFailure::too_long;
    }
}

}  // namespace ct::cli::os
