// The MCP worker's environment: the budget variables come from the helper's own environment
// and nothing from the launcher's. The built launcher asks the staged helper, which starts the
// worker stub as the owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/staged_helper.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerEnvironment : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }
};

TEST_F(WorkerEnvironment, BudgetsComeFromTheHelperOnly) {
    env_["CORSANTH_WAIT_IN_CALL_S"] = "7";
    env_["CORSANTH_RUNTIME_BUDGETS"] = R"({"x":9})";
    if (!start({"--marker", "--fake-mcp"})) {
        if (HasFailure())
            GTEST_FAIL() << "the staged helper did not start";
        GTEST_SKIP() << "cannot unset the login uid here";
    }

    // The launcher's own budget variable, in its environment only.
    Environment launcher_env = env_;
    launcher_env.erase("CORSANTH_WAIT_IN_CALL_S");
    launcher_env.erase("CORSANTH_RUNTIME_BUDGETS");
    launcher_env["CORSANTH_PROGRESS_INTERVAL_S"] = "3";
    // Standard input is empty: the launcher ends as soon as the worker has been started.
    const ProgramResult launched = run_program(
        {build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--", "/usr/bin/setpriv",
         "--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner), "--clear-groups", "--",
         build_bin_dir() + "/ct-mcp"},
        launcher_env);
    EXPECT_EQ(launched.exit_code(), 0) << launched.err;
    EXPECT_EQ(launched.out, "");
    EXPECT_EQ(launched.err, "");

    const fs::path log_file = install_.path() / "fake-mcp" / "launch.log";
    ASSERT_TRUE(eventually([&] { return fs::exists(install_.path() / "fake-mcp" / "ready"); }, 10s));
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("env CORSANTH_WAIT_IN_CALL_S=7\n"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(env CORSANTH_RUNTIME_BUDGETS={"x":9})" "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("CORSANTH_PROGRESS_INTERVAL_S"), std::string::npos) << log;
    // The launcher's context reached the worker.
    EXPECT_NE(read_file(install_.path() / "fake-mcp" / "ready").find(R"("lang":"en")"), std::string::npos);
}

}  // namespace
}  // namespace ct::test
