/*
 * Carries out the service operations with direct system calls and reports nearly every outcome as
 * a plain bool, so the reason for a failure is not passed on. Programs are started from a fixed
 * setup and waited for. Files are written in full before their access is widened, and folders are
 * flushed after a name is created or removed. Access changes go through an open descriptor, so the
 * object that was opened is the one that changes.
 */
#include "ct-relay-client/os/system_service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "ct-base/os/files.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/accounts.hpp"
#include "ct-platform/os/service_notify.hpp"

namespace ct::relay_client::os {

namespace fs = std::filesystem;
using ct::base::UniqueFd;

namespace {

// What systemctl and systemd-sysusers get instead of the caller's environment.
constexpr const char* kServiceToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Standard input, output and error on /dev/null, nothing else inherited, every signal at its
// default and none blocked: the caller ignores SIGPIPE, which the child must not inherit.
class SpawnSetup {
  public:
    // Each step folds its result into ok_, and later steps are skipped once one has failed. The
    // caller must check ok() before using the pointers.
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        // The call stands before the && so that it runs even when the first init failed; the
        // destructor destroys both objects.
        ok_ = ::posix_spawnattr_init(&attributes_) == 0 && ok_;
        for (int fd = 0; ok_ && fd <= 2; ++fd)
            ok_ = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
        // File actions run in the order they were added: descriptors 0 to 2 are replaced first,
        // then everything from 3 up is closed.
        ok_ = ok_ && ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        // The signal sets take effect only with the matching flags, so all three calls are needed.
        ok_ = ok_ && ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
              ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The folder a file goes in, made 0755 for root when it is missing (systemd's own folders
// for the administrator's files, like /etc/sysusers.d, need not exist yet).
bool make_parent_folder(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // Makes one level only: when the grandparent is missing, mkdir fails with ENOENT and the
    // result is false.
    if (::mkdir(parent.c_str(), 0755) == 0)
        return true;
    struct stat st{};
    // errno is tested before lstat can overwrite it. Because lstat does not follow links, a link
    // in the folder's place is refused.
    return errno == EEXIST && ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool set_access(int fd, mode_t mode, uid_t uid, gid_t gid) {
    // Owner first, mode last: a change of owner can clear the set-user-ID and set-group-ID bits,
    // which the chmod then puts as asked.
    return ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
}

}  // namespace

bool SystemServiceManager::privileged() { return ::geteuid() == 0; }

bool SystemServiceManager::systemd_running() { return ct::platform::os::systemd_booted(); }

// Blocks the calling thread until the program ends. Only a normal exit with status 0 is true; an
// exit status of 3, a death by signal or a failed start are all false.
bool SystemServiceManager::run(const std::vector<std::string>& argv) {
    // posix_spawn does not search PATH, so a bare name would be taken relative to the current
    // folder.
    if (argv.empty() || !fs::path(argv.front()).is_absolute())
        return false;
    std::vector<char*> args;
    // The pointers refer into argv's own strings, which outlive the spawn call.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char* env[] = {const_cast<char*>(kServiceToolPath), nullptr};
    const SpawnSetup setup;
    pid_t pid = -1;
    if (!setup.ok() || ::posix_spawn(&pid, args.front(), setup.actions(), setup.attributes(), args.data(), env) != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped and its
    // result unknown.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemServiceManager::write_file(const fs::path& path, std::string_view text, mode_t mode) {
    if (!make_parent_folder(path))
        return false;
    // Kept in the target's own folder, since a rename is atomic only within one file system. For
    // unit.conf and process 42 the name is .unit.conf.new-42.
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".new-" + std::to_string(::getpid()));
    if (!ct::base::os::replace_file(temporary, path, bytes_of(text)).ok())
        return false;
    // The replace leaves the file 0600; re-opened without following a link to widen it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() && ::fchmod(fd.get(), mode) == 0;
}

bool SystemServiceManager::create_file(const fs::path& path, std::string_view text, mode_t mode) {
    // O_EXCL makes an existing file a failure and leaves its content untouched, unlike write_file,
    // which replaces it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    // The file stays 0600 until the whole text is in it, so no other account reads a partial one.
    // The fsync covers content and mode; the folder sync below makes the name itself durable.
    if (!ct::base::os::write_all(fd.get(), text).ok() || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
        return false;
    return ct::base::os::sync_directory(path.parent_path()).ok();
}

bool SystemServiceManager::remove_file(const fs::path& path) {
    return ct::base::os::remove_file(path).ok() && ct::base::os::sync_directory(path.parent_path()).ok();
}

bool SystemServiceManager::file_exists(const fs::path& path) { return ct::base::os::path_exists(path); }

std::optional<ServiceAccount> SystemServiceManager::find_account(std::string_view name) {
    auto account = ct::platform::os::lookup_account(std::string(name));
    // A failed lookup and an account that does not exist both come back as none.
    if (!account.ok() || !*account)
        return std::nullopt;
    return ServiceAccount{(*account)->uid, (*account)->gid};
}

bool SystemServiceManager::ensure_folder(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) {
    // Starts at 0700 so that a new folder is closed to others until its owner and mode are set. A
    // folder already there gets the same access.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST may also mean a file or a link; this open refuses both.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() && set_access(fd.get(), mode, uid, gid);
}

bool SystemServiceManager::set_file_access(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
    // turns away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT;
    struct stat st{};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && set_access(fd.get(), mode, uid, gid);
}

void SystemServiceManager::tell(std::string_view line) {
    (void)ct::base::os::write_all(STDOUT_FILENO, std::string(line) + "\n");
}

}  // namespace ct::relay_client::os
