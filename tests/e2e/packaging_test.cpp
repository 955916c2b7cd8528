// The shipped systemd units (what the helper and the relay client rely on, and systemd's own
// check of them) and the autostart entry that asks for the owner's agent at graphical log-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;

const std::string kInstalledHelper = "/opt/corsanth/bin/ct-helper";

std::string packaging_text(const std::string& name) {
    std::ifstream in(source_dir() + "/packaging/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string unit_text() { return packaging_text("corsanth-helper.service"); }

TEST(HelperUnit, CarriesTheServiceSettings) {
    const std::string text = unit_text();
    ASSERT_FALSE(text.empty());
    const std::vector<std::string> settings = output_lines(text);
    for (const char* required :
         {"Type=notify", "ExecStart=/opt/corsanth/bin/ct-helper --service",
          "RuntimeDirectory=corsanth", "RuntimeDirectoryMode=0755", "StateDirectory=corsanth",
          "StateDirectoryMode=0700", "KillSignal=SIGTERM", "TimeoutStopSec=15",
          "Restart=on-failure", "LimitCORE=0"}) {
        EXPECT_NE(std::find(settings.begin(), settings.end(), required), settings.end())
            << required;
    }
}

// systemd-analyze verify also requires ExecStart's program to exist; a copy of the unit
// points it at the built helper instead, and everything else is checked as shipped.
TEST(HelperUnit, PassesSystemdAnalyzeVerify) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";

    std::string text = unit_text();
    const auto at = text.find(kInstalledHelper);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, kInstalledHelper.size(), build_bin_dir() + "/ct-helper");

    const TempDir dir("ct-unit");
    const std::string copy = (dir.path() / "corsanth-helper.service").string();
    std::ofstream(copy) << text;

    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    env["SYSTEMD_LOG_COLOR"] = std::string("0");
    const ProgramResult run = run_program({analyze, "verify", "--man=no", copy}, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(run.err + run.out, "") << "systemd-analyze complained";
}

// The relay client's unit needs the helper's: both are checked from one folder, each pointed
// at its built program.
TEST(RelayService, ThePackagedUnitPassesSystemdAnalyzeVerify) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";

    const TempDir dir("ct-unit");
    const auto copy_pointed_at_build = [&dir](const std::string& unit, const std::string& program) {
        std::string text = packaging_text(unit);
        const std::string installed = "/opt/corsanth/bin/" + program;
        const auto at = text.find(installed);
        EXPECT_NE(at, std::string::npos) << unit;
        if (at != std::string::npos)
            text.replace(at, installed.size(), build_bin_dir() + "/" + program);
        const std::string copy = (dir.path() / unit).string();
        std::ofstream(copy) << text;
        return copy;
    };
    copy_pointed_at_build("corsanth-helper.service", "ct-helper");
    const std::string relay = copy_pointed_at_build("corsanth-relay.service", "ct-relay-client");

    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    env["SYSTEMD_LOG_COLOR"] = std::string("0");
    const ProgramResult run = run_program({analyze, "verify", "--man=no", relay}, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(run.err + run.out, "") << "systemd-analyze complained";
}

TEST(AgentAutostart, AsksForTheAgentAtLogIn) {
    const std::vector<std::string> lines = output_lines(packaging_text("corsanth-agent.desktop"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    for (const char* required : {"Type=Application", "Exec=/opt/corsanth/bin/ct-agent --launch"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), required), 1) << required;
    // One Type and one Exec line, and nothing else starts.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Exec="); }), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Type="); }), 1);
}

}  // namespace
}  // namespace ct::e2e
