// The built program: its argument grammar, the usage line, and the test build's refusal to
// run outside a staged root.
#include "ct-mcp/entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {

const std::string kUsageLine =
    "corsanth-mcp: usage: ct-mcp (the Corsanth helper service (corsanth-helper) must be installed and running)\n";
const std::string kPrefix = "\\\\.\\pipe\\corsanth-mcp-worker-";
const std::string kHex = "0123456789abcdef0123456789ABCDEF";

std::string program() { return build_bin_dir() + "/ct-mcp"; }

TEST(McpEntry, Grammar) {
    using ct::mcp::Role;
    const std::vector<std::pair<std::vector<std::string>, Role>> cases = {
        {{}, Role::launcher},
        {{"--cleanup-stale"}, Role::cleanup},
        {{"--worker", "--channel", kPrefix + kHex}, Role::worker},
        {{"--worker", "--channel", kPrefix + "0123456789ABCDEF0123456789ABCDEF"}, Role::worker},
        {{"--help"}, Role::usage},
        {{"--cleanup-stale", "x"}, Role::usage},
        {{"--channel", kPrefix + kHex, "--worker"}, Role::usage},
        {{"--worker", kPrefix + kHex, "--channel"}, Role::usage},
        {{"--worker", "--channel", kPrefix + kHex, "x"}, Role::usage},
        {{"--worker", "--channel", kPrefix + kHex.substr(1)}, Role::usage},
        {{"--worker", "--channel", kPrefix + kHex + "0"}, Role::usage},
        {{"--worker", "--channel", kPrefix + "g" + kHex.substr(1)}, Role::usage},
        {{"--worker", "--channel", "\\\\.\\pipe\\corsanth-mcp-wurker-" + kHex}, Role::usage},
        {{"--Worker", "--channel", kPrefix + kHex}, Role::usage},
    };
    for (const auto& [args, role] : cases)
        EXPECT_EQ(ct::mcp::mode_from_arguments(args).role, role) << (args.empty() ? "" : args.back());
}

TEST(McpEntry, UsageFailuresAndTheStagedRootCheck) {
    TempDir root("ct-mcp-root");
    Environment with_root = base_environment();
    with_root["CORSANTH_ROOT"] = root.path().string();
    const Environment without_root = base_environment();

    const std::vector<std::vector<std::string>> usage = {
        {"--help"},
        {"--cleanup-stale", "x"},
        {"--channel", kPrefix + kHex, "--worker"},
        {"--worker", "--channel", kPrefix + kHex.substr(1)},
        {"--worker", "--channel", kPrefix + kHex + "a"},
        {"--worker", "--channel", "\\\\.\\pipe\\corsanth-mcp-wurker-" + kHex},
        {"--worker", "--channel", kPrefix + kHex.substr(0, 31) + "x"},
    };
    for (const Environment* env : std::vector<const Environment*>{&with_root, &without_root})
        for (std::vector<std::string> argv : usage) {
            argv.insert(argv.begin(), program());
            const ProgramResult run = run_program(argv, *env);
            EXPECT_EQ(run.exit_code(), 1) << argv[1];
            EXPECT_EQ(run.err, kUsageLine) << argv[1];
            EXPECT_EQ(run.out, "") << argv[1];
        }

    const ProgramResult cleanup = run_program({program(), "--cleanup-stale"}, with_root);
    EXPECT_EQ(cleanup.exit_code(), 0);
    EXPECT_EQ(cleanup.out + cleanup.err, "");

    // With HOME set the run folder is swept: process 1 never started at stamp 0.
    namespace fs = std::filesystem;
    TempDir home("ct-mcp-home");
    const fs::path run = home.path() / ".corsanth" / "run";
    fs::create_directories(run);
    fs::permissions(home.path() / ".corsanth", fs::perms::owner_all);
    fs::permissions(run, fs::perms::owner_all);
    for (const char* name : {"1.0-x-0000000000000000.key", "1.0-x-0000000000000000.ps1"}) {
        std::ofstream(run / name) << "k";
        fs::permissions(run / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    Environment with_home = with_root;
    with_home["HOME"] = home.path().string();
    const ProgramResult swept = run_program({program(), "--cleanup-stale"}, with_home);
    EXPECT_EQ(swept.exit_code(), 0);
    EXPECT_FALSE(fs::exists(run / "1.0-x-0000000000000000.key"));
    EXPECT_TRUE(fs::exists(run / "1.0-x-0000000000000000.ps1"));

    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{program()}, std::vector<std::string>{program(), "--cleanup-stale"},
          std::vector<std::string>{program(), "--worker", "--channel", kPrefix + "0123456789ABCDEF0123456789ABCDEF"}}) {
        const ProgramResult refused = run_program(argv, without_root);
        EXPECT_EQ(refused.exit_code(), 1) << argv.back();
        EXPECT_EQ(refused.err, "corsanth-mcp: test build: refusing to run on a real install\n") << argv.back();
        EXPECT_EQ(refused.out, "");
    }
}

}  // namespace
}  // namespace ct::test
