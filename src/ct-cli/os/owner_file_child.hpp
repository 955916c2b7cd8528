// The scan's file work runs in a child process that holds the identity of the owner who
// invoked the command: uid, gid and supplementary groups, all dropped before it touches a
// file, so the kernel applies the owner's own rights in folders the owner controls. The root
// parent alone shows dialogs, touches the vault and writes audit lines; the child answers its
// orders over a socket pair. With no owner but root the child keeps root's ids and follows
// no final link.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-cli/os/scan_files.hpp"

namespace ct::cli::os {

// Who the scan works as, and that user's profile folder.
struct ScanIdentity {
    bool drop = false;  // false: the running identity is kept
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, computed before the fork
    std::filesystem::path home;
};

// Under root, the invoking owner (SUDO_USER, else the login uid when set and not 0, each with
// its password-database home); otherwise the running user. Without such an owner the
// running identity with HOME, else "/".
ScanIdentity resolve_scan_identity();

// What the scan asks of the files; the child is the one implementation.
class ScanFileAccess {
  public:
    virtual ~ScanFileAccess() = default;
    // One entry per path: the text of a readable UTF-8 regular file, else nothing.
    virtual std::vector<std::optional<base::SecretString>> read_texts(const std::vector<std::filesystem::path>& paths) = 0;
    virtual RewriteOutcome rewrite(const std::filesystem::path& path, const std::vector<ScanReplacement>& replacements) = 0;
    virtual void remove(const std::vector<std::filesystem::path>& paths) = 0;
};

class OwnerFileChild final : public ScanFileAccess {
  public:
    // Forks the child and waits until it has taken the identity; an error when it could not.
    static base::Result<OwnerFileChild> start(const ScanIdentity& identity);

    OwnerFileChild(OwnerFileChild&& other) noexcept;
    OwnerFileChild& operator=(OwnerFileChild&&) = delete;
    ~OwnerFileChild() override;

    std::vector<std::optional<base::SecretString>> read_texts(const std::vector<std::filesystem::path>& paths) override;
    // A child that has gone away answers write_failed with its own text.
    RewriteOutcome rewrite(const std::filesystem::path& path, const std::vector<ScanReplacement>& replacements) override;
    void remove(const std::vector<std::filesystem::path>& paths) override;

    pid_t pid() const noexcept { return pid_; }

  private:
    OwnerFileChild(pid_t pid, base::UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
    std::optional<base::SecretString> exchange(const base::SecretString& request);

    pid_t pid_ = -1;
    base::UniqueFd channel_;
};

}  // namespace ct::cli::os
