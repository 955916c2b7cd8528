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

const std::string kSystemdAnalyze = "/usr/bin/systemd-analyze";

struct PackagedUnit {
    std::string name;
    std::string program;  // what its ExecStart= starts
};

// systemd-analyze verify also requires ExecStart's program to exist; copies of the units point
// it at the built programs instead, and everything else is checked as shipped. The copies sit
// in one folder, where a unit's dependencies are found; the last one is verified.
void expect_verified(const std::vector<PackagedUnit>& units) {
    const TempDir dir("ct-unit");
    std::string checked;
    for (const auto& unit : units) {
        std::string text = packaging_text(unit.name);
        const std::string installed = "/opt/corsanth/bin/" + unit.program;
        const auto at = text.find(installed);
        ASSERT_NE(at, std::string::npos) << unit.name;
        text.replace(at, installed.size(), build_bin_dir() + "/" + unit.program);
        checked = (dir.path() / unit.name).string();
        std::ofstream(checked) << text;
    }
    Environment env = base_environment();
    env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    env["SYSTEMD_LOG_COLOR"] = std::string("0");
    const ProgramResult run = run_program({kSystemdAnalyze, "verify", "--man=no", checked}, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(run.err + run.out, "") << "systemd-analyze complained";
}

TEST(HelperUnit, PassesSystemdAnalyzeVerify) {
    if (::access(kSystemdAnalyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    expect_verified({{"corsanth-helper.service", "ct-helper"}});
}

// The relay client's unit requires the helper's.
TEST(RelayService, ThePackagedUnitPassesSystemdAnalyzeVerify) {
    if (::access(kSystemdAnalyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    expect_verified({{"corsanth-helper.service", "ct-helper"}, {"corsanth-relay.service", "ct-relay-client"}});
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
