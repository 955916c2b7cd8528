// Remote approvals in the whole program: with remote approval set up on a staged helper (in
// software mode, so this device cannot approve) and the owner's command line installed, a
// credential use of that command line's local session goes through the running helper's
// approval pipeline: confirmed or denied by the owner through the scripted agent while the
// agent reports the owner present, or refused for want of an approver when remote approval is
// preferred and no device is paired. The official MCP client's credential read that it gives
// up on while the owner's dialog is open, and then makes again, is answered by that one dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using nlohmann::json;

constexpr char kSecret[] = "echo-secret-Hn4Wq9Zr2Tx6";

class RemoteApprovalProgram : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    std::string cli() const { return install_.program("ct-cli").string(); }

    // The owner's session through the build's test client (no verified caller: the
    // dispatcher's road), each request after the handshake; what the client printed.
    std::string plain_session(const std::vector<json>& requests) const {
        std::vector<std::string> argv = {build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_),
                                         "--socket", install_.helper_socket().string(), "--send", auth_line()};
        for (const json& request : requests)
            argv.insert(argv.end(), {"--send", request.dump()});
        const ProgramResult ran = run_program(argv, install_.environment());
        return ran.out + ran.err;
    }

    // The same through the installed command line, run as the owner: its session registers
    // with the engine and its credential uses take the approval road.
    std::string cli_session(const std::vector<json>& requests) const {
        std::vector<std::string> argv = {cli(), "--socket", install_.helper_socket().string(), "--as-uid",
                                         std::to_string(owner_), "--send", auth_line()};
        for (const json& request : requests)
            argv.insert(argv.end(), {"--send", request.dump()});
        const ProgramResult ran = run_program(argv, install_.environment());
        return ran.out + ran.err;
    }

    static std::string auth_line() {
        return R"({"op":"auth","purpose":"deploy the site","cwd":"/","ppid":1,"session":"s1","client":"probe"})";
    }

    // Remote approval started as `ct-cli setup-remote --software` asks for it, from the
    // owner's elevated command line; the helper's reply. Making the remote vault derives its key
    // from the passphrase, which under the sanitizers on a busy machine can take longer than the
    // client's default ten seconds.
    std::string start_remote_approval() const {
        const std::vector<std::string> argv = {
            build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--", cli(), "--socket",
            install_.helper_socket().string(), "--send",
            R"({"op":"control","command":"remote_bootstrap","request":{"account_id":"acct-e2e","label":"e2e",)"
            R"("software":true,"confirmed":true,"recovery_password":"a recovery passphrase"}})",
            "--timeout", "60"};
        return run_program(argv, install_.environment()).out;
    }

    // The helper's device id as it announced it to the owner's agent once remote approval
    // started; empty until then.
    std::string announced_device_id() const {
        for (const json& line : json_lines(fake_agent("requests")))
            if (line.is_object() && line.value("op", "") == "remote_identity")
                return line.value("device_id", "");
        return "";
    }

    // The owner's agent reports the owner present, as the agent in the owner's session does
    // on the helper socket; the helper's reply.
    std::string report_owner_present() const {
        std::string device_id;
        EXPECT_TRUE(eventually([&] { return !(device_id = announced_device_id()).empty(); }, std::chrono::seconds(20)));
        const std::int64_t now = ct::base::unix_now_secs();
        const json update = {{"op", "remote.presence.update"},
                             {"id", 1},
                             {"params", {{"device_id", device_id}, {"state", "present"}, {"since", now}, {"sent_at", now}}}};
        const ProgramResult sent = as_owner({install_.program("ct-agent").string(), "--send-helper", update.dump()});
        return sent.out + sent.err;
    }

    // Remote approval running, with the demo credential stored before it started and the
    // owner's agent answering as `agent_script` says.
    bool serve_remote_approval(const std::string& agent_script, const std::string& helper_toml = "",
                               const std::vector<std::string>& staging = {"--marker", "--fake-agent", "--test-cli"}) {
        if (!start(staging))
            return false;
        script("test-vault\nconfirm yes\n" + agent_script);
        if (!init_vault() || !launch_agent())
            return false;
        const std::string stored = plain_session(
            {json{{"id", 1},
                  {"op", "set"},
                  {"params", {{"type", "demo"}, {"name", "echo"}, {"value", kSecret}, {"purpose", "store it"}}}}});
        EXPECT_EQ(stored.find("\"ok\":false"), std::string::npos) << stored;
        if (!helper_toml.empty())
            write_text(install_.data_dir() / "helper.toml", helper_toml, 0600);
        const std::string started = start_remote_approval();
        EXPECT_EQ(json::parse(started, nullptr, false).value("ok", false), true) << started;
        return !HasFailure();
    }

    // The same, and then the owner reported present by the agent; skips where the login uid
    // cannot be unset here, fails where a step fails.
    void serve_with_owner_present(const std::string& agent_script, const std::string& helper_toml = "",
                                  const std::vector<std::string>& staging = {"--marker", "--fake-agent",
                                                                             "--test-cli"}) {
        if (!serve_remote_approval(agent_script, helper_toml, staging)) {
            if (!HasFailure())
                GTEST_SKIP() << "cannot unset the login uid here";
            return;
        }
        const std::string reported = report_owner_present();
        ASSERT_NE(reported.find("\"ok\":true"), std::string::npos) << reported;
    }

    std::string use_the_credential() const {
        return cli_session({json{{"id", 2},
                                 {"op", "get"},
                                 {"params", {{"type", "demo"}, {"name", "echo"}, {"purpose", "deploy the site"}}}}});
    }

    // The remote audit chain's entries of `op`, as mirrored in the remote vault's own log.
    std::vector<json> remote_entries(const std::string& op) const {
        std::vector<json> out;
        for (const json& line : json_lines(install_.data_dir() / "remote" / "audit.log"))
            if (line.is_object() && line.value("op", "") == op)
                out.push_back(line);
        return out;
    }

    // The owner's dialogs of authentication the agent was asked for.
    std::vector<json> authentications() const {
        std::vector<json> asked;
        for (const json& line : json_lines(fake_agent("requests")))
            if (line.is_object() && line.value("op", "") == "authenticate")
                asked.push_back(line);
        return asked;
    }

    // The vault audit's records of reading the demo credential.
    std::vector<json> get_records() const {
        std::vector<json> out;
        for (const json& line : audit())
            if (line.is_object() && line.value("op", "") == "get")
                out.push_back(line);
        return out;
    }

    // The official MCP client as the owner, running remote_road.mjs's `steps` against the
    // staged ct-mcp: its event lines. Empty when the client library cannot run here.
    std::vector<json> mcp_road(const json& steps) {
        const auto node = find_node();
        if (auto reason = mcp_sdk_unavailable_reason(node)) {
            skip_reason_ = *reason;
            return {};
        }
        TempDir work("ct-sdk", 0755);
        copy_mcp_sdk(work.path(), {"remote_road.mjs"});
        const ProgramResult run = run_mcp_client_as(owner_, *node, work.path(), "remote_road.mjs", install_.path(),
                                                    install_.program("ct-mcp"), {steps.dump()}, env_,
                                                    std::chrono::seconds(120));
        EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
        return json_lines(run.out);
    }

    static json read_demo() {
        return {{"name", "credential_get"},
                {"arguments", {{"type", "demo"}, {"name", "echo"}, {"purpose", "deploy the site"}}}};
    }

    std::string skip_reason_;
};

// The owner present at this computer confirms the use through the agent's authentication:
// the value comes back, and the chain holds its use as confirmed here.
TEST_F(RemoteApprovalProgram, TheOwnerPresentConfirmsAUseThroughTheAgentAndGetsTheValue) {
    serve_with_owner_present("authenticate approve\n");
    if (IsSkipped() || HasFailure())
        return;
    const std::string used = use_the_credential();
    EXPECT_NE(used.find(kSecret), std::string::npos) << used;
    ASSERT_FALSE(authentications().empty());
    const auto uses = remote_entries("use");
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].value("approval_path", ""), "local") << uses[0];
}

// The owner denying at this computer: the use is refused, and nothing was used.
TEST_F(RemoteApprovalProgram, TheOwnerDenyingThroughTheAgentRefusesTheUse) {
    serve_with_owner_present("authenticate deny\n");
    if (IsSkipped() || HasFailure())
        return;
    const std::string used = use_the_credential();
    EXPECT_NE(used.find(R"({"id":2,"ok":true,"result":{"status":"approval_denied"}})"), std::string::npos) << used;
    EXPECT_EQ(used.find(kSecret), std::string::npos) << used;
    EXPECT_TRUE(remote_entries("use").empty());
}

// Remote approval preferred, and no paired device that could approve: the use is refused as
// having no approver, and the refusal is in the chain.
TEST_F(RemoteApprovalProgram, PreferringRemoteApprovalWithoutAPairedDeviceLeavesNoApprover) {
    serve_with_owner_present("authenticate approve\n", "[approval]\nprefer = \"remote\"\n");
    if (IsSkipped() || HasFailure())
        return;
    const std::string used = use_the_credential();
    EXPECT_NE(used.find(R"({"id":2,"ok":true,"result":{"status":"no_approver"}})"), std::string::npos) << used;
    EXPECT_EQ(used.find(kSecret), std::string::npos) << used;
    const auto rejected = remote_entries("approval_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].value("reason", ""), "no_approver") << rejected[0];
    EXPECT_TRUE(remote_entries("use").empty());
}

// The MCP client gives its read up while the owner's dialog is still open and makes it again:
// the second call reaches the dialog already open, and takes its value. One dialog, one value,
// one use in each log.
TEST_F(RemoteApprovalProgram, AReadGivenUpWhileTheOwnerDecidesAndMadeAgainTakesTheOneDialogsValue) {
    serve_with_owner_present("authenticate hold 4 approve\n", "[approval]\nprogress_interval_s = 1\n",
                             {"--sign", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;
    const std::size_t asked_before = authentications().size();
    const std::vector<json> events = mcp_road(json::array({
        {{"call", read_demo()}, {"cancel_after_progress", 1}},
        {{"call", read_demo()}},
    }));
    if (!skip_reason_.empty())
        GTEST_SKIP() << skip_reason_;
    std::string shown;
    std::vector<json> ends;  // each step's cancellation or result
    for (const json& event : events) {
        shown += event.dump() + "\n";
        if (!event.contains("progress"))
            ends.push_back(event);
    }
    ASSERT_EQ(ends.size(), 2u) << shown;
    EXPECT_EQ(ends[0], json({{"step", 0}, {"cancelled", true}})) << shown;
    EXPECT_EQ(ends[1], json({{"step", 1},
                             {"result",
                              {{"isError", false},
                               {"text", "Credential:\n" + json({{"fields", nullptr}, {"value", kSecret}}).dump(2)}}}}))
        << shown;
    const std::vector<json> asked = authentications();
    EXPECT_EQ(asked.size() - asked_before, 1u) << shown << asked.back();
    const auto uses = remote_entries("use");
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].value("approval_path", ""), "local") << uses[0];
    EXPECT_TRUE(remote_entries("use_not_delivered").empty());
    const std::vector<json> reads = get_records();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].value("ok", false), true) << reads[0];
}

// Given up, and not made again before the approval's lifetime runs out or the client leaves:
// the value the owner's yes brought never reaches the client, and both logs say so.
TEST_F(RemoteApprovalProgram, AReadGivenUpAndNotMadeAgainIsRecordedAsNotDeliveredInBothLogs) {
    serve_with_owner_present("authenticate hold 2 approve\n",
                             "[approval]\nprogress_interval_s = 1\ndefault_exp_s = 30\n",
                             {"--sign", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;
    const std::vector<json> events = mcp_road(json::array({
        {{"call", read_demo()}, {"cancel_after_progress", 1}},
        {{"sleep_ms", 34000}},
    }));
    if (!skip_reason_.empty())
        GTEST_SKIP() << skip_reason_;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"step", 0}, {"cancelled", true}})) << events.back();
    ASSERT_EQ(remote_entries("use").size(), 1u);
    const auto undelivered = remote_entries("use_not_delivered");
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].value("operation", ""), "get") << undelivered[0];
    const std::vector<json> reads = get_records();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].value("ok", false), true) << reads[0];
    EXPECT_EQ(reads[1].value("ok", true), false) << reads[1];
    EXPECT_EQ(reads[1].value("error", ""), "Not delivered: the client gave up on the call before its result reached it");
    EXPECT_EQ(reads[1].value("name", ""), "echo") << reads[1];
    EXPECT_EQ(reads[1].value("purpose", ""), "deploy the site") << reads[1];
    EXPECT_EQ(reads[1].value("session", ""), reads[0].value("session", "")) << reads[1];

    // A client that leaves once the value came, before the lifetime ran out: no call can take
    // it any more, and the session's end records it as not delivered. The owner answers after
    // two seconds; on a loaded machine the value has taken more than ten seconds to come, and a
    // client that left before it came records nothing, so the lifetime is thirty seconds and the
    // client stays until shortly before it ends (if the lifetime ends first, its end records the
    // same).
    const std::vector<json> left = mcp_road(json::array({
        {{"call", read_demo()}, {"cancel_after_progress", 1}},
        {{"sleep_ms", 28000}},
    }));
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back(), json({{"step", 0}, {"cancelled", true}})) << left.back();
    EXPECT_EQ(remote_entries("use").size(), 2u);
    EXPECT_EQ(remote_entries("use_not_delivered").size(), 2u);
    const std::vector<json> later = get_records();
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later[3].value("error", ""), reads[1].value("error", "")) << later[3];
    EXPECT_NE(later[3].value("session", ""), reads[1].value("session", "")) << later[3];
}

}  // namespace
}  // namespace ct::e2e
