#include "ct-proxy/os/loopback_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "ct-base/unique_fd.hpp"

namespace ct::proxy {

namespace {

struct SocketOwner {
    uid_t uid = 0;
    std::uint32_t inode = 0;
};

// One exact query for the socket 127.0.0.1:local → 127.0.0.1:remote.
std::optional<SocketOwner> query_socket(std::uint16_t local_port, std::uint16_t remote_port) {
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local_port);
    message.request.id.idiag_dport = htons(remote_port);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = ::recv(fd.get(), answer, sizeof(answer), 0);
    if (got <= 0)
        return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    int left = static_cast<int>(got);
    if (!NLMSG_OK(header, left) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->idiag_inode == 0)
        return std::nullopt;
    return SocketOwner{found->idiag_uid, found->idiag_inode};
}

// The one SID of every process holding socket:[inode]; nothing for none or several users.
std::optional<base::SidBytes> holders_sid(std::uint32_t inode, const std::filesystem::path& proc_root) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::optional<base::SidBytes> sid;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator(proc_root, error)) {
        const std::string pid_text = process.path().filename().string();
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fd_error;
        bool holds = false;
        for (const auto& entry : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
            std::error_code link_error;
            if (std::filesystem::read_symlink(entry.path(), link_error).string() == wanted) {
                holds = true;
                break;
            }
        }
        if (!holds)
            continue;
        auto identity = platform::query_process_identity(static_cast<std::uint32_t>(std::stoul(pid_text)), proc_root);
        if (!identity.ok())
            return std::nullopt;
        if (sid && *sid != identity->sid)
            return std::nullopt;
        sid = identity->sid;
    }
    return sid;
}

}  // namespace

std::optional<base::SidBytes> find_loopback_peer_sid(std::uint16_t peer_port, std::uint16_t gateway_port,
                                                     const std::filesystem::path& proc_root) {
    const auto owner = query_socket(peer_port, gateway_port);
    if (!owner)
        return std::nullopt;
    if (owner->uid != 0)
        return base::sid_for_uid(owner->uid);
    return holders_sid(owner->inode, proc_root);
}

bool peer_matches_owner(const base::SidBytes& owner, std::uint16_t peer_port, std::uint16_t gateway_port,
                        const std::filesystem::path& proc_root) {
    const auto sid = find_loopback_peer_sid(peer_port, gateway_port, proc_root);
    return sid && base::sids_equal(owner, *sid);
}

}  // namespace ct::proxy
