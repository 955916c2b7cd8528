// The installation check before every helper connection, on staged install trees, and the
// protection probe against the staged helper. Staged roots need root; elsewhere these skip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/unlock.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the paths module at `root` for the test's lifetime.
class RootInUse {
  public:
    // The variable is set before the reload, because the reload is what takes up the new root. The
    // destructor keeps the same order, so later tests do not inherit this tree.
    explicit RootInUse(const fs::path& root) {
        ::setenv("CORSANTH_ROOT", root.c_str(), 1);
        ct::base::paths::reload_root_for_tests();
    }
    ~RootInUse() {
        ::unsetenv("CORSANTH_ROOT");
        ct::base::paths::reload_root_for_tests();
    }
};

std::string check_text() {
    const auto checked = check_install_acls();
    return checked ? "ok" : checked.error().message;
}

// Parameters and locals of a coroutine live in its frame, so taking the session by value and
// naming the purpose here keeps both alive until the unlock ends.
asio::awaitable<ct::base::Status> unlock_with_default_check(std::shared_ptr<Session> session) {
    const std::string purpose = "install check";
    co_return co_await ensure_unlocked(session, purpose, std::nullopt, nullptr);
}

// The probe runs against the staged helper that the fixture starts; the other test stages
// its own tree.
class InstallCheck : public ct::test::StagedHelperTest {};

TEST_F(InstallCheck, StagedTreesPassAndWritablePartsFailBeforeAnyConnection) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedInstall install;
    ASSERT_TRUE(install.stage({"--owner-uid", "65534", "--fake-agent"}));
    const RootInUse in_use(install.path());
    EXPECT_EQ(check_text(), "ok");

    const fs::path agent = install.program("ct-agent");
    const fs::path folder = install.path() / "opt/corsanth";
    struct Case {
        fs::path path;
        mode_t mode;
        std::string text;
    };
    // Two ways of being writable by others: 0731 gives the agent's group write and execute (the
    // 3), and 01777 opens the folder to everybody, where the sticky bit is no excuse. The text
    // must name the offending path itself.
    const Case cases[] = {
        {agent, 0731, "Insecure installation: " + agent.string() + " is writable by an unprivileged principal"},
        {folder, 01777, "Insecure installation: " + folder.string() + " is writable by an unprivileged principal"},
    };
    for (const Case& c : cases) {
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        EXPECT_EQ(check_text(), c.text);
        // Masking with 07777 drops the file type bits of st_mode and keeps the permission, set-id
        // and sticky bits. Without this step the next case would start from two loosened paths,
        // and the check after the loop could not return ok.
        ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
    EXPECT_EQ(check_text(), "ok");
    fs::remove(agent);
    EXPECT_EQ(check_text(), "Insecure installation: file does not exist");

    // An unlock stops at the check: no connection is attempted.
    HelperEndpoint endpoint;
    // The body of an awaitable coroutine runs when it is awaited, so the failure is recorded at a
    // real connection attempt and not when the connector is merely stored in the endpoint.
    endpoint.connect = []() -> asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> {
        ADD_FAILURE() << "connected despite the failed check";
        co_return ct::base::Error::other("connected");
    };
    auto session = create_session(0ms, RuntimeBudgets{}, SessionOptions{{}, endpoint, {}});
    ASSERT_TRUE(session.ok());
    asio::io_context io;
    auto future = asio::co_spawn(io, unlock_with_default_check(*session), asio::use_future);
    io.run();
    // run() returns once the coroutine has finished, so get() does not block here. It would also
    // rethrow an exception that escaped the coroutine.
    const auto status = future.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "Insecure installation: file does not exist");
}

// The report's compact JSON, or "error: " and the failure.
asio::awaitable<std::string> probe_text() {
    const HelperEndpoint endpoint;
    const auto report = co_await probe_protection(endpoint, 5s);
    co_return report ? ct::base::json::to_std(ct::base::json::write_compact(**report))
                     : "error: " + report.error().message;
}

TEST_F(InstallCheck, TheOwnerReadsTheHelpersProtectionStatus) {
    if (auto reason = ct::test::staged_helper_unavailable_reason(false))
        GTEST_SKIP() << *reason;
    // Signed: the client library's server check trusts only a signed helper.
    if (!start({"--sign", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const RootInUse in_use(install_.path());
    // Giving up root cannot be undone within a process, so the probe runs in a child and the
    // fixture keeps its rights for cleaning up. Exit code 2 tells a failed change of user from a
    // probe that ran, and the answer comes back through the pipe.
    const auto probed = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(owner_, owner_gid_))
            return 2;
        asio::io_context io;
        auto future = asio::co_spawn(io, probe_text(), asio::use_future);
        io.run();
        ct::test::write_all(out, future.get());
        return 0;
    });
    ASSERT_EQ(probed.exit_code, 0);
    // rfind with position 0 can match at index 0 alone, so this is a prefix test: 0 means the
    // probe reported a failure, npos means it did not.
    ASSERT_NE(probed.output.rfind("error: ", 0), 0u) << probed.output;
    const auto report = nlohmann::json::parse(probed.output);
    EXPECT_TRUE(report.is_object()) << probed.output;
}

}  // namespace
}  // namespace ct::mcp
