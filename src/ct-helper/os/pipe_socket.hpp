// The helper's listening sockets: the Linux stand-in for named pipes with a security
// descriptor. A Unix stream socket <run dir>/corsanth-<role>, mode 0600 with a POSIX access
// ACL that names the one client uid besides root (a socket's mode and its folder's mode
// cannot admit exactly one other uid); the first-instance flag is an flock on
// <socket>.lock held for the listener's life.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::helper::os {

// Unix socket paths hold at most this many bytes.
inline constexpr std::size_t kMaxSocketPath = 107;

// u::rw-, u:<client>:rw-, g::---, m::rw-, o::---. Root needs no entry: it is never
// refused.
class PipeSecurity {
  public:
    static base::Result<PipeSecurity> build(uid_t client_uid);
    PipeSecurity(PipeSecurity&&) noexcept;
    PipeSecurity& operator=(PipeSecurity&&) noexcept;
    ~PipeSecurity();

    uid_t client_uid() const { return client_uid_; }
    // Sets the access list (and so the mode bits) of the file at `path`.
    base::Status apply(const std::filesystem::path& path) const;

  private:
    PipeSecurity() = default;
    void* acl_ = nullptr;  // acl_t
    uid_t client_uid_ = 0;
};

// A listening socket with its lock.
struct PipeInstance {
    std::filesystem::path path;
    base::UniqueFd listening;
    base::UniqueFd lock;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The run folder: created when missing (0755 root, whatever the umask); it must be a
// folder of root that nobody else may write, since whoever can add entries there can stand
// in for the helper's sockets.
base::Status ensure_run_directory(const std::filesystem::path& dir);

// Takes <path>.lock (held by another helper: "another helper is serving this pipe"),
// replaces a stale socket, binds, sets mode 0600 and the access list before anyone can
// connect, then listens. Errors carry the reason only; the caller names the path.
base::Result<PipeInstance> create_pipe_instance(const std::filesystem::path& path, const PipeSecurity& security);

// The first instance of a fresh name, for sockets whose name is random and made by root
// alone: no lock file and nothing removed first, so a name that exists fails the bind
// (EADDRINUSE). Mode 0600 and the access list are set before listen.
base::Result<PipeInstance> create_first_pipe_instance(const std::filesystem::path& path,
                                                      const PipeSecurity& security);

// Removes the sockets in `dir` whose names begin with `prefix` (left by a helper that is
// gone). Failures are ignored.
void remove_stale_sockets(const std::filesystem::path& dir, std::string_view prefix) noexcept;

// Closes the listening socket, removes the socket file when the path still names it and
// releases the lock (the lock file stays: removing it would let a second holder appear).
void close_pipe_instance(PipeInstance& instance) noexcept;

}  // namespace ct::helper::os
