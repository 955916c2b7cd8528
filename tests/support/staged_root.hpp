// Throw-away install roots under /tmp for tests that need the trust rule to pass: every
// folder from "/" down is root-owned and not writable by others. They need root; each test
// makes its own and the destructor removes it. A StagedRoot is laid out by hand, a
// StagedInstall by scripts/stage-install.sh from the built programs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace ct::test {

// build/bin, where the built programs and test tools are.
std::string build_bin_dir();
std::string source_dir();

// Exit status of ct-test-loginuid when the login uid cannot be set here.
inline constexpr int kLoginUidUnavailable = 125;

// A fresh folder /tmp/<prefix>.XXXXXX, removed with everything in it by the destructor.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix, mode_t mode = 0700);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Why staged roots cannot be made here (they must be root-owned), or nothing.
std::optional<std::string> staging_unavailable_reason();

// Permission bits and owner of a file, not following a final link; zero when it is missing.
struct FileMode {
    mode_t mode = 0;
    uid_t uid = 0;
};
FileMode mode_of(const std::filesystem::path& path);

// Writes a file, creating it with the mode (owner = the calling process).
void write_text(const std::filesystem::path& path, std::string_view content, mode_t mode);

// An install under a fresh root /tmp/ct-e2e.XXXXXX: where its files are, and how tests
// start its programs.
class InstallRoot {
  public:
    InstallRoot(const InstallRoot&) = delete;
    InstallRoot& operator=(const InstallRoot&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path bin() const { return path() / "opt/corsanth/bin"; }
    std::filesystem::path program(std::string_view name) const { return bin() / name; }
    std::filesystem::path helper() const { return program("ct-helper"); }
    std::filesystem::path marker() const { return path() / "opt/corsanth/allow-unsigned-agent"; }
    std::filesystem::path data_dir() const { return path() / "var/lib/corsanth"; }
    std::filesystem::path owner_sid_file() const { return data_dir() / "owner.sid"; }
    std::filesystem::path run_dir() const { return path() / "run/corsanth"; }
    std::filesystem::path helper_socket() const { return run_dir() / "corsanth-helper"; }

    // The installed helper with `args`, started through ct-test-loginuid with `login_uid`
    // ("unset": LocalSystem, root without a login uid).
    std::vector<std::string> helper_command(const std::vector<std::string>& args,
                                            const std::string& login_uid = "unset") const;
    // base_environment() with CORSANTH_ROOT naming this root.
    Environment environment() const;

  protected:
    InstallRoot();
    ~InstallRoot() = default;

  private:
    TempDir dir_;
};

class StagedRoot : public InstallRoot {
  public:
    // R (0755), R/opt/corsanth/{bin,share} (0755), R/var/lib/corsanth (0700) with owner.sid
    // holding `owner_sid` (0644), R/run/corsanth (0755); everything root-owned.
    explicit StagedRoot(std::string_view owner_sid = "S-1-22-1-65534\n");
    ~StagedRoot();

    // Copies a file in as root-owned with the given mode.
    void install_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) const;
    void write_file(const std::filesystem::path& to, std::string_view content, mode_t mode) const;
    void make_marker() const;

    // Sets CORSANTH_ROOT to this root and reloads the paths module; the destructor undoes it.
    void use_as_corsanth_root();

  private:
    bool set_env_ = false;
};

// An empty root until stage() runs scripts/stage-install.sh on it.
class StagedInstall : public InstallRoot {
  public:
    // Runs stage-install.sh ROOT with `options`; fails the test and returns false on error.
    bool stage(const std::vector<std::string>& options = {"--owner-uid", "65534"});
};

// Runs scripts/stage-install.sh with `args`, taking the programs from `build_dir`/bin.
ProgramResult run_stage_install(const std::vector<std::string>& args, const std::string& build_dir);

}  // namespace ct::test
