#include "ct-helper/os/pipe_socket.hpp"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ct::helper::os {
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;
using base::UniqueFd;

namespace {

constexpr int kBacklog = SOMAXCONN;

fs::path lock_path(const fs::path& socket) {
    fs::path lock = socket;
    lock += ".lock";
    return lock;
}

}  // namespace

Result<PipeSecurity> PipeSecurity::build(uid_t client_uid) {
    const std::string text = "u::rw-,u:" + std::to_string(client_uid) + ":rw-,g::---,m::rw-,o::---";
    acl_t acl = ::acl_from_text(text.c_str());
    if (acl == nullptr)
        return Error::from_errno("cannot build the access list");
    if (::acl_valid(acl) != 0) {
        ::acl_free(acl);
        return Error::invalid("the access list is not valid");
    }
    PipeSecurity security;
    security.acl_ = acl;
    security.client_uid_ = client_uid;
    return security;
}

PipeSecurity::PipeSecurity(PipeSecurity&& other) noexcept
    : acl_(std::exchange(other.acl_, nullptr)), client_uid_(other.client_uid_) {}

PipeSecurity& PipeSecurity::operator=(PipeSecurity&& other) noexcept {
    if (this != &other) {
        if (acl_)
            ::acl_free(acl_);
        acl_ = std::exchange(other.acl_, nullptr);
        client_uid_ = other.client_uid_;
    }
    return *this;
}

PipeSecurity::~PipeSecurity() {
    if (acl_)
        ::acl_free(acl_);
}

Status PipeSecurity::apply(const fs::path& path) const {
    if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, static_cast<acl_t>(acl_)) != 0)
        return Error::from_errno("cannot set the access list");
    return {};
}

namespace {

// Binds the socket at instance.path (EADDRINUSE when the name exists), sets mode 0600 and
// the access list, then listens: nobody can connect before the access list is in place.
Status bind_and_listen(PipeInstance& instance, const PipeSecurity& security) {
    const std::string text = instance.path.string();
    instance.listening = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!instance.listening)
        return Error::from_errno("cannot create a socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(instance.listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Error::from_errno("");
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0)
        return Error::from_errno("cannot examine the socket");
    instance.dev = st.st_dev;
    instance.ino = st.st_ino;
    // Nobody can connect before listen: the access list is in place first. The socket
    // descriptor's own inode is not the file's, so both go through the path.
    if (::chmod(text.c_str(), 0600) != 0) {
        Error error = Error::from_errno("cannot set the socket's mode");
        close_pipe_instance(instance);
        return error;
    }
    if (auto applied = security.apply(instance.path); !applied) {
        close_pipe_instance(instance);
        return std::move(applied).error();
    }
    if (::listen(instance.listening.get(), kBacklog) != 0) {
        Error error = Error::from_errno("cannot listen");
        close_pipe_instance(instance);
        return error;
    }
    return {};
}

}  // namespace

Status ensure_run_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        // The umask (077) took the bits every client needs to reach its socket.
        if (::chmod(dir.c_str(), 0755) != 0)
            return Error::from_errno("cannot set the permissions of " + dir.string());
    } else if (errno != EEXIST) {
        return Error::from_errno("cannot create " + dir.string());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return Error::from_errno("cannot examine " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error::denied(dir.string() + " is not a folder that only root may change");
    return {};
}

Result<PipeInstance> create_pipe_instance(const fs::path& path, const PipeSecurity& security) {
    const std::string text = path.string();
    if (text.size() > kMaxSocketPath)
        return Error::invalid("the socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes");
    CT_TRY(ensure_run_directory(path.parent_path()));

    PipeInstance instance;
    instance.path = path;
    instance.lock = UniqueFd(::open(lock_path(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!instance.lock)
        return Error::from_errno("cannot open the lock file");
    if (::flock(instance.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Error::exists("another helper is serving this pipe");
        return Error::from_errno("cannot lock the pipe");
    }
    // Holding the lock, any socket still there was left by a helper that is gone.
    if (::unlink(text.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno("cannot remove the stale socket");

    CT_TRY(bind_and_listen(instance, security));
    return instance;
}

Result<PipeInstance> create_first_pipe_instance(const fs::path& path, const PipeSecurity& security) {
    if (path.string().size() > kMaxSocketPath)
        return Error::invalid("the socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes");
    PipeInstance instance;
    instance.path = path;
    CT_TRY(bind_and_listen(instance, security));
    return instance;
}

void remove_stale_sockets(const fs::path& dir, std::string_view prefix) noexcept {
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (name.starts_with(prefix) && ::lstat(it->path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            (void)::unlink(it->path().c_str());
    }
}

void close_pipe_instance(PipeInstance& instance) noexcept {
    instance.listening.reset();
    struct stat st {};
    if (!instance.path.empty() && ::lstat(instance.path.c_str(), &st) == 0 && st.st_dev == instance.dev &&
        st.st_ino == instance.ino)
        (void)::unlink(instance.path.c_str());
    instance.lock.reset();
}

}  // namespace ct::helper::os
