// What installing and removing the relay client's service asks of the machine: systemd's
// programs, run by absolute path, and the few files and folders the service owns. The
// machine's own implementation is os/system_service_manager; tests record the calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ct::relay_client {

struct ServiceAccount {
    uid_t uid = 0;
    gid_t gid = 0;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;

    // The caller may manage services: effective uid 0.
    virtual bool privileged() = 0;
    // systemd is the machine's service manager (it was booted with it).
    virtual bool systemd_running() = 0;
    // Runs argv[0], an absolute path, with the rest of `argv` as its arguments, a clean
    // environment, no shell, and its output discarded; true when it exits with status 0.
    virtual bool run(const std::vector<std::string>& argv) = 0;

    // Puts `text` at `path` with `mode`, replacing a file already there, in one step.
    virtual bool write_file(const std::filesystem::path& path, std::string_view text, mode_t mode) = 0;
    // Creates `path` with `text` and `mode`; false, and whatever is there left unchanged, when
    // the name is taken.
    virtual bool create_file(const std::filesystem::path& path, std::string_view text, mode_t mode) = 0;
    virtual bool remove_file(const std::filesystem::path& path) = 0;
    virtual bool file_exists(const std::filesystem::path& path) = 0;

    // The system account called `name`, as the password database has it now.
    virtual std::optional<ServiceAccount> find_account(std::string_view name) = 0;
    // A folder (never a link) with exactly `mode` and these owners: made when missing, else
    // set on the folder that is there.
    virtual bool ensure_folder(const std::filesystem::path& path, mode_t mode, uid_t uid, gid_t gid) = 0;
    // Sets mode and owners of a regular file (never through a link); true without doing
    // anything when there is no file.
    virtual bool set_file_access(const std::filesystem::path& path, mode_t mode, uid_t uid, gid_t gid) = 0;

    // One line for the operator on standard output.
    virtual void tell(std::string_view line) = 0;
};

}  // namespace ct::relay_client
