// The helper's launcher as the owner's processes meet it: the agent started for a launch
// request from the owner's audit session, as the owner, protected, in a process group of its
// own that ends with its record; a request from outside any session refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

std::string status_line(int pid, const std::string& name) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":"))
            return line.substr(name.size() + 1);
    return {};
}

// Exists and has not ended (a zombie has ended).
bool alive(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class UserLaunchProgram : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(false))
            GTEST_SKIP() << *reason;
    }
};

TEST_F(UserLaunchProgram, AnAuditSessionOfTheOwnerGetsAProtectedAgentWhoseGroupEndsWithIt) {
    env_["CORSANTH_LANG"] = "en";
    if (!start({"--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string agent = install_.program("ct-agent").string();

    // Outside any audit session: refused before anything starts.
    EXPECT_EQ(request_agent_launch("unset"), "{\"ok\":false,\"reason\":\"agent-launch-failed\"}\n");
    const auto refused = audit();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().value("op", ""), "agent-launch-failed");
    EXPECT_EQ(refused.back().value("reason", ""), "agent needs an interactive session");
    EXPECT_FALSE(fs::exists(fake_agent("serve.pid")));

    // The test seam's device id reaches the hello answer.
    EXPECT_EQ(test_command({{"action", "set_device_id"}, {"device_id", "d1"}}), "{\"ok\":true}\n");
    script("spawn-child\nconfirm yes\n");
    // The requester's own display is no business of the agent's.
    env_["DISPLAY"] = ":77";
    const ProgramResult launched =
        as_owner_in_session({"/bin/sh", "-c", "cat /proc/self/sessionid; echo; exec \"$0\" --launch", agent});
    std::istringstream lines(launched.out);
    std::string session, reply;
    std::getline(lines, session);
    std::getline(lines, reply);
    ASSERT_EQ(reply, "{\"ok\":true}") << launched.out << launched.err;
    ASSERT_NE(session, "4294967295");
    ASSERT_TRUE(eventually([&] { return fs::exists(fake_agent("hello-reply")); }));
    EXPECT_EQ(read_file(fake_agent("hello-reply")), "{\"device_id\":\"d1\",\"ok\":true}\n");
    const int pid = std::stoi(read_file(fake_agent("serve.pid")));

    // What the agent saw of itself.
    std::istringstream log(read_file(fake_agent("launch.log")));
    std::set<std::string> names;
    std::string dumpable, cwd, session_var;
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with("dumpable "))
            dumpable = line.substr(9);
        else if (line.starts_with("cwd "))
            cwd = line.substr(4);
        else if (line.starts_with("env ")) {
            const std::string var = line.substr(4);
            names.insert(var.substr(0, var.find('=')));
            if (var.starts_with("XDG_SESSION_ID="))
                session_var = var.substr(15);
        }
    }
    EXPECT_EQ(dumpable, "0");
    EXPECT_EQ(cwd, install_.program("ct-agent").parent_path().string());
    EXPECT_EQ(session_var, session);
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "XDG_SESSION_ID", "CORSANTH_ROOT", "CORSANTH_LANG"})
        EXPECT_EQ(names.count(name), 1u) << name;
    // Only D36's list; LANG and XDG_RUNTIME_DIR where this machine has them. No display for a
    // session logind does not know.
    const std::set<std::string> allowed{"HOME",           "USER",          "LOGNAME",         "SHELL",
                                        "PATH",           "XDG_SESSION_ID", "CORSANTH_ROOT",  "CORSANTH_LANG",
                                        "LANG",           "XDG_RUNTIME_DIR"};
    for (const std::string& name : names)
        EXPECT_EQ(allowed.count(name), 1u) << name;

    // As the owner, with nothing to gain and its own group and session.
    EXPECT_EQ(status_line(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Groups"), "\t65534 ");
    EXPECT_EQ(status_line(pid, "NoNewPrivs"), "\t1");
    EXPECT_EQ(status_line(pid, "Umask"), "\t0077");
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(as_owner({"/bin/cat", "/proc/" + std::to_string(pid) + "/environ"}).exit_code(), 0);

    // The test seam reaches the connected agent.
    EXPECT_EQ(test_command({{"action", "agent_request"}, {"request", {{"op", "confirm"}, {"message", "m"}}}}),
              "{\"confirmed\":true,\"id\":1}\n");

    // Released when the helper shuts down (an interrupt in console mode): the agent and the
    // child in its group go too.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake_agent("child.pid")); }));
    const int child = std::stoi(read_file(fake_agent("child.pid")));
    EXPECT_EQ(::getpgid(child), pid);
    helper_->send(SIGINT);
    ASSERT_TRUE(helper_->wait_for(15s));
    EXPECT_TRUE(eventually([&] { return !alive(pid) && !alive(child); }, 5s));
}

}  // namespace
}  // namespace ct::e2e
