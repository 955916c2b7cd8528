// The Linux process inspector behind the live-session table, over real child processes: a
// registered agent stays alive while it runs and is purged with its vault locked once it exits.
#include "ct-helper/process_inspector.hpp"

#include "ct-helper/live_session.hpp"
#include "ct-remote/runtime/helper_production.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/in_memory_remote.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace {

// Follows registered sessions over real sleep processes to their end, counting calls of the
// lock_vault callback. In one test the process is killed and the next lookup purges the session;
// in the other the live session object is dropped while its process still runs. Both end with one
// lock and the code session_expired.
TEST(HelperProduction, AnAgentThatExitsIsNoLongerAliveAndIsPurgedWithItsVaultLocked) {
    ct::test::TempDir dir("ct-inspector");
    const auto owner_sid = ct::test::write_own_owner_sid(dir.path());
    auto inspector = std::make_shared<ct::helper::HelperProcessInspector>(owner_sid);
    ct::remote::HelperSessions sessions(inspector);

    auto child = std::make_unique<ct::test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"},
                                                          ct::test::base_environment());
    // Until exec the child still runs the test's own program, and identify would describe that one
    // instead of sleep.
    ct::test::wait_for_exec(*child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    const auto identity = inspector->identify(pid);
    ASSERT_TRUE(identity.ok());
    const auto first = inspector->fingerprint(pid);
    const auto second = inspector->fingerprint(pid);
    ASSERT_TRUE(first.ok() && second.ok());
    // Two readings of one running process must agree, or a live agent would look like a different
    // one. The start time matters because the kernel reuses pids.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->start_time, identity->start_time);

    int locks = 0;
    auto handle = std::make_shared<ct::remote::SessionHandle>();
    handle->lock_vault = [&] { ++locks; };
    ASSERT_TRUE(sessions.register_live_session("s-1", identity->uid, pid, 3600, std::move(handle)).ok());
    EXPECT_TRUE(sessions.session_alive(identity->uid, pid, identity->exe_sha256));

    child->send(SIGKILL);
    // A killed child stays a zombie holding its pid until it is waited for, so the checks below
    // come after this.
    ASSERT_TRUE(child->wait_for(std::chrono::seconds(30)).has_value());
    child.reset();
    EXPECT_FALSE(inspector->fingerprint(pid).ok());
    EXPECT_FALSE(sessions.session_alive(identity->uid, pid, identity->exe_sha256));
    // Asking session_alive only answers; the lock count moves from 0 to 1 in find_live_session
    // below.
    EXPECT_EQ(locks, 0);
    const auto found = sessions.find_live_session("s-1");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, "session_expired");
    EXPECT_EQ(locks, 1);
}

}  // namespace

namespace {

TEST(HelperProduction, ASessionRecordThatGoesEndsItsRegistrationWithItsVaultLocked) {
    ct::test::TempDir dir("ct-inspector-end");
    const auto owner_sid = ct::test::write_own_owner_sid(dir.path());
    auto production = std::make_shared<ct::remote::HelperProduction>(
        std::make_shared<ct::helper::HelperProcessInspector>(owner_sid));
    ct::test::ChildProcess child({"/bin/sleep", "30"}, ct::test::base_environment());
    ct::test::wait_for_exec(child);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    int locks = 0;
    auto handle = std::make_shared<ct::remote::SessionHandle>();
    handle->lock_vault = [&] { ++locks; };
    // The handle is passed on without a move because new_live_session needs the same one.
    ASSERT_TRUE(production->register_live_session("s-end", 0, pid, 3600, handle).ok());
    ct::remote::RemoteCallerInfo caller;
    caller.agent_pid = pid;
    auto live = ct::helper::new_live_session(nullptr, production, "s-end", caller, {}, handle);
    EXPECT_TRUE(production->find_live_session("s-end").ok());
    // The child is still running, so the end of the registration can't come from a process exit.
    live.reset();
    // Checked before the lookup, which shows that dropping the record locked the vault and not a
    // purge during find_live_session.
    EXPECT_EQ(locks, 1);
    const auto found = production->find_live_session("s-end");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, "session_expired");
}

}  // namespace
