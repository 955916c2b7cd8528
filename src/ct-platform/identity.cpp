/*
 * Builds a process's identity from several separate /proc reads and checks that the pid did not
 * change hands between them. For a bare pid, the uids are read before and after the rest. For a
 * socket peer, pin_socket_peer comes first, because the PinnedPeer it returns carries the pidfd
 * and the uid that confirm_peer_unchanged compares with after later reads.
 */
#include "ct-platform/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include "ct-base/utf.hpp"
#include "ct-platform/os/peer.hpp"
#include "ct-platform/os/proc.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::UniqueFd;

namespace {

// The image path as the Windows query gave it: a text of at most 1,024 UTF-16 units,
// empty when the link cannot be read or names a file that no longer exists.
std::string read_image_path(const fs::path& proc_root, std::uint32_t pid) {
    auto link = os::read_exe_link(proc_root, pid);
    if (!link)
        return {};
    // Linux adds this suffix to the link target once the file is unlinked. A file whose real name
    // ends this way reads as empty too.
    constexpr std::string_view deleted = " (deleted)";
    if (link->ends_with(deleted))
        return {};
    std::string text = ct::base::utf8_lossy(*link);
    if (ct::base::utf16_length(text) > kMaxImagePathUnits)
        return {};
    return text;
}

// Everything but the effective uid, which the caller supplies.
Result<ProcessIdentity> read_identity(const fs::path& proc_root, std::uint32_t pid, uid_t euid) {
    CT_ASSIGN_OR_RETURN(const std::uint32_t login_uid, os::read_login_uid(proc_root, pid));
    CT_ASSIGN_OR_RETURN(const std::uint32_t session, os::read_session_id(proc_root, pid));
    ProcessIdentity id;
    id.sid = process_sid(euid, login_uid);
    id.elevated = euid == 0;
    // An unset session becomes 0, so a caller cannot tell it from a session numbered 0.
    id.session_id = session == os::kUnsetId ? 0 : session;
    if (login_uid != os::kUnsetId)
        id.login_uid = static_cast<uid_t>(login_uid);
    // An unreadable path only leaves this field empty, whereas a failed login uid or session read
    // above fails the whole identity.
    id.image_path = read_image_path(proc_root, pid);
    id.process_id = pid;
    return id;
}

}  // namespace

// The login uid counts only for root: effective 0 with login 1000 gives the SID of 1000, while
// effective 1000 with login 1001 also gives that of 1000.
SidBytes process_sid(uid_t effective_uid, std::uint32_t login_uid) {
    if (effective_uid != 0)
        return sid_for_uid(effective_uid);
    if (login_uid == os::kUnsetId)
        return *create_well_known_sid(WellKnownSid::local_system);
    return sid_for_uid(login_uid);
}

Result<ProcessIdentity> query_process_identity(std::uint32_t pid, const fs::path& proc_root) {
    CT_ASSIGN_OR_RETURN(const os::ProcUids uids, os::read_proc_uids(proc_root, pid));
    CT_ASSIGN_OR_RETURN(ProcessIdentity id, read_identity(proc_root, pid, uids.effective));
    // The uid and the other fields come from separate reads; a changed uid means they
    // may describe different processes.
    CT_ASSIGN_OR_RETURN(const os::ProcUids again, os::read_proc_uids(proc_root, pid));
    // This also refuses a process that merely switched its uids between the two reads.
    if (again != uids)
        return Error::other("process " + std::to_string(pid) + " changed while it was examined");
    return id;
}

std::optional<ProcessIdentity> query_own_identity() {
    auto id = query_process_identity(static_cast<std::uint32_t>(::getpid()));
    if (!id)
        return std::nullopt;
    return std::move(id).value();
}

// The returned peer owns the pidfd, so it must be kept for as long as later reads are to be
// confirmed against it.
Result<PinnedPeer> pin_socket_peer(int socket_fd) {
    CT_ASSIGN_OR_RETURN(const os::PeerCredentials cred, os::read_peer_credentials(socket_fd));
    CT_ASSIGN_OR_RETURN(UniqueFd pidfd, os::open_pidfd(cred.pid));
    PinnedPeer peer{cred.pid, cred.uid, cred.gid, std::move(pidfd)};
    // The pid may have been reused between the credentials and the pidfd.
    CT_TRY(confirm_peer_unchanged(peer));
    return peer;
}

Status confirm_peer_unchanged(const PinnedPeer& peer, const fs::path& proc_root) {
    const std::string what = "process " + std::to_string(peer.pid);
    // The pidfd is tested on both sides of the uid read. A process alive at the second test still
    // held its pid during the read, so the uid is its own.
    if (!os::pidfd_alive(peer.pidfd.get()))
        return Error::other(what + " has exited");
    auto uids = os::read_proc_uids(proc_root, peer.pid);
    if (!uids)
        return std::move(uids).error();
    if (uids->effective != peer.uid)
        return Error::other(what + " is no longer the connected peer");
    // The /proc read may have raced with an exit and the reuse of the pid.
    if (!os::pidfd_alive(peer.pidfd.get()))
        return Error::other(what + " has exited");
    return {};
}

Result<ProcessIdentity> query_peer_identity(const PinnedPeer& peer, const fs::path& proc_root) {
    // The uid comes from the socket credentials, so the SID and the elevation follow what the
    // kernel recorded for the connection; the check afterwards covers the fields read by pid.
    CT_ASSIGN_OR_RETURN(ProcessIdentity id, read_identity(proc_root, peer.pid, peer.uid));
    CT_TRY(confirm_peer_unchanged(peer, proc_root));
    return id;
}

bool peer_runs_file(const PinnedPeer& peer, const ProcessIdentity& id, const fs::path& installed,
                    const fs::path& proc_root) {
    if (id.image_path.empty() || installed.empty())
        return false;
    // This looks at the file being run, not at its path, so a program still running after its
    // installed file was replaced by a new one does not match.
    auto running = os::stat_exe(proc_root, peer.pid);
    struct stat target {};
    if (!running || ::stat(installed.c_str(), &target) != 0)
        return false;
    // Device and inode are compared together because an inode number is unique only within one
    // file system. The confirmation runs last, so that it covers the exe lookup made by pid.
    return running->st_dev == target.st_dev && running->st_ino == target.st_ino &&
           confirm_peer_unchanged(peer, proc_root).ok();
}

Result<std::uint32_t> parent_process_id(std::uint32_t pid, const fs::path& proc_root) {
    auto parent = os::read_parent_pid(proc_root, pid);
    // ENOENT and ESRCH mean that the process is gone and fall through to the fixed text, as do
    // errors that are not system errors; EACCES, for example, is returned as it is.
    if (!parent && parent.error().kind == ct::base::ErrorKind::os_error && parent.error().os_errno != ENOENT &&
        parent.error().os_errno != ESRCH)
        return std::move(parent).error();
    if (!parent || *parent <= 1)
        return Error::other("Process parent unavailable");
    return *parent;
}

Result<std::uint32_t> peer_parent_process_id(const PinnedPeer& peer, const fs::path& proc_root) {
    auto parent = parent_process_id(peer.pid, proc_root);
    // The parent was looked up by bare pid, so it counts only if the peer is confirmed afterwards.
    // Here a system error from the lookup is replaced by the fixed text as well.
    if (!parent || !confirm_peer_unchanged(peer, proc_root))
        return Error::other("Process parent unavailable");
    return *parent;
}

// The pin lasts only for this call, so the identity describes the peer at that moment; a caller
// that needs later checks must pin the peer itself and keep it.
Result<ProcessIdentity> identify_socket_peer(int socket_fd) {
    CT_ASSIGN_OR_RETURN(const PinnedPeer peer, pin_socket_peer(socket_fd));
    return query_peer_identity(peer);
}

}  // namespace ct::platform
