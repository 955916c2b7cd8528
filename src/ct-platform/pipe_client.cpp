#include "ct-platform/pipe_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ct-base/paths.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-platform/signer.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::UniqueFd;

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(25);
constexpr auto kBusyLimit = std::chrono::seconds(5);

Error untrusted() { return Error::denied(std::string(kServerUntrusted)); }

// Whether the pinned server runs the installed helper. A client that may read the
// server's /proc/<pid>/exe (root) compares the running file itself. Other clients cannot:
// they take argv[0], which the helper always gets as its absolute installed path; only
// root can start a LocalSystem process, so a root-started process is what it names.
bool runs_installed_helper(const PinnedPeer& peer, const ProcessIdentity& id, const fs::path& installed) {
    auto running = os::stat_exe(kProcRoot, peer.pid);
    if (running)
        return peer_runs_file(peer, id, installed);
    if (running.error().os_errno != EACCES && running.error().os_errno != EPERM)
        return false;
    auto argv0 = os::read_cmdline_first(kProcRoot, peer.pid);
    if (!argv0 || argv0->empty() || argv0->front() != '/')
        return false;
    return compare_file_paths(*argv0, installed) && confirm_peer_unchanged(peer).ok();
}

// The socket's folder: nobody but root may add entries there (the sticky exception of
// the folder rule does not apply, since adding an entry is how a socket is squatted);
// its ancestors pass the folder rule.
bool socket_folder_trusted(const fs::path& socket_path) {
    std::error_code ec;
    const fs::path absolute = socket_path.is_absolute() ? socket_path : fs::absolute(socket_path, ec);
    if (ec || !absolute.has_parent_path())
        return false;
    return check_path_chain_trusted(absolute.parent_path());
}

Result<UniqueFd> connect_once(const sockaddr_un& addr, socklen_t len) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return Error::from_errno("");
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error::from_errno("");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error::from_errno("");
    return fd;
}

}  // namespace

Status verify_helper_pipe_server(int socket_fd, const fs::path& socket_path) {
    CT_ASSIGN_OR_RETURN(const PinnedPeer peer, pin_socket_peer(socket_fd));
    CT_ASSIGN_OR_RETURN(const ProcessIdentity id, query_peer_identity(peer));
    const auto system_sid = convert_string_to_sid(kLocalSystemSidText);
    if (!system_sid)
        return Error::other("invalid SYSTEM SID");
    if (!sids_equal(id.sid, *system_sid))
        return untrusted();
    // The image has been shown to be the installed file, so the file checks run on the
    // installed path: a process may run its program from another mount namespace.
    const fs::path installed = ct::base::paths::helper_program();
    if (!runs_installed_helper(peer, id, installed))
        return untrusted();
    if (!check_path_chain_trusted(installed) || !socket_folder_trusted(socket_path))
        return untrusted();
    if (verify_authenticode_signer(installed, expected_publisher_name()))
        return {};
    if (check_marker_file(ct::base::paths::unsigned_agent_marker()))
        return {};
    return untrusted();
}

Result<UniqueFd> connect_socket(const fs::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return Error::invalid("socket path is empty or too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    const auto deadline = std::chrono::steady_clock::now() + kBusyLimit;
    for (;;) {
        auto fd = connect_once(addr, len);
        if (fd || fd.error().os_errno != EAGAIN)
            return fd;
        if (std::chrono::steady_clock::now() + kBusyRetry > deadline)
            return Error::os(ETIMEDOUT, "Corsanth pipe is busy");
        std::this_thread::sleep_for(kBusyRetry);
    }
}

Result<UniqueFd> connect_helper_pipe(const fs::path& socket_path) {
    CT_ASSIGN_OR_RETURN(UniqueFd fd, connect_socket(socket_path));
    CT_TRY(verify_helper_pipe_server(fd.get(), socket_path));
    return fd;
}

}  // namespace ct::platform
