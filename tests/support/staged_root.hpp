// A throw-away install root under /tmp for tests that need the trust rule to pass: every
// folder from "/" down is root-owned and not writable by others. Needs root; each test
// makes its own and the destructor removes it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ct::test {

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

// Empty when the process may stage roots, else the reason to skip.
std::string staging_unavailable_reason();

class StagedRoot {
  public:
    // R (0755), R/opt/corsanth/{bin,share} (0755), R/var/lib/corsanth (0700) with owner.sid
    // holding `owner_sid` (0644), R/run/corsanth (0755); everything root-owned.
    explicit StagedRoot(std::string_view owner_sid = "S-1-22-1-65534\n");
    StagedRoot(const StagedRoot&) = delete;
    StagedRoot& operator=(const StagedRoot&) = delete;
    ~StagedRoot();

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path bin() const { return path() / "opt/corsanth/bin"; }
    std::filesystem::path helper() const { return bin() / "ct-helper"; }
    std::filesystem::path marker() const { return path() / "opt/corsanth/allow-unsigned-agent"; }
    std::filesystem::path data_dir() const { return path() / "var/lib/corsanth"; }
    std::filesystem::path owner_sid_file() const { return data_dir() / "owner.sid"; }
    std::filesystem::path run_dir() const { return path() / "run/corsanth"; }
    std::filesystem::path helper_socket() const { return run_dir() / "corsanth-helper"; }

    // Copies a file in as root-owned with the given mode.
    void install_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) const;
    void write_file(const std::filesystem::path& to, std::string_view content, mode_t mode) const;
    void make_marker() const;

    // Sets CORSANTH_ROOT to this root and reloads the paths module; the destructor undoes it.
    void use_as_corsanth_root();

  private:
    TempDir dir_;
    bool set_env_ = false;
};

// Writes a file, creating it with the mode (owner = the calling process).
void write_text(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace ct::test
