// The agent's remote dialogs and presence end to end: a staged helper with the real agent
// started in the owner's session, its dialogs answered by the dialog script (the transcript
// records what they showed), the helper's remote dialog sender asking it, and the agent's
// presence updates reaching the helper's socket once a second.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "support/process.hpp"
#include "support/real_agent_test.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

class RemoteDialogsEndToEnd : public RealAgentTest {
  protected:
    void SetUp() override {
        RealAgentTest::SetUp();
        env_["CORSANTH_LANG"] = "en";
    }

    // Stages the install with the real agent, the dialog script and the transcript folder,
    // starts the helper and has the owner ask for the agent; false where the login uid
    // cannot be unset here.
    bool serve(const std::string& dialog_script) {
        if (!start({"--marker", "--test-cli"}))
            return false;
        write_text(install_.path() / "opt/corsanth/test-dialog-script", dialog_script, 0644);
        const fs::path dialogs = install_.path() / "test-dialogs";
        EXPECT_EQ(::mkdir(dialogs.c_str(), 0700), 0);
        EXPECT_EQ(::chown(dialogs.c_str(), owner_, owner_gid_), 0);
        EXPECT_TRUE(launch_real_agent());
        EXPECT_TRUE(both_admitted_unsigned(30s));
        return true;
    }

    json command(const json& request) const {
        const json reply = json::parse(agent_test_command(request), nullptr, false);
        return reply.is_object() ? reply : json::object();
    }

    json remote_ui(const std::string& op, const json& parameter) const {
        return command({{"action", "remote_ui"}, {"op", op}, {"parameter", parameter}});
    }

    json presence_hint() const { return command({{"action", "presence_hint"}})["presence"]; }

    std::string transcript() const { return read_file(install_.path() / "test-dialogs/transcript"); }

    // Starts remote approval in software mode as the owner's elevated command line does (the
    // test client installed as ct-cli); the helper's reply. Making the remote vault derives its
    // key from the passphrase, which under the sanitizers on a busy machine can pass the client's
    // default ten seconds.
    std::string start_remote_approval() const {
        const std::string line =
            R"({"op":"control","command":"remote_bootstrap","request":{"account_id":"acct-e2e","label":"e2e",)"
            R"("software":true,"confirmed":true,"recovery_password":"a recovery passphrase"}})";
        return run_program({build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--",
                            install_.program("ct-cli").string(), "--socket", install_.helper_socket().string(),
                            "--send", line, "--timeout", "60"},
                           install_.environment())
            .out;
    }
};

TEST_F(RemoteDialogsEndToEnd, TheOwnerAnswersTheHelpersDialogs) {
    if (!serve("form allow 1\n"))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::int64_t now = ct::base::unix_now_secs();
    const json request = {
        {"kind", "use"},
        {"tier", "T1"},
        {"approval_id", "ap-1"},
        {"digest", "d"},
        {"nonce", "n"},
        {"exp", now + 300},
        {"min_level", "quick"},
        {"merged_count", 1},
        {"purpose", "deploy the site"},
        {"delivery", {{"mode", "banner"}}},
        {"requester", {{"label", "laptop"}, {"device_id", "dev2"}, {"os", "Linux"}, {"protection", {{"kind", "tpm2"}}}}},
        {"agent", {{"runtime", "claude"}, {"cwd", "/src/site"}, {"user", "ann"}, {"pid", 42}}},
        {"credential", {{"display", "GitHub"}, {"kind", "token"}, {"ref", "c1"}, {"proxy_only", true}}},
        {"operation",
         {{"method", "POST"}, {"host", "api.github.com"}, {"path", "/repos/x"}, {"body_bytes", 12}, {"summary", "Create a repo"}}},
        {"scope_options", {"per_use", "remember:8h"}},
        {"requested_scope", "remember:8h"}};
    const json answer = remote_ui("remote_approval", {{"request", request}, {"context", {{"now", now}}}});
    ASSERT_EQ(answer.value("ok", false), true) << answer << "\n" << transcript();
    const json params = answer["params"];
    EXPECT_EQ(params["approval_id"], "ap-1");
    EXPECT_EQ(params["decision"], "allow");
    EXPECT_EQ(params["level"], "quick");
    EXPECT_EQ(params["scope_option"], "remember:8h");
    EXPECT_EQ(params["scope"]["level"], "credential");
    EXPECT_EQ(params["scope"]["mode"], "remember");
    // Eight hours from the agent's clock when the owner answered, a moment after `now`.
    const std::int64_t until = params["scope"].value("until", std::int64_t{0});
    EXPECT_GE(until, now + 28800);
    EXPECT_LE(until, now + 28800 + 30);

    const std::string shown = transcript();
    EXPECT_NE(shown.find("form: claude on laptop requests use of GitHub | Create a repo | rows: "
                         "Credential  GitHub · token · Proxy only; Method / host  POST  api.github.com; "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Source  laptop · Linux · tpm2; Agent  claude · /src/site · User ann"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Risk  Ordinary write (T1)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("| allow 1 []"), std::string::npos) << shown;

    const json wake = remote_ui("remote_wake", json::object());
    EXPECT_EQ(wake.value("ok", false), true) << wake;
    EXPECT_EQ(wake.value("deferred", true), false) << wake;

    const json pair = remote_ui("remote_pair", {{"sas", "12345a"},
                                                {"peer", {{"label", "phone"}, {"os", "Android"}, {"key_kind", "tpm"}, {"caps", {"approve"}}}}});
    EXPECT_EQ(pair.value("ok", true), false) << pair;
    EXPECT_EQ(pair.value("error", ""), "remote_ui_unavailable") << pair;
}

// The helper takes the agent's presence only while remote approval runs; skipped, and saying
// why, where the staged helper cannot start it.
TEST_F(RemoteDialogsEndToEnd, TheAgentReportsPresenceWhileRemoteApprovalRuns) {
    if (!serve("form allow 1\n"))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string started = start_remote_approval();
    if (json::parse(started, nullptr, false).value("ok", false) != true)
        GTEST_SKIP() << "remote approval cannot be started on this helper: " << started;

    // The started helper has told the agent its device id, so the agent's reports are taken.
    // No logind here: the session is unknown, so the agent reports away.
    ASSERT_TRUE(eventually([&] { return presence_hint().is_object(); }, 30s));
    const json first = presence_hint();
    EXPECT_EQ(first["state"], "away") << first;
    EXPECT_GE(first.value("sent_at", std::int64_t{0}), first.value("since", std::int64_t{0}));
    const std::string own = first.value("device_id", std::string());
    ASSERT_FALSE(own.empty()) << first;

    // A reporter for another device id: the helper refuses each of its updates.
    command({{"action", "agent_request"}, {"request", {{"op", "remote_identity"}, {"device_id", "other"}}}});
    std::this_thread::sleep_for(2s);  // two steps at least
    EXPECT_EQ(presence_hint(), first);
    // It keeps sending once a second: as soon as it reports for the helper's own id again, an
    // update lands.
    const json identity =
        command({{"action", "agent_request"}, {"request", {{"op", "remote_identity"}, {"device_id", own}}}});
    EXPECT_EQ(identity.value("ok", false), true) << identity;
    ASSERT_TRUE(eventually([&] { return presence_hint() != first; }, 30s));
    EXPECT_GT(presence_hint().value("sent_at", std::int64_t{0}), first.value("sent_at", std::int64_t{0}));
}

}  // namespace
}  // namespace ct::e2e
