// A staged install whose owner runs the real ct-agent, started from an audit session of the
// owner's own as at log-in, for whole-program tests of the agent and of the dialogs it shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::test {

class RealAgentTest : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
    }

    std::string agent() const { return install_.program("ct-agent").string(); }

    // The audit log, one "op reason" text per line.
    std::vector<std::string> audit_ops() const {
        std::vector<std::string> ops;
        for (const nlohmann::json& line : audit())
            ops.push_back(line.value("op", "") + " " + line.value("reason", ""));
        return ops;
    }

    // The owner's agent asked for from an audit session; the session's id, or nothing when
    // the launch did not end with status 0 and no output.
    std::optional<std::string> launch_real_agent() const {
        const ProgramResult launched =
            as_owner_in_session({"/bin/sh", "-c", "cat /proc/self/sessionid && exec \"$0\" --launch", agent()});
        EXPECT_EQ(launched.exit_code(), 0) << launched.err;
        EXPECT_EQ(launched.err, "");
        if (launched.exit_code() != 0 || launched.out.empty() || launched.out.find('\n') != std::string::npos)
            return std::nullopt;
        return launched.out;
    }

    // Waits until the launch request and the started agent's hello have each been admitted
    // unsigned (one audit line each); false when that did not happen within `limit`.
    bool both_admitted_unsigned(std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        return eventually([&] {
            const auto ops = audit_ops();
            return std::count_if(ops.begin(), ops.end(), [](const std::string& op) {
                       return op.starts_with("agent-accepted-unsigned ");
                   }) == 2;
        }, limit);
    }

    // The control command `test` with `request`, given the time an agent dialog may take:
    // what the client printed.
    std::string agent_test_command(const nlohmann::json& request) const {
        return test_command(request, {"--timeout", "40"});
    }
};

}  // namespace ct::test
