// The real ct-mcp launcher against the staged helper, with clients whose input ends: the
// launcher half-closes the worker's input and relays the answers still coming until the worker
// ends (locking its session) instead of waiting for an end its socket does not report twice.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes running `program`.
std::vector<pid_t> running(const fs::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class McpWorkerEnd : public StagedHelperTest {
  protected:
    // `client`, a shell script, run as the owner in `work` with the login uid set, the install's
    // ct-mcp as its $0 and `args` as $1, $2, …
    std::vector<std::string> owner_shell(const fs::path& work, const std::string& client,
                                         const std::vector<std::string>& args) {
        const passwd* account = ::getpwuid(kOwner);
        std::vector<std::string> argv = {
            build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--", "/usr/bin/setpriv",
            "--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner), "--clear-groups", "/usr/bin/env",
            "--chdir=" + work.string(), "HOME=" + std::string(account != nullptr ? account->pw_dir : "/"),
            "CORSANTH_ROOT=" + install_.path().string(), "/bin/sh", "-c", client, install_.program("ct-mcp").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(McpWorkerEnd, ALastRequestWithoutLineFeedIsAnsweredAndTheWorkerEnds) {
    serve_signed_mcp();
    if (IsSkipped() || HasFatalFailure())
        return;

    TempDir work("ct-worker-end", 0755);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})";
    const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    // The client waits for the answer to initialize (the worker runs), then sends the ping
    // without its line feed and pauses before its input ends, so that the worker has read
    // that line before the end reaches it.
    const std::string client = R"(dir=$(mktemp -d) && mkfifo "$dir/in" "$dir/out" || exit 9
"$0" <"$dir/in" >"$dir/out" &
exec 3>"$dir/in" 4<"$dir/out"
printf '%s\n' "$1" >&3
read -r answer <&4
printf '%s\n' "$answer"
printf '%s' "$2" >&3
sleep 0.05
exec 3>&-
cat <&4
wait
rm -r "$dir")";
    const ProgramResult run = run_program(owner_shell(work.path(), client, {initialize, ping}), env_, 60s);
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{)")) << run.out << run.err;
    const fs::path ct_mcp = install_.program("ct-mcp");
    EXPECT_TRUE(eventually([&] { return running(ct_mcp).empty(); }, 20s)) << running(ct_mcp).size();
}

// A client that writes its whole conversation and closes its input at once, as
// `printf … | ct-mcp` does: the answers still on their way when the input ends reach it, with
// the last request ending in a line feed or not.
TEST_F(McpWorkerEnd, AnswersInFlightWhenTheInputEndsReachTheClient) {
    serve_signed_mcp();
    if (IsSkipped() || HasFatalFailure())
        return;

    TempDir work("ct-input-end", 0755);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})";
    const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    for (const std::string format : {"%s\n%s\n%s\n", "%s\n%s\n%s"}) {
        const std::string client = "printf '" + format + "' \"$1\" \"$2\" \"$3\" | \"$0\"";
        const ProgramResult run =
            run_program(owner_shell(work.path(), client, {initialize, initialized, ping}), env_, 60s);
        EXPECT_EQ(run.exit_code(), 0) << format << run.err;
        EXPECT_TRUE(run.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{)")) << format << run.out << run.err;
        EXPECT_NE(run.out.find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos)
            << format << run.out << run.err;
    }
}

}  // namespace
}  // namespace ct::test
