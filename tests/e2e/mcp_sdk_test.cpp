// The official MCP client library (a test peer only, never part of the programs) drives the
// real ct-mcp launcher against the staged helper: the launch, the worker the helper starts,
// initialize, the tool list, tool calls and the launcher's own end, in English and Chinese.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/mcp_sdk_client.hpp"
#include "support/staged_helper.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class McpSdkProbe : public StagedHelperTest {};

TEST_F(McpSdkProbe, EnglishAndChinese) {
    const std::optional<fs::path> node = find_node();
    if (auto reason = mcp_sdk_unavailable_reason(node))
        GTEST_SKIP() << *reason;
    // The real ct-mcp, signed by the staging's throw-away CA; a fresh vault and the scripted
    // agent for the one call that stores a credential.
    serve_signed_mcp();
    if (IsSkipped() || HasFatalFailure())
        return;
    write_text(install_.path() / "opt/corsanth/test-dialog-script", "secret probe-token-value\n", 0644);

    // The worker changes into the launcher's directory as the owner.
    TempDir copy("ct-sdk", 0755);
    copy_mcp_sdk(copy.path(), {"probe.mjs"});

    for (const std::string lang : {"en", "zh"}) {
        const ProgramResult run = run_mcp_client_as(kOwner, *node, copy.path(), "probe.mjs", install_.path(),
                                                    install_.program("ct-mcp"), {lang}, env_, 120s);
        EXPECT_EQ(run.out, "mcp-sdk probe (" + lang + "): ok\n") << run.err;
        EXPECT_EQ(run.exit_code(), 0) << run.err;
    }
}

}  // namespace
}  // namespace ct::test
