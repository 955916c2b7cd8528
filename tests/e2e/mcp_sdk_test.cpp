// The official MCP client library (a test peer only, never part of the programs) drives the
// real ct-mcp launcher against the staged helper: the launch, the worker the helper starts,
// initialize, the tool list, tool calls and the launcher's own end, in English and Chinese.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/staged_helper.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSdkDir = fs::path(CT_SOURCE_DIR) / "tests/e2e/mcp-sdk";

// The absolute path of `node` on the test's PATH, or none.
std::optional<fs::path> find_node() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty())
            continue;
        const fs::path candidate = fs::path(dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0)
            return fs::absolute(candidate);
    }
    return std::nullopt;
}

// Why the probe cannot run here, or nothing.
std::optional<std::string> probe_unavailable_reason(const std::optional<fs::path>& node) {
    if (!node)
        return "node is not on PATH (scripts/install-deps.sh installs it)";
    const ProgramResult version = run_program({node->string(), "-p", "process.versions.node.split('.')[0]"});
    if (version.exit_code() != 0 || std::atoi(version.out.c_str()) < 18)
        return "Node.js 18 or newer is needed, found " + version.out;
    if (!fs::is_directory(kSdkDir / "node_modules"))
        return "tests/e2e/mcp-sdk/node_modules is missing: run scripts/install-deps.sh";
    return std::nullopt;
}

class McpSdkProbe : public StagedHelperTest {};

TEST_F(McpSdkProbe, EnglishAndChinese) {
    if (auto reason = staged_helper_unavailable_reason(true))
        GTEST_SKIP() << *reason;
    const std::optional<fs::path> node = find_node();
    if (auto reason = probe_unavailable_reason(node))
        GTEST_SKIP() << *reason;
    // The real ct-mcp, signed by the staging's throw-away CA.
    if (!start({"--sign"})) {
        if (HasFailure())
            GTEST_FAIL() << "the staged helper did not start";
        GTEST_SKIP() << "cannot unset the login uid here";
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(install_.run_dir() / "corsanth-mcp"); }, 15s));

    // The owner must read the probe and enter its folder (the worker changes into the
    // launcher's directory as the owner); the checkout may sit where it cannot.
    TempDir copy("ct-sdk", 0755);
    for (const char* file : {"probe.mjs", "package.json"})
        fs::copy_file(kSdkDir / file, copy.path() / file);
    fs::copy(kSdkDir / "node_modules", copy.path() / "node_modules", fs::copy_options::recursive);

    const passwd* owner = ::getpwuid(kOwner);
    const std::string home = owner != nullptr ? owner->pw_dir : "/";
    for (const std::string lang : {"en", "zh"}) {
        const ProgramResult run = run_program(
            {build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--", "/usr/bin/setpriv",
             "--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner), "--clear-groups", "/usr/bin/env",
             "--chdir=" + copy.path().string(), "HOME=" + home, "CORSANTH_ROOT=" + install_.path().string(),
             node->string(), (copy.path() / "probe.mjs").string(), install_.program("ct-mcp").string(), lang},
            env_, 120s);
        EXPECT_EQ(run.out, "mcp-sdk probe (" + lang + "): ok\n") << run.err;
        EXPECT_EQ(run.exit_code(), 0) << run.err;
    }
}

}  // namespace
}  // namespace ct::test
