// The real ct-agent on a staged install: asked for by the owner from an audit session,
// started by the helper in that session, connected, and answering the helper's requests;
// and, with the scripted agent staged, what the helper does when its agent dies mid-request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/real_agent_test.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

class AgentProgram : public RealAgentTest {
  protected:
    // The pids of the staged program running as `ct-agent --serve`.
    std::vector<int> serving_agents() const {
        std::vector<int> pids;
        const std::string wanted = agent() + std::string("\0--serve\0", 9);
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            if (read_file(entry.path() / "cmdline") == wanted)
                pids.push_back(std::stoi(name));
        }
        return pids;
    }

    // One variable of a process's environment, read as root.
    static std::optional<std::string> environment_of(int pid, const std::string& name) {
        std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/environ"));
        for (std::string entry; std::getline(in, entry, '\0');)
            if (entry.starts_with(name + "="))
                return entry.substr(name.size() + 1);
        return std::nullopt;
    }

    // A request through the helper's link to the agent (the `test` control command).
    std::string agent_request(const json& request) const {
        return agent_test_command({{"action", "agent_request"}, {"request", request}});
    }

    // The agent_trust the helper records for a new local session of the owner, from the audit
    // line of an unlock that fails for want of a vault.
    std::string trust_seen_by_a_session() const {
        const std::string auth = R"({"op":"auth","purpose":"probe","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
        run_program({build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(kOwner), "--socket",
                     install_.helper_socket().string(), "--send", auth},
                    env_);
        const json last = audit().back();
        return last.value("op", "") == "unlock" ? last["client"].value("agent_trust", "") : "";
    }
};

TEST_F(AgentProgram, TheOwnersRequestStartsTheRealAgentInItsSessionAndTheAgentServesTheHelper) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const auto session = launch_real_agent();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return serving_agents().size() == 1; }));
    const int pid = serving_agents().front();
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_NE(read_file(proc + "/status").find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos);
    EXPECT_EQ(environment_of(pid, "XDG_SESSION_ID"), *session);
    // Non-dumpable: its /proc files belong to root, out of reach of the owner's programs.
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // The launch request and the started agent's hello, each admitted unsigned.
    ASSERT_TRUE(both_admitted_unsigned());
    EXPECT_EQ(trust_seen_by_a_session(), "unsigned");

    const json identity = {{"op", "remote_identity"}, {"device_id", "d1"}};
    const json first = json::parse(agent_request(identity));
    ASSERT_TRUE(first.contains("id")) << first;
    const std::uint64_t id = first["id"];
    EXPECT_EQ(first, (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(agent_request(identity), json({{"id", id + 1}, {"ok", true}}).dump() + "\n");
    // Nothing remembered on this connection: a confirmation is refused without a dialog.
    EXPECT_EQ(agent_request({{"op", "confirm"}, {"message", "m"}, {"ok_label", "OK"}}),
              json({{"confirmed", false}, {"id", id + 2}}).dump() + "\n");
    EXPECT_EQ(agent_request({{"op", "confirmed"}, {"message", "m"}, {"ok_label", "OK"}}),
              json({{"error", "invalid agent request"}, {"id", id + 3}, {"ok", false}}).dump() + "\n");
    EXPECT_EQ(serving_agents(), std::vector<int>{pid});
}

TEST_F(AgentProgram, ASignedInstallTrustsTheRealAgentAsSigned) {
    if (!start({"--sign"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    ASSERT_TRUE(launch_real_agent());
    ASSERT_TRUE(eventually([&] { return trust_seen_by_a_session() == "signed"; }));
    const auto ops = audit_ops();
    EXPECT_TRUE(std::none_of(ops.begin(), ops.end(),
                             [](const std::string& op) { return op.starts_with("agent-accepted-unsigned"); }));
    EXPECT_EQ(agent_request({{"op", "confirm"}}).find("\"error\":\"invalid agent request\""), 1u);
}

TEST_F(AgentProgram, ARequestWithoutASessionIsRefusedAndAKilledAgentIsStartedAgain) {
    if (!start({"--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // A request from a process without an audit session, while no agent runs.
    EXPECT_EQ(request_agent_launch("unset"), "{\"ok\":false,\"reason\":\"agent-launch-failed\"}\n");
    EXPECT_EQ(audit_ops().back(), "agent-launch-failed agent needs an interactive session");

    ASSERT_TRUE(launch_agent());
    const std::string first_pid = read_file(fake_agent("serve.pid"));
    script("delay 30\n");
    const json line{{"op", "control"},
                    {"command", "test"},
                    {"request", {{"action", "agent_request"}, {"request", {{"op", "enclave"}, {"operation", "create"}}}}}};
    ChildProcess pending({build_bin_dir() + "/ct-test-client", "--socket", install_.helper_socket().string(), "--send",
                          line.dump(), "--timeout", "60"},
                         env_);
    ASSERT_TRUE(eventually([&] { return read_file(fake_agent("requests")).find("\"enclave\"") != std::string::npos; }));
    std::filesystem::remove(fake_agent("hello-reply"));
    ASSERT_EQ(::kill(std::stoi(first_pid), SIGKILL), 0);
    ASSERT_TRUE(pending.wait_for(20s).has_value());
    EXPECT_EQ(pending.standard_output(), "{\"error\":\"agent disconnected\",\"ok\":false}\n");

    // The supervision starts another agent, which registers again.
    ASSERT_TRUE(eventually([&] { return read_file(fake_agent("hello-reply")) == "{\"ok\":true}\n"; }, 20s));
    EXPECT_NE(read_file(fake_agent("serve.pid")), first_pid);
    script("");
    EXPECT_NE(agent_request({{"op", "enclave"}, {"operation", "create"}}).find("\"ok\":true"), std::string::npos);

}

}  // namespace
}  // namespace ct::e2e
