// scripts/stage-install.sh: the root-owned layout that whole-program tests and dev runs use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/staged_install.hpp"

namespace ct::e2e {
namespace {

namespace fs = std::filesystem;

// A stand-in build folder whose bin/ holds the named programs (small scripts).
class FakeBuild {
  public:
    explicit FakeBuild(const std::vector<std::string>& programs) {
        char path[] = "/tmp/ct-build.XXXXXX";
        if (::mkdtemp(path) == nullptr)
            return;
        dir_ = path;
        fs::create_directories(dir_ + "/bin");
        for (const auto& name : programs) {
            const std::string file = dir_ + "/bin/" + name;
            std::ofstream(file) << "#!/bin/sh\nexit 0\n";
            ::chmod(file.c_str(), 0700);
        }
    }
    ~FakeBuild() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

Finished stage(const std::string& build_dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/bash", source_dir() + "/scripts/stage-install.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    env["BUILD_DIR"] = build_dir;
    return run_to_end(argv, env);
}

struct Entry {
    std::string path;
    mode_t mode;  // permission bits and file type
};

TEST(StageInstall, BuildsARootOwnedInstall) {
    if (auto reason = StagedInstall::unavailable_reason())
        GTEST_SKIP() << *reason;
    FakeBuild build({"ct-helper", "ct-cli", "ct-mcp", "ct-hook", "ct-agent", "ct-relay-client",
                     "test_ct_helper"});
    StagedInstall install;
    const Finished run =
        stage(build.dir(), {install.root(), "--owner-uid", "65534", "--marker"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;

    const std::string r = install.root();
    const Entry expected[] = {
        {r, S_IFDIR | 0755},
        {r + "/opt", S_IFDIR | 0755},
        {r + "/opt/corsanth", S_IFDIR | 0755},
        {r + "/opt/corsanth/bin", S_IFDIR | 0755},
        {r + "/opt/corsanth/share", S_IFDIR | 0755},
        {r + "/opt/corsanth/bin/ct-helper", S_IFREG | 0755},
        {r + "/opt/corsanth/bin/ct-cli", S_IFREG | 0755},
        {r + "/opt/corsanth/bin/ct-mcp", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-hook", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-agent", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-relay-client", S_IFREG | 0711},
        {r + "/opt/corsanth/allow-unsigned-agent", S_IFREG | 0644},
        {r + "/var/lib", S_IFDIR | 0755},
        {r + "/var/lib/corsanth", S_IFDIR | 0700},
        {r + "/var/lib/corsanth/owner.sid", S_IFREG | 0600},
        {r + "/run/corsanth", S_IFDIR | 0755},
    };
    for (const Entry& e : expected) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & (S_IFMT | 07777), e.mode) << e.path;
        EXPECT_EQ(st.st_uid, 0u) << e.path;
        EXPECT_EQ(st.st_gid, 0u) << e.path;
    }
    EXPECT_FALSE(fs::exists(r + "/opt/corsanth/bin/test_ct_helper"));

    std::ifstream sid(r + "/var/lib/corsanth/owner.sid");
    std::stringstream text;
    text << sid.rdbuf();
    EXPECT_EQ(text.str(), "S-1-22-1-65534");
}

// Refusals come before anything is written: the build folder here is empty, so a refusal
// that did not happen would end at "build first" instead.
TEST(StageInstall, RefusesWhatItCannotDoSafely) {
    if (auto reason = StagedInstall::unavailable_reason())
        GTEST_SKIP() << *reason;
    FakeBuild empty({});
    StagedInstall install;
    const std::string to_root = install.root() + "/to-root";
    ASSERT_EQ(::symlink("/", to_root.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"/", "--owner-uid", "0", "--marker"}, "refusing --marker on the real root /"},
        {{to_root, "--owner-uid", "0", "--marker"}, "refusing --marker on the real root /"},
        {{"//", "--owner-uid", "0", "--fake-agent"}, "refusing --fake-agent on the real root /"},
        {{install.root(), "--owner-uid", "65534", "--fake-agent"}, "--fake-agent is not available yet"},
        {{install.root(), "--owner-uid", "65534", "--test-cli"}, "--test-cli is not available yet"},
        {{install.root(), "--owner-uid", "4294967295"}, "--owner-uid must be a decimal uid"},
        {{install.root(), "--owner-uid", "-1"}, "--owner-uid must be a decimal uid"},
        {{install.root()}, "usage: stage-install.sh ROOT --owner-uid UID"},
        {{install.root(), "--owner-uid", "1", "--bogus"}, "usage: stage-install.sh ROOT"},
    };
    for (const Case& c : cases) {
        const Finished run = stage(empty.dir(), c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << shown;
        EXPECT_NE(run.err.find("stage-install: " + c.message), std::string::npos)
            << shown << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(install.root() + "/opt"));
}

}  // namespace
}  // namespace ct::e2e
