/*
 * Builds the throw-away install roots and runs programs on them. A TempDir owns the folder,
 * InstallRoot derives the command and environment from its path, and the two kinds of root fill it
 * either by hand or through the staging script. The hand-made steps throw when they fail, while a
 * failed script run is recorded as a test failure and returned as false.
 */
#include "support/staged_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "ct-base/paths.hpp"

namespace ct::test {
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error("staged root: " + what);
}

// Only the last folder gets its owner and mode set; parents created on the way keep what the umask
// gave them. That is why StagedRoot names every level, "opt" before "opt/corsanth".
void make_dir(const fs::path& dir, mode_t mode) {
    fs::create_directories(dir);
    check(::chown(dir.c_str(), 0, 0) == 0 && ::chmod(dir.c_str(), mode) == 0, "cannot set up " + dir.string());
}

}  // namespace

std::string build_bin_dir() { return CT_BUILD_BIN_DIR; }
std::string source_dir() { return CT_SOURCE_DIR; }

TempDir::TempDir(std::string_view prefix, mode_t mode) {
    std::string templ = "/tmp/" + std::string(prefix) + ".XXXXXX";
    check(::mkdtemp(templ.data()) != nullptr, "mkdtemp failed");
    // mkdtemp() has replaced the X's in the buffer with the chosen name, so the path can be taken
    // only now.
    path_ = templ;
    check(::chmod(path_.c_str(), mode) == 0, "cannot set the mode of " + templ);
}

TempDir::~TempDir() {
    // Errors are dropped, because a destructor must not throw during clean-up.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::string> staging_unavailable_reason() {
    if (::geteuid() != 0)
        return "needs root: staged installs must be root-owned for the trust rule";
    return std::nullopt;
}

FileMode mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // The mask removes the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644.
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

void write_text(const fs::path& path, std::string_view content, mode_t mode) {
    ::unlink(path.c_str());
    // With the old name unlinked, O_EXCL ensures a new file, so neither a link is followed nor an
    // old mode kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    check(fd >= 0, "cannot create " + path.string());
    // A short write counts as a failure. fchmod() restores bits the umask took: 0666 under umask
    // 022 is created as 0644. The result is checked after the close, so a throw leaves no open
    // descriptor.
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                    ::fchmod(fd, mode) == 0;
    ::close(fd);
    check(ok, "cannot write " + path.string());
}

InstallRoot::InstallRoot() : dir_("ct-e2e") {}

std::vector<std::string> InstallRoot::helper_command(const std::vector<std::string>& args,
                                                     const std::string& login_uid) const {
    std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", login_uid, "--", helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Environment InstallRoot::environment() const {
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = path();
    return env;
}

StagedRoot::StagedRoot(std::string_view owner_sid) {
    // Widens the 0700 of the temporary folder, so that other users can reach the programs below
    // it.
    make_dir(path(), 0755);
    for (const char* dir : {"opt", "opt/corsanth", "opt/corsanth/bin", "opt/corsanth/share", "var", "var/lib",
                            "run", "run/corsanth"})
        make_dir(path() / dir, 0755);
    make_dir(data_dir(), 0700);
    write_file(owner_sid_file(), owner_sid, 0644);
}

StagedRoot::~StagedRoot() {
    // Runs before the base class removes the folder, so the paths module stops pointing at the
    // root while it still exists.
    if (set_env_) {
        ::unsetenv("CORSANTH_ROOT");
        ct::base::paths::reload_root_for_tests();
    }
}

void StagedRoot::install_file(const fs::path& from, const fs::path& to, mode_t mode) const {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    check(::chown(to.c_str(), 0, 0) == 0 && ::chmod(to.c_str(), mode) == 0, "cannot install " + to.string());
}

void StagedRoot::write_file(const fs::path& to, std::string_view content, mode_t mode) const {
    write_text(to, content, mode);
    check(::chown(to.c_str(), 0, 0) == 0, "cannot chown " + to.string());
}

void StagedRoot::make_marker() const { write_file(marker(), "", 0644); }

void StagedRoot::use_as_corsanth_root() {
    ::setenv("CORSANTH_ROOT", path().c_str(), 1);
    // The variable has to be set before the reload, which is what makes this process pick up the
    // new root.
    ct::base::paths::reload_root_for_tests();
    set_env_ = true;
}

ProgramResult run_stage_install(const std::vector<std::string>& args, const std::string& build_dir) {
    std::vector<std::string> argv{"/bin/bash", source_dir() + "/scripts/stage-install.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    env["BUILD_DIR"] = build_dir;
    return run_program(argv, env);
}

bool StagedInstall::stage(const std::vector<std::string>& options) {
    std::vector<std::string> args{path()};
    args.insert(args.end(), options.begin(), options.end());
    // The script wants the folder above bin: /x/build/bin gives BUILD_DIR=/x/build.
    const ProgramResult done = run_stage_install(args, fs::path(build_bin_dir()).parent_path());
    if (done.exit_code() != 0) {
        ADD_FAILURE() << "stage-install.sh failed (" << done.status << "): " << done.err;
        return false;
    }
    return true;
}

}  // namespace ct::test
