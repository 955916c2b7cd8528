// The helper's start-up checks, run as the real staged program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ct::test;

// Runs ct-helper with --console against different install states and checks which it accepts and
// the exact message it prints when it refuses. One test uses the program straight from the build
// folder; the others stage an install, alter it and run the staged copy. run_staged waits for the
// process to end and notes in skipped_ when the login uid could not be set, so a caller must look
// at that flag before it judges the result. The state that should keep the helper running is
// driven through ChildProcess and ended with SIGINT.
class HelperStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
    }
    // Runs the staged helper in console mode to its end; skips where the login uid cannot be set.
    ProgramResult run_staged(const StagedInstall& install, const Environment& extra = {},
                             const std::string& login_uid = "unset") {
        Environment env = install.environment();
        // Adds variables but does not replace those that install.environment() has already set.
        env.insert(extra.begin(), extra.end());
        ProgramResult run = run_program(install.helper_command({"--console"}, login_uid), env, 30s);
        // GTEST_SKIP returns from the function it stands in without a value, so it cannot be used
        // here. The flag passes the decision to the test body.
        if (exited_with(run.status, kLoginUidUnavailable))
            skipped_ = true;
        return run;
    }
    bool skipped_ = false;
};

TEST_F(HelperStartup, OutsideTheInstallLocationOrUnelevated) {
    const TempDir scratch_dir("ct-scratch");
    const std::string scratch = scratch_dir.path().string();
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = scratch;
    const std::string built = build_bin_dir() + "/ct-helper";

    const ProgramResult as_root = run_program({built, "--console"}, env);
    EXPECT_TRUE(exited_with(as_root.status, 1)) << as_root.status;
    // The expected path starts with CORSANTH_ROOT: with a root of /tmp/x the helper asks for
    // /tmp/x/opt/corsanth/bin/ct-helper.
    EXPECT_EQ(as_root.err,
              "corsanth-helper: must run from the install location: " + scratch + "/opt/corsanth/bin/ct-helper\n");
    EXPECT_TRUE(fs::is_empty(scratch));  // creates nothing

    // The same program in the same wrong place now gives the elevation message, so that check
    // comes before the one for the location.
    const ProgramResult unprivileged =
        run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", built, "--console"}, env);
    EXPECT_TRUE(exited_with(unprivileged.status, 1)) << unprivileged.status << unprivileged.err;
    EXPECT_EQ(unprivileged.err, "corsanth-helper: must run elevated (or be started by the Corsanth helper service (corsanth-helper))\n");
    EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(HelperStartup, StagedWithMarkerStaysUpAndLeavesTheDataFolderAlone) {
    StagedInstall install;
    ASSERT_TRUE(install.stage({"--owner-uid", "65534", "--marker"}));
    const fs::path data = install.data_dir();
    ::chmod(data.c_str(), 0700);
    ChildProcess helper(install.helper_command({"--console"}), install.environment());
    helper.wait_until_catches(SIGINT, 30s);
    if (auto early = helper.wait_for(0ms)) {
        if (exited_with(*early, kLoginUidUnavailable))
            GTEST_SKIP() << "cannot set the login uid here: " << helper.standard_error();
        FAIL() << "the helper ended on its own: " << helper.standard_error();
    }
    EXPECT_FALSE(helper.wait_for(500ms));
    helper.send(SIGINT);
    const auto status = helper.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << helper.standard_error();
    // Read after the helper has ended, so it covers both start-up and shutdown.
    EXPECT_EQ(mode_of(data).mode, 0700u);
}

TEST_F(HelperStartup, MissingDataFolderIsCreatedThenOwnerSidIsMissing) {
    StagedInstall install;
    ASSERT_TRUE(install.stage({"--owner-uid", "65534", "--marker"}));
    const fs::path var_lib = install.path() / "var/lib";
    // Removes two levels at once, owner.sid included. The helper has to create var/lib and the
    // data folder again, and only then fails on the missing owner file.
    fs::remove_all(var_lib);
    const ProgramResult run = run_staged(install);
    if (skipped_)
        GTEST_SKIP() << "cannot set the login uid here";
    EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
    EXPECT_EQ(run.err, "corsanth-helper: cannot load the owner identity: owner.sid is not trustworthy: file does not exist\n");
    // The two levels get different modes: the shared parent stays open to read, the data folder
    // belongs to root alone.
    EXPECT_EQ(mode_of(var_lib).mode, 0755u);
    const FileMode data = mode_of(var_lib / "corsanth");
    EXPECT_EQ(data.mode, 0700u);
    EXPECT_EQ(data.uid, 0u);
}

TEST_F(HelperStartup, FailuresEndTheHelperWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        // A function and not a string, because most messages contain paths below a staged root
        // that is known only once the case runs.
        std::function<std::string(const fs::path& root)> expected;
        Environment env = {};
        std::string login_uid = "unset";
    };
    auto data = [](const fs::path& r) { return (r / "var/lib/corsanth").string(); };
    auto sid_file = [](const fs::path& r) { return r / "var/lib/corsanth/owner.sid"; };
    // Mode "w" empties an existing file in place and keeps its owner and permissions, so the case
    // that uses this changes only the content of owner.sid.
    auto write = [](const fs::path& p, const std::string& text) {
        FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    // Each entry spoils one thing in an otherwise good install, so the message can be traced to
    // that one check. The last entry leaves the files alone and changes only the login uid, to
    // 1000.
    const Case cases[] = {
        {"owner.sid missing", [&](const fs::path& r) { fs::remove(sid_file(r)); },
         [](const fs::path&) { return "cannot load the owner identity: owner.sid is not trustworthy: file does not exist"; }},
        {"owner.sid missing, Chinese", [&](const fs::path& r) { fs::remove(sid_file(r)); },
         [](const fs::path&) { return "cannot load the owner identity: owner.sid 不可信：文件不存在"; },
         {{"CORSANTH_LANG", "zh"}}},
        {"owner.sid names a user", [&](const fs::path& r) { write(sid_file(r), "alice"); },
         [&](const fs::path& r) { return "cannot load the owner identity: " + sid_file(r).string() + " does not contain a valid SID"; }},
        {"data folder 0750", [&](const fs::path& r) { ::chmod(data(r).c_str(), 0750); },
         [&](const fs::path& r) { return "vault directory " + data(r) + ": " + data(r) + " grants access to an unprivileged group"; }},
        {"data folder owned by uid 1000", [&](const fs::path& r) { (void)!::chown(data(r).c_str(), 1000, 1000); },
         [&](const fs::path& r) {
             // The folder appears three times because each layer of the message names it. For root
             // /tmp/r the text runs "vault directory /tmp/r/var/lib/corsanth:
             // /tmp/r/var/lib/corsanth is not trusted: /tmp/r/var/lib/corsanth is not owned by
             // ...".
             return "vault directory " + data(r) + ": " + data(r) + " is not trusted: " + data(r) +
                    " is not owned by Administrators/SYSTEM/TrustedInstaller";
         }},
        {"bin group-writable", [](const fs::path& r) { ::chmod((r / "opt/corsanth/bin").c_str(), 0775); },
         [](const fs::path& r) {
             return (r / "opt/corsanth/bin").string() + " is writable by an unprivileged principal; refusing to run elevated";
         }},
        {"root with a login uid", [](const fs::path&) {}, [](const fs::path&) { return "LocalSystem required"; }, {}, "1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new install for each case keeps the damage done by one prepare out of the next.
        StagedInstall install;
        ASSERT_TRUE(install.stage({"--owner-uid", "65534", "--marker"}));
        c.prepare(install.path());
        const ProgramResult run = run_staged(install, c.env, c.login_uid);
        // Returns from the whole test, so the remaining cases are not tried either; the cause lies
        // in the machine and not in the case.
        if (skipped_)
            GTEST_SKIP() << "cannot set the login uid here";
        EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
        // Compares all of standard error. The program prefix and the newline are added here, so
        // the table holds only the text between them.
        EXPECT_EQ(run.err, "corsanth-helper: " + c.expected(install.path()) + "\n");
    }
}

}  // namespace
}  // namespace ct::e2e
