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

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {

namespace fs = std::filesystem;
using namespace ct::test;

// A stand-in build folder whose bin/ holds the named programs (small scripts).
class FakeBuild {
  public:
    // Makes an executable placeholder in bin/ for each name. An empty list still leaves an
    // existing, empty bin/.
    explicit FakeBuild(const std::vector<std::string>& programs) {
        fs::create_directories(dir_.path() / "bin");
        for (const auto& name : programs) {
            const fs::path file = dir_.path() / "bin" / name;
            // The temporary stream closes at the end of this statement, so the text is on file
            // before the mode is set. The mode 0700 matches none of the program modes expected
            // after staging (0755 and 0711), so those checks cannot pass on modes merely copied
            // from here.
            std::ofstream(file) << "#!/bin/sh\nexit 0\n";
            ::chmod(file.c_str(), 0700);
        }
    }
    std::string dir() const { return dir_.path().string(); }

  private:
    TempDir dir_{"ct-build"};
};

// One expected path of the staged tree, compared with what lstat reports for it.
struct Entry {
    std::string path;
    mode_t mode;  // permission bits and file type
};

// Stages a full build once, then compares the tree with a table of paths, modes and ownership
// before looking at file contents and the command link.
TEST(StageInstall, BuildsARootOwnedInstall) {
    if (auto reason = staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    // test_ct_helper is in the build only to show, further down, that a program outside the
    // install's set is not copied along.
    FakeBuild build({"ct-helper", "ct-cli", "ct-mcp", "ct-hook", "ct-agent", "ct-relay-client",
                     "ct-pin-prompt", "test_ct_helper"});
    StagedInstall install;
    const ProgramResult run = run_stage_install({install.path(), "--owner-uid", "65534", "--marker"}, build.dir());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;

    const std::string r = install.path().string();
    // Mode 0711 lets group and others execute a program without reading it, while ct-helper and
    // ct-cli stay readable at 0755. The last entry is a symbolic link, whose own mode Linux
    // reports as 0777.
    const Entry expected[] = {
        {r, S_IFDIR | 0755},
        {r + "/opt", S_IFDIR | 0755},
        {r + "/opt/corsanth", S_IFDIR | 0755},
        {r + "/opt/corsanth/bin", S_IFDIR | 0755},
        {r + "/opt/corsanth/share", S_IFDIR | 0755},
        {r + "/opt/corsanth/templates", S_IFDIR | 0755},
        {r + "/opt/corsanth/templates/catalog.json", S_IFREG | 0644},
        {r + "/opt/corsanth/bin/ct-helper", S_IFREG | 0755},
        {r + "/opt/corsanth/bin/ct-cli", S_IFREG | 0755},
        {r + "/opt/corsanth/bin/ct-mcp", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-hook", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-agent", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-relay-client", S_IFREG | 0711},
        {r + "/opt/corsanth/bin/ct-pin-prompt", S_IFREG | 0711},
        {r + "/opt/corsanth/allow-unsigned-agent", S_IFREG | 0644},
        {r + "/var/lib", S_IFDIR | 0755},
        {r + "/var/lib/corsanth", S_IFDIR | 0700},
        {r + "/var/lib/corsanth/owner.sid", S_IFREG | 0600},
        {r + "/run/corsanth", S_IFDIR | 0755},
        {r + "/usr/local/bin", S_IFDIR | 0755},
        {r + "/usr/local/bin/corsanth", S_IFLNK | 0777},
    };
    for (const Entry& e : expected) {
        struct stat st {};
        // lstat looks at the link itself. With stat the usr/local/bin/corsanth entry would be
        // followed to ct-cli and show a regular file with 0755.
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
        // The mask keeps the file type and all twelve mode bits, so an unexpected setuid, setgid
        // or sticky bit fails the comparison too.
        EXPECT_EQ(st.st_mode & (S_IFMT | 07777), e.mode) << e.path;
        // Ownership is root for each entry, including the 0700 state folder, although the owner
        // uid passed to the script is 65534.
        EXPECT_EQ(st.st_uid, 0u) << e.path;
        EXPECT_EQ(st.st_gid, 0u) << e.path;
    }
    EXPECT_FALSE(fs::exists(r + "/opt/corsanth/bin/test_ct_helper"));
    // The bundled catalogue as it is in the tree; no n8n catalogue.
    const auto whole = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(whole(r + "/opt/corsanth/templates/catalog.json"),
              whole(ct::test::source_dir() + "/src/ct-protocols/data/catalog.json"));
    EXPECT_FALSE(fs::exists(r + "/opt/corsanth/templates/n8n-catalog.json"));
    // Relative, so that it names the staged command line wherever the root is.
    EXPECT_EQ(fs::read_symlink(r + "/usr/local/bin/corsanth"), "../../../opt/corsanth/bin/ct-cli");
    // Follows the link for real: from usr/local/bin the three ".." steps climb to the staged root,
    // and opt/corsanth/bin/ct-cli is then found below it.
    EXPECT_TRUE(fs::equivalent(r + "/usr/local/bin/corsanth", r + "/opt/corsanth/bin/ct-cli"));

    std::ifstream sid(r + "/var/lib/corsanth/owner.sid");
    std::stringstream text;
    text << sid.rdbuf();
    // The uid given as --owner-uid becomes the last part of the identifier. The comparison is
    // exact, so a trailing newline in the file would fail it.
    EXPECT_EQ(text.str(), "S-1-22-1-65534");
}

// Gives each substitute program its own text, so that the content found under a staged name tells
// which build file it came from.
TEST(StageInstall, StagesTheFakeAgentAndTheTestClient) {
    if (auto reason = staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    FakeBuild build({"ct-helper", "ct-cli", "ct-agent", "ct-fake-agent", "ct-fake-mcp", "ct-test-client"});
    // Opening an existing file for writing truncates it but keeps its mode, so these files stay
    // executable at 0700.
    std::ofstream(build.dir() + "/bin/ct-fake-agent") << "fake agent";
    std::ofstream(build.dir() + "/bin/ct-fake-mcp") << "fake mcp";
    std::ofstream(build.dir() + "/bin/ct-test-client") << "test client";
    StagedInstall install;
    const fs::path r = install.path();
    const ProgramResult run =
        run_stage_install({r.string(), "--owner-uid", "65534", "--fake-agent", "--fake-mcp", "--test-cli",
                           "--test-relay-client"},
                          build.dir());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    auto content = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The build also holds an ordinary ct-agent, so this text shows that --fake-agent takes
    // precedence over it. The mode is the same as for the ordinary program.
    EXPECT_EQ(content(r / "opt/corsanth/bin/ct-agent"), "fake agent");
    EXPECT_EQ(mode_of(r / "opt/corsanth/bin/ct-agent").mode, 0711u);
    EXPECT_EQ(content(r / "opt/corsanth/bin/ct-cli"), "test client");
    EXPECT_EQ(mode_of(r / "opt/corsanth/bin/ct-cli").mode, 0755u);
    // One build file serves two names: ct-test-client is staged as ct-cli with 0755 and as
    // ct-relay-client with 0711. The build has no ct-relay-client of its own.
    EXPECT_EQ(content(r / "opt/corsanth/bin/ct-relay-client"), "test client");
    EXPECT_EQ(mode_of(r / "opt/corsanth/bin/ct-relay-client").mode, 0711u);
    EXPECT_EQ(content(r / "opt/corsanth/bin/ct-mcp"), "fake mcp");
    EXPECT_EQ(mode_of(r / "opt/corsanth/bin/ct-mcp").mode, 0711u);
    // Unlike the root-owned tree, these folders belong to the owner uid, and 0700 shuts out other
    // ordinary users.
    for (const char* name : {"fake-agent", "fake-mcp"}) {
        const FileMode folder = mode_of(r / name);
        EXPECT_EQ(folder.mode, 0700u) << name;
        EXPECT_EQ(folder.uid, 65534u) << name;
    }

    // A build without ct-fake-agent: asking for the fake agent must then fail with a message
    // naming the file, not fall back silently.
    FakeBuild without({"ct-helper"});
    StagedInstall other;
    const ProgramResult refused = run_stage_install({other.path().string(), "--owner-uid", "65534", "--fake-agent"},
                                                    without.dir());
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_NE(refused.err.find("ct-fake-agent not found; build first"), std::string::npos) << refused.err;
}

// Refusals come before anything is written: the build folder here is empty, so a refusal
// that did not happen would end at "build first" instead.
TEST(StageInstall, RefusesWhatItCannotDoSafely) {
    if (auto reason = staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    FakeBuild empty({});
    StagedInstall install;
    const std::string root = install.path().string();
    // A link to / reaches the real root under another spelling. Together with "//" below, it shows
    // that the refusal depends on where the path leads and not on its text being "/".
    const std::string to_root = root + "/to-root";
    ASSERT_EQ(::symlink("/", to_root.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 4294967295 is 2^32 - 1, the value of (uid_t)-1, which chown takes as "leave the owner
    // unchanged", so it cannot name an owner. Messages are matched as substrings, so the last case
    // needs only the start of the usage line.
    const Case cases[] = {
        {{"/", "--owner-uid", "0", "--marker"}, "refusing --marker on the real root /"},
        {{to_root, "--owner-uid", "0", "--marker"}, "refusing --marker on the real root /"},
        {{"//", "--owner-uid", "0", "--fake-agent"}, "refusing --fake-agent on the real root /"},
        {{to_root, "--owner-uid", "0", "--fake-mcp"}, "refusing --fake-mcp on the real root /"},
        {{to_root, "--owner-uid", "0", "--test-cli"}, "refusing --test-cli on the real root /"},
        {{to_root, "--owner-uid", "0", "--test-relay-client"}, "refusing --test-relay-client on the real root /"},
        {{root, "--owner-uid", "4294967295"}, "--owner-uid must be a decimal uid"},
        {{root, "--owner-uid", "-1"}, "--owner-uid must be a decimal uid"},
        {{root}, "usage: stage-install.sh ROOT --owner-uid UID"},
        {{root, "--owner-uid", "1", "--bogus"}, "usage: stage-install.sh ROOT"},
    };
    for (const Case& c : cases) {
        const ProgramResult run = run_stage_install(c.args, empty.dir());
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        // Checking WIFEXITED first keeps a script killed by a signal from passing as a refusal.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << shown;
        EXPECT_NE(run.err.find("stage-install: " + c.message), std::string::npos)
            << shown << ": " << run.err;
    }
    // Four of the cases name this ordinary root, and none of them may have begun the layout there.
    EXPECT_FALSE(fs::exists(root + "/opt"));
}

}  // namespace
}  // namespace ct::e2e
