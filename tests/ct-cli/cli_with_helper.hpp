// A staged install with a running helper whose owner's agent is the scripted fake agent,
// for whole-program tests of ct-cli: the helper started, the serving agent launched, and the
// vault set up on a terminal on request. Needs root; skips elsewhere.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runs.hpp"

namespace ct::cli::testing {

using namespace std::chrono_literals;
using namespace ct::test;

inline constexpr char kIntroduction[] = "Enter a separate recovery passphrase (12–1024 bytes";
inline constexpr char kConfirm[] = "Enter the recovery passphrase again to confirm: ";

class CliWithHelper : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(install_.stage({"--owner-uid", std::to_string(kOwner), "--marker", "--fake-agent"}));
        env_ = install_.environment();
        env_["CORSANTH_LANG"] = "en";
        helper_ = std::make_unique<ChildProcess>(install_.helper_command({"--console"}), env_);
        if (!eventually([&] { return std::filesystem::exists(install_.helper_socket()) || !helper_->running(); },
                        30s) ||
            !helper_->running()) {
            const auto status = helper_->wait_for(5s);
            if (status && exited_with(*status, kLoginUidUnavailable))
                GTEST_SKIP() << "cannot set the login uid here: " << helper_->standard_error();
            FAIL() << "the helper did not start: " << (status ? helper_->standard_error() : "(still running)");
        }
        // The owner asks the helper to start the serving agent, as ct-agent does at log-in.
        const ProgramResult launched = run_cli({install_.program("ct-agent").string(), "--launch"}, env_, kOwner);
        ASSERT_EQ(launched.exit_code(), 0) << launched.err;
        const auto hello = install_.path() / "fake-agent/hello-reply";
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hello); }, 20s)) << "the agent did not say hello";
    }

    void TearDown() override {
        if (helper_ && helper_->running()) {
            helper_->send(SIGTERM);
            helper_->wait_for(15s);
        }
    }

    std::vector<std::string> argv(const Words& words) const {
        std::vector<std::string> out{install_.program("ct-cli").string()};
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }
    ProgramResult cli(const Words& words, std::optional<std::string> input = {}, Environment extra = {},
                      std::optional<uid_t> uid = {}) {
        Environment env = env_;
        for (auto& [name, value] : extra)
            env[name] = value;
        return run_cli(argv(words), env, uid, std::move(input));
    }

    // setup-hello on a terminal, the passphrase typed twice.
    void initialise() {
        const TerminalRun setup = run_on_terminal(
            argv({"setup-hello"}), env_,
            {{kIntroduction, std::string(kPassphrase) + "\r"}, {kConfirm, std::string(kPassphrase) + "\r"}});
        ASSERT_EQ(setup.exit_code, 0) << setup.terminal;
        ASSERT_EQ(setup.out, "Device key vault initialized\n");
    }

    std::vector<nlohmann::json> audit_lines() const { return cli_audit_lines(install_.data_dir() / "audit.log"); }

    StagedInstall install_;
    Environment env_;
    std::unique_ptr<ChildProcess> helper_;
};

}  // namespace ct::cli::testing
