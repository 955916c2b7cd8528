// The run command as installed: a copy elsewhere and an elevated run refuse before reaching
// the helper, the elevated one naming the command to use; the owner's run passes the handshake
// of the staged helper (unlocked through the scripted agent) and ends on the helper's refusal
// of the proxy authority, which only remote start-up installs, with the helper's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {

namespace fs = std::filesystem;
using namespace ct::test;

class RunProgram : public StagedHelperTest {
  protected:
    void SetUp() override {
        serve_with_fake_agent([&] {
            script("test-vault\n");
            return init_vault();
        });
    }

    // The audit records of sessions the run command opened.
    std::size_t run_sessions() const {
        std::size_t n = 0;
        for (const auto& record : audit())
            if (record.contains("client") && record["client"].is_object() &&
                record["client"].value("client", "") == "corsanth-run")
                ++n;
        return n;
    }
};

TEST_F(RunProgram, ChecksHandshakeAndTheHelpersRefusal) {
    const std::vector<std::string> words = {"run", "--inject", "demo/api", "--", "true"};
    auto with = [&](const fs::path& program) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    };

    TempDir elsewhere("ct-run-copy", 0755);
    const fs::path copy = elsewhere.path() / "ct-cli";
    fs::copy_file(install_.program("ct-cli"), copy);
    ::chmod(copy.c_str(), 0755);
    const ProgramResult copied = as_owner(with(copy));
    EXPECT_EQ(copied.exit_code(), 1);
    EXPECT_EQ(copied.err, "corsanth: Run this command through the installed corsanth CLI\n");

    const ProgramResult elevated = run_program(with(install_.program("ct-cli")), env_);
    EXPECT_EQ(elevated.exit_code(), 1);
    // The fixed text first, then the command that works, for this staged install.
    const std::string root = install_.path().string();
    EXPECT_EQ(elevated.err, "corsanth: Run corsanth run from an unelevated terminal\n"
                            "Start it as your own user, without sudo: CORSANTH_ROOT=" +
                                root + " " + root + "/opt/corsanth/bin/ct-cli run --inject <type/name> -- <command> [args]\n");
    EXPECT_EQ(run_sessions(), 0u);

    TempDir temporary("ct-run-tmp", 0777);
    env_["TMPDIR"] = temporary.path().string();
    const ProgramResult owner = as_owner(with(install_.program("ct-cli")));
    EXPECT_EQ(owner.exit_code(), 1) << owner.err;
    // The fixed text first, then the helper's own reason.
    EXPECT_EQ(owner.err, "corsanth: Helper rejected the proxy request\nremote_unavailable\n")
        << helper_->standard_error();
    EXPECT_GT(run_sessions(), 0u);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace ct::e2e
