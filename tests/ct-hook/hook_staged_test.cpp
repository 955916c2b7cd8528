// The hook against a running helper on a signed staged install: the server check passes and the
// stop events end quietly while the helper has no remote runtime to answer them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/staged_helper.hpp"

namespace ct::test {
namespace {

using namespace std::chrono_literals;

class HookStaged : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
        if (!start({"--sign"})) {
            // A failed staging already failed the test; a skip would not keep the body from running.
            if (HasFailure())
                GTEST_FAIL() << "the staged helper did not start";
            GTEST_SKIP() << "cannot unset the login uid here";
        }
    }

    // The installed hook run as the owner, its parent a shell of the test's.
    ProgramResult run_hook(const std::string& event, const std::string& input) {
        const auto file = install_.path() / "hook-input";
        write_text(file, input, 0600);
        return run_program({"/bin/sh", "-c",
                            "/usr/bin/setpriv --reuid=" + std::to_string(kOwner) + " --regid=" + std::to_string(kOwner) +
                                " --clear-groups \"$0\" \"$1\" < \"$2\"; exit $?",
                            install_.program("ct-hook").string(), event, file.string()},
                           env_, 20s);
    }
};

TEST_F(HookStaged, StopEventsEndQuietlyOnTheRealHelper) {
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"claude-stop", "{}"},
        {"cursor-stop", R"({"conversation_id":"c1","hook_event_name":"stop","status":"completed","loop_count":0})"},
    };
    // A hook that waited for an answer nobody gives would run into run_hook's limit and fail.
    for (const auto& [event, input] : runs) {
        const ProgramResult result = run_hook(event, input);
        EXPECT_EQ(result.exit_code(), 0) << event << ": " << result.err;
        EXPECT_EQ(result.out + result.err, "") << event;
    }
    EXPECT_TRUE(helper_->running());
}

}  // namespace
}  // namespace ct::test
