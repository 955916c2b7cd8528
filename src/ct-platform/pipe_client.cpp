#include "ct-platform/pipe_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/paths.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/result.hpp"
#include "ct-async/detached_call.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-platform/signer.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::UniqueFd;

namespace {

using ct::async::use_tuple;

Error untrusted() { return Error::denied(std::string(kServerUntrusted)); }

// Whether the pinned server runs the installed helper. A client that may read the
// server's /proc/<pid>/exe (root) compares the running file itself. Other clients cannot:
// they take argv[0], which the helper always gets as its absolute installed path; only
// root can start a LocalSystem process, so a root-started process is what it names.
bool runs_installed_helper(const PinnedPeer& peer, const ProcessIdentity& id, const fs::path& installed,
                           const fs::path& proc_root) {
    auto running = os::stat_exe(proc_root, peer.pid);
    if (running)
        return peer_runs_file(peer, id, installed, proc_root);
    if (running.error().os_errno != EACCES && running.error().os_errno != EPERM)
        return false;
    auto argv0 = os::read_cmdline_first(proc_root, peer.pid);
    if (!argv0 || argv0->empty() || argv0->front() != '/')
        return false;
    return compare_file_paths(*argv0, installed) && confirm_peer_unchanged(peer, proc_root).ok();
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

// Runs the server check on a thread of its own and waits for it without blocking the
// caller's thread. The check works on its own duplicate of the socket, so an abandoned
// check (the wait cancelled) never touches what the caller closed; it ends by itself.
asio::awaitable<Status> verify_on_worker(int socket_fd, fs::path socket_path) {
    UniqueFd worker_socket(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
    if (!worker_socket)
        co_return Error::from_errno("cannot start the server check");
    CT_CO_ASSIGN_OR_RETURN(auto check, async::DetachedCall<Status>::start(
                                           [socket = std::move(worker_socket), path = std::move(socket_path)] {
                                               Status verified = verify_helper_pipe_server(socket.get(), path);
                                               // The signature check left OpenSSL state on this thread, which
                                               // OpenSSL frees when the thread ends. The caller may end the
                                               // process as soon as it has the result, and its exit clean-up
                                               // would drop that state unfreed: free it before answering.
                                               OPENSSL_thread_stop();
                                               return verified;
                                           }));
    auto status = co_await check.result();
    if (!status)
        co_return Error::os(ECANCELED, "server check abandoned");
    co_return std::move(*status);
}

}  // namespace

Error stream_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof)
        return Error::with_code(std::string(kUnexpectedEof), "unexpected end of file", ct::base::ErrorKind::invalid_data);
    return Error::os(ec.category() == boost::system::system_category() ? ec.value() : EIO, ec.message());
}

Error timed_out_error(std::string message) { return Error::os(ETIMEDOUT, std::move(message)); }

bool is_timed_out(const Error& error) noexcept {
    return error.kind == ct::base::ErrorKind::os_error && error.os_errno == ETIMEDOUT;
}

Status verify_helper_pipe_server(int socket_fd, const fs::path& socket_path, const fs::path& proc_root) {
    CT_ASSIGN_OR_RETURN(const PinnedPeer peer, pin_socket_peer(socket_fd));
    CT_ASSIGN_OR_RETURN(const ProcessIdentity id, query_peer_identity(peer, proc_root));
    const auto system_sid = convert_string_to_sid(kLocalSystemSidText);
    if (!system_sid)
        return Error::other("invalid SYSTEM SID");
    if (!sids_equal(id.sid, *system_sid))
        return untrusted();
    // The image has been shown to be the installed file, so the file checks run on the
    // installed path: a process may run its program from another mount namespace.
    const fs::path installed = ct::base::paths::helper_program();
    if (!runs_installed_helper(peer, id, installed, proc_root))
        return untrusted();
    if (!check_path_chain_trusted(installed) || !socket_folder_trusted(socket_path))
        return untrusted();
    if (verify_authenticode_signer(installed, expected_publisher_name()))
        return {};
    if (check_marker_file(ct::base::paths::unsigned_agent_marker()))
        return {};
    return untrusted();
}

Result<UniqueFd> open_pipe_client(const fs::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return Error::os(ENAMETOOLONG, "socket path is empty or too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return Error::from_errno("cannot create a socket");
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error::from_errno("cannot connect to " + path);
    return fd;
}

asio::awaitable<Result<PipeConnection>> open_verified_pipe(fs::path socket_path) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    UniqueFd fd;
    for (;;) {
        auto opened = open_pipe_client(socket_path);
        if (opened) {
            fd = std::move(*opened);
            break;
        }
        if (opened.error().os_errno != EAGAIN)
            co_return std::move(opened).error();
        pause.expires_after(kPipeBusyRetry);
        if (const auto [ec] = co_await pause.async_wait(use_tuple); ec)
            co_return Error::os(ECANCELED, "connection attempt cancelled");
    }
    CT_CO_TRY(co_await verify_on_worker(fd.get(), std::move(socket_path)));
    boost::system::error_code ec;
    PipeConnection connection(executor);
    connection.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec)
        co_return Error::os(ec.value(), "cannot use the connection: " + ec.message());
    fd.release();
    co_return std::move(connection);
}

asio::awaitable<Result<PipeConnection>> connect_helper_pipe(fs::path socket_path,
                                                            std::chrono::steady_clock::duration limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto first = co_await (open_verified_pipe(std::move(socket_path)) || deadline.async_wait(use_tuple));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return timed_out_error(std::string(kPipeBusy));
}

asio::awaitable<Result<PipeConnection>> connect_helper_pipe() {
    co_return co_await connect_helper_pipe(ct::base::paths::helper_socket());
}

}  // namespace ct::platform
