/*
 * Checks how a process becomes an agent identity and how an approval stays bound to that identity.
 * The identity tests start real child processes and compare what resolve_agent_identity returns
 * with values obtained another way, such as the output of sha256sum. The binding tests need no
 * process: approval_of builds a stored request, FakeSessions says which sessions are live, and
 * check_approval_agent_binding compares the two for a claiming session. When the approval's own
 * session has ended, the claimant is entered as its successor in the runtime's remote state, which
 * the tests read back under its lock.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-helper/agent_identity.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/sid.hpp"
#include "support/in_memory_remote.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "support/json_text.hpp"

namespace {

using ct::base::json::Json;
using ct::remote::AgentIdentity;
namespace remote = ct::remote;

using ct::test::error_code;

TEST(AgentIdentity, ResolvesTheRunningFileAndStartOfAnOwnerProcess) {
    ct::test::TempDir dir("ct-agent-id");
    const auto owner_sid = ct::test::write_own_owner_sid(dir.path());
    ct::test::ChildProcess child({"/bin/sleep", "30"}, ct::test::base_environment());
    // Until the exec has happened, /proc/<pid>/exe still names the test binary, so the digest
    // could be taken of the wrong file.
    ct::test::wait_for_exec(child);
    const auto pid = static_cast<std::uint32_t>(child.pid());

    const auto identity = ct::helper::resolve_agent_identity(pid, owner_sid);
    ASSERT_TRUE(identity) << error_code(identity.error());
    // The tool prints 64 hex digits followed by the file name, hence the cut to 64 characters
    // below.
    const auto sum = ct::test::run_program({"/usr/bin/sha256sum", "/proc/" + std::to_string(pid) + "/exe"});
    ASSERT_EQ(sum.exit_code(), 0);
    EXPECT_EQ(identity->exe_sha256, sum.out.substr(0, 64));
    EXPECT_EQ(identity->pid, pid);
    // The user the process acts for, as the approver's dialog names it.
    const auto process = ct::platform::query_process_identity(pid);
    ASSERT_TRUE(process);
    EXPECT_EQ(identity->uid, ct::platform::uid_acting_for_sid(process->sid));
    const auto start = ct::helper::query_process_start_time(pid);
    ASSERT_TRUE(start);
    EXPECT_EQ(identity->start_time, *start);

    // A signal is delivered asynchronously. Without waiting for the exit, the second resolve could
    // still find the process running.
    child.send(SIGKILL);
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)));
    const auto gone = ct::helper::resolve_agent_identity(pid, owner_sid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(error_code(gone.error()), "agent_unavailable");
}

TEST(AgentIdentity, AnotherUsersProcessOrAnUnreadableOwnerIsRefused) {
    ct::test::TempDir dir("ct-agent-id");
    const auto owner_sid = ct::test::write_own_owner_sid(dir.path());
    ct::test::ChildProcess own({"/bin/sleep", "30"}, ct::test::base_environment());
    // The process is alive and belongs to the caller, so the owner file that does not exist is the
    // sole reason for this failure. It gives the same code as a process that has ended.
    const auto missing = ct::helper::resolve_agent_identity(static_cast<std::uint32_t>(own.pid()), dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_code(missing.error()), "agent_unavailable");

    // Placed after the first half, so the missing-owner case runs for every user and the skip
    // affects just the part that needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a process of another uid needs root";
    ct::test::ChildProcess other({"/bin/sleep", "30"}, ct::test::base_environment(),
                                 [] { return ct::test::drop_to(65534, 65534); });
    ct::test::wait_for_exec(other);
    const auto refused = ct::helper::resolve_agent_identity(static_cast<std::uint32_t>(other.pid()), owner_sid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "agent_identity_mismatch");
}

// Live sessions by id, as the engine would have registered them.
class FakeSessions final : public remote::LiveSessionRegistry {
  public:
    // Filled directly by the tests, because register_live_session below accepts a session without
    // storing it.
    std::map<std::string, AgentIdentity> live;
    ct::base::Status register_live_session(std::string_view, std::uint32_t, std::uint32_t, std::uint64_t,
                                          std::shared_ptr<remote::SessionHandle>) override {
        return {};
    }
    ct::base::Result<remote::FoundSession> find_live_session(std::string_view session_id) override {
        const auto it = live.find(std::string(session_id));
        if (it == live.end())
            return ct::base::Error::with_code("session_expired", "session_expired");
        // The session handle is null: the binding check is expected to pass on the identity alone.
        return remote::FoundSession{it->second, nullptr};
    }
};

// The digest is padded to 64 characters, 2 + 62. The start time is 77, which a matching approval
// has to repeat in its agent facts.
const AgentIdentity kAgent{"ab" + std::string(62, '0'), 77, 0, 4242};

// The start time comes in as Json so that a test can store a value of the wrong type. An empty
// session leaves session_id out of the context altogether instead of storing an empty string.
remote::OperationRequest approval_of(const AgentIdentity& agent, Json start_time, std::string session) {
    remote::OperationRequest request;
    request.agent = agent;
    Json facts = Json::object();
    facts["start_time"] = std::move(start_time);
    request.agent_facts = facts;
    Json context = Json::object();
    if (!session.empty())
        context["session_id"] = ct::base::json::String(session.data(), session.size());
    request.context = context;
    return request;
}

TEST(AgentBinding, OnlyTheSameAgentProcessMayClaim) {
    auto test = ct::test::make_test_runtime(1000);
    FakeSessions sessions;
    sessions.live["claimant"] = kAgent;
    const auto check = [&](const remote::OperationRequest& approval) {
        const auto done =
            ct::test::run_task(ct::remote::check_approval_agent_binding(*test.runtime, sessions, approval, "claimant"));
        return done ? std::string("ok") : error_code(done.error());
    };
    AgentIdentity other_pid = kAgent;
    other_pid.pid = 4243;
    AgentIdentity other_exe = kAgent;
    other_exe.exe_sha256[0] = 'c';
    EXPECT_EQ(check(approval_of(kAgent, Json(77), "claimant")), "ok");
    EXPECT_EQ(check(approval_of(other_pid, Json(77), "claimant")), "agent_identity_mismatch");
    EXPECT_EQ(check(approval_of(other_exe, Json(77), "claimant")), "agent_identity_mismatch");
    EXPECT_EQ(check(approval_of(kAgent, Json(78), "claimant")), "agent_identity_mismatch");
    // The JSON library's own comparison treats 77.0 and 77 as equal, so this refusal depends on
    // the stored number being an integer, not just on its value.
    EXPECT_EQ(check(approval_of(kAgent, Json(77.0), "claimant")), "agent_identity_mismatch");
    EXPECT_EQ(check(approval_of(kAgent, Json("77"), "claimant")), "agent_identity_mismatch");
    EXPECT_EQ(check(approval_of(kAgent, Json(nullptr), "claimant")), "agent_identity_mismatch");
    // The agent matches in full here; the missing session_id alone causes the refusal.
    EXPECT_EQ(check(approval_of(kAgent, Json(77), "")), "session_unavailable");
    // Now the claiming session is the unknown one, and the registry's own error code comes through
    // unchanged.
    EXPECT_EQ(error_code(ct::test::run_task(ct::remote::check_approval_agent_binding(
                                             *test.runtime, sessions, approval_of(kAgent, Json(77), "claimant"), "gone"))
                             .error()),
              "session_expired");

    // A second open session of the same agent claims without becoming a successor.
    sessions.live["first"] = kAgent;
    EXPECT_EQ(check(approval_of(kAgent, Json(77), "first")), "ok");
    auto state = test.runtime->lock_remote_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->maps().successors.empty());
}

TEST(AgentBinding, EndedSessionsGetAtMost128Successors) {
    auto test = ct::test::make_test_runtime(1000);
    FakeSessions sessions;
    sessions.live["claimant"] = kAgent;
    // None of the "ended-" ids is in the live map, so each claim adds one successor entry; numbers
    // 0 to 127 fill the 128 places.
    for (int i = 0; i < 128; ++i) {
        const auto done = ct::test::run_task(ct::remote::check_approval_agent_binding(
            *test.runtime, sessions, approval_of(kAgent, Json(77), "ended-" + std::to_string(i)), "claimant"));
        ASSERT_TRUE(done) << i << ": " << error_code(done.error());
    }
    // The 129th ended session is refused although its agent matches, and the size check below
    // shows that the refusal added nothing.
    const auto refused = ct::test::run_task(ct::remote::check_approval_agent_binding(
        *test.runtime, sessions, approval_of(kAgent, Json(77), "ended-128"), "claimant"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "session_unavailable");
    auto state = test.runtime->lock_remote_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->maps().successors.size(), 128u);
    // The map leads from the ended session to the one that took over its approval.
    EXPECT_EQ(state->maps().successors.at("ended-5"), "claimant");
}

}  // namespace
