// The helper's live-session table: registration limits and lifetimes, the purge of ended
// sessions with their vault step, aliases and clearing, over a scripted process inspector.
#include "ct-remote/live_sessions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ct::remote {
namespace {

template <class T>
std::string session_result(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// Processes by pid as the test sets them; a pid not in the map has exited.
class ScriptedInspector final : public ProcessInspector {
  public:
    struct Process {
        AgentIdentity identity;
        ProcessFingerprint fingerprint;
    };
    ct::base::Result<AgentIdentity> identify(std::uint32_t pid) override {
        ++identifications;
        const auto found = processes.find(pid);
        if (found == processes.end())
            return ct::base::Error::with_code("agent_unavailable", "agent_unavailable");
        return found->second.identity;
    }
    ct::base::Result<ProcessFingerprint> fingerprint(std::uint32_t pid) override {
        const auto found = processes.find(pid);
        if (found == processes.end())
            return ct::base::Error::with_code("agent_unavailable", "agent_unavailable");
        return found->second.fingerprint;
    }
    void run(std::uint32_t pid, std::uint32_t uid = 1000) {
        processes[pid] = Process{AgentIdentity{"hash-" + std::to_string(pid), 500 + pid, uid, pid},
                                 ProcessFingerprint{1, pid, 4096, 10, 0, 500 + pid}};
    }
    std::map<std::uint32_t, Process> processes;
    int identifications = 0;
};

struct Sessions {
    Sessions() {
        table = std::make_unique<HelperSessions>(inspector, [this] { return now_ms; });
    }

    // Registers `id` for `pid`, counting its vault locks in `locks[id]`.
    std::string add(const std::string& id, std::uint32_t pid, std::uint64_t ttl_s = 3600, std::uint32_t uid = 1000) {
        AgentSession session;
        session.lock_vault = [this, id] { ++locks[id]; };
        return session_result(table->lookup_agent_session(id, uid, pid, ttl_s, std::move(session)));
    }

    std::shared_ptr<ScriptedInspector> inspector = std::make_shared<ScriptedInspector>();
    std::int64_t now_ms = 1'000'000;
    std::map<std::string, int> locks;
    std::unique_ptr<HelperSessions> table;
};

TEST(HelperProduction, ARegistrationIsNeverReplacedAndTheTableHoldsAtMost128) {
    Sessions s;
    for (std::uint32_t pid = 1; pid <= 128; ++pid) {
        s.inspector->run(pid);
        ASSERT_EQ(s.add("s-" + std::to_string(pid), pid), "ok");
    }
    EXPECT_EQ(s.add("s-1", 1), "session_unavailable");
    s.inspector->run(129);
    EXPECT_EQ(s.add("s-129", 129), "session_unavailable");
    EXPECT_TRUE(s.locks.empty());
}

TEST(HelperProduction, RegistrationChecksTheAgentAndCapsTheLifeAtADay) {
    Sessions s;
    s.inspector->run(7, 1000);
    EXPECT_EQ(s.add("s", 7, 3600, 1001), "agent_identity_mismatch");
    EXPECT_EQ(s.add("", 7), "agent_identity_mismatch");
    EXPECT_EQ(s.add("s", 7, 0), "agent_identity_mismatch");
    EXPECT_EQ(s.add("s", 8), "agent_unavailable");

    ASSERT_EQ(s.add("s", 7, 100'000), "ok");
    s.now_ms += 86'400'000 - 1;
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "ok");
    EXPECT_TRUE(s.table->session_alive(1000, 7, "hash-7"));
    s.now_ms += 1;
    EXPECT_FALSE(s.table->session_alive(1000, 7, "hash-7"));
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "session_expired");
    EXPECT_EQ(s.locks["s"], 1) << "an expired session's vault is locked as it leaves";
}

TEST(HelperProduction, AnExitedOrReplacedProcessIsNotAliveAndIsPurgedWithItsVaultLocked) {
    Sessions s;
    s.inspector->run(7);
    s.inspector->run(8);
    ASSERT_EQ(s.add("gone", 7), "ok");
    ASSERT_EQ(s.add("reused", 8), "ok");
    const int identified = s.inspector->identifications;

    s.inspector->processes.erase(7);
    // pid 8 reused by another program: a new start stamp, another file.
    s.inspector->processes[8].fingerprint.start_time += 1;
    s.inspector->processes[8].fingerprint.inode += 1;
    EXPECT_FALSE(s.table->session_alive(1000, 7, "hash-7"));
    EXPECT_FALSE(s.table->session_alive(1000, 8, "hash-8"));
    EXPECT_EQ(s.locks.size(), 0u) << "session_alive removes nothing";

    EXPECT_EQ(session_result(s.table->find_live_session("gone")), "session_expired");
    EXPECT_EQ(s.locks["gone"], 1);
    EXPECT_EQ(s.locks["reused"], 1);
    EXPECT_EQ(s.inspector->identifications, identified) << "no image is hashed while the table is locked";
}

TEST(HelperProduction, EndedSessionsMakeRoomBeforeTheCapacityCheck) {
    Sessions s;
    for (std::uint32_t pid = 1; pid <= 128; ++pid) {
        s.inspector->run(pid);
        ASSERT_EQ(s.add("s-" + std::to_string(pid), pid), "ok");
    }
    for (std::uint32_t pid = 1; pid <= 128; ++pid)
        s.inspector->processes.erase(pid);
    s.inspector->run(500);
    EXPECT_EQ(s.add("new", 500), "ok");
    EXPECT_EQ(s.locks.size(), 128u);
}

TEST(HelperProduction, AnAliasLeadsToItsTargetUntilTheSessionsAreCleared) {
    Sessions s;
    s.inspector->run(7);
    ASSERT_EQ(s.add("current", 7), "ok");
    ASSERT_EQ(session_result(s.table->add_session_alias("earlier", "current")), "ok");
    const auto found = s.table->find_live_session("earlier");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->pid, 7u);

    ASSERT_EQ(session_result(s.table->clear_sessions()), "ok");
    EXPECT_EQ(s.locks["current"], 1);
    EXPECT_EQ(session_result(s.table->find_live_session("earlier")), "session_expired");
    EXPECT_EQ(session_result(s.table->find_live_session("current")), "session_expired");

    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(session_result(s.table->add_session_alias("a-" + std::to_string(i), "current")), "ok");
    EXPECT_EQ(session_result(s.table->add_session_alias("one-more", "current")), "session_unavailable");
    EXPECT_EQ(session_result(s.table->add_session_alias("a-0", "other")), "ok") << "a known alias may be moved";
}

TEST(HelperProduction, AnEndedLocalSessionLeavesTheTableAtOnce) {
    Sessions s;
    s.inspector->run(7);
    ASSERT_EQ(s.add("s", 7), "ok");
    s.table->end_live_session("s");
    EXPECT_EQ(s.locks["s"], 1);
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "session_expired");
    EXPECT_EQ(s.add("s", 7), "ok");
}

}  // namespace
}  // namespace ct::remote
