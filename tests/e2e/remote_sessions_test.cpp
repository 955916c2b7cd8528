// Remote sessions of the staged helper: on the relay socket, the test client installed as the
// signed relay client and run as the relay account; on the helper socket, the test client
// installed as the owner's command line, while remote approval runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using json = nlohmann::json;

class RemoteSessionsE2E : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    // `program` with --socket `socket`, each line sent and its reply printed; as root, or
    // dropped to `uid`, or as root with the login uid `login_uid`.
    ProgramResult speak(const std::string& program, const std::string& socket, const std::vector<std::string>& lines,
                        std::optional<uid_t> uid = std::nullopt, const std::string& login_uid = "") const {
        std::vector<std::string> argv;
        if (!login_uid.empty())
            argv = {build_bin_dir() + "/ct-test-loginuid", login_uid, "--"};
        argv.insert(argv.end(), {program, "--socket", socket});
        if (uid)
            argv.insert(argv.end(), {"--as-uid", std::to_string(*uid)});
        for (const std::string& line : lines)
            argv.insert(argv.end(), {"--send", line});
        return run_program(argv, install_.environment());
    }
    std::string relay_socket() const { return (install_.run_dir() / "corsanth-relay").string(); }
    std::string helper_socket() const { return install_.helper_socket().string(); }

    // The audit lines of refused remote requests: the helper's own, or with `chain` the
    // remote audit chain's mirror in the remote vault's log.
    std::vector<json> rejections(bool chain = false) const {
        std::vector<json> out;
        const auto lines = chain ? json_lines(install_.data_dir() / "remote" / "audit.log") : audit();
        for (const json& line : lines)
            if (line.value("op", "") == "ipc_rejected")
                out.push_back(line);
        return out;
    }
};

TEST_F(RemoteSessionsE2E, TheRelayClientIsAnsweredOnTheRelaySocketAndNoOtherProgramIs) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    if (!start({"--sign", "--test-relay-client"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string installed = install_.program("ct-relay-client").string();

    const ProgramResult accepted =
        speak(installed, relay_socket(),
              {R"({"op":"relay","protocol":4})", R"({"op":"remote.relay.config_presence","params":{},"id":2})"},
              relay->uid);
    EXPECT_EQ(accepted.out, "{\"protocol\":4,\"ready\":true}\n{\"id\":2,\"ok\":true,\"result\":{\"exists\":false}}\n")
        << accepted.err;

    // The same program as root, and the build's test client as the relay account: the
    // connection is closed without a word.
    EXPECT_EQ(speak(installed, relay_socket(), {R"({"op":"relay","protocol":4})"}).out, "[closed]\n");
    EXPECT_EQ(speak(build_bin_dir() + "/ct-test-client", relay_socket(), {R"({"op":"relay","protocol":4})"}, relay->uid)
                  .out,
              "[closed]\n");
    // Another account is not let onto the socket at all.
    const ProgramResult stranger = speak(installed, relay_socket(), {R"({"op":"relay","protocol":4})"}, kOwner);
    EXPECT_TRUE(stranger.out == "[closed]\n" || (stranger.out.empty() && stranger.exit_code() == 1))
        << stranger.out << stranger.err;
    EXPECT_TRUE(rejections().empty());
}

// Remote approval started on the staged helper ("remote_bootstrap" in software mode, as
// `ct-cli setup-remote --software` asks); skipped, and saying why, where the helper cannot
// start it. The refusal's chain entry is mirrored in the remote vault's own log.
TEST_F(RemoteSessionsE2E, TheOwnersCommandLineIsAnsweredByTheRunningRuntimeAndTheRefusalIsChained) {
    if (!start({"--marker", "--fake-agent", "--test-cli"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    if (!init_vault() || !launch_agent())
        return;
    const std::string owner = std::to_string(owner_);
    const std::string cli = install_.program("ct-cli").string();
    const ProgramResult started =
        speak(cli, helper_socket(),
              {R"({"op":"control","command":"remote_bootstrap","request":{"account_id":"acct-e2e","label":"e2e",)"
               R"("software":true,"confirmed":true,"recovery_password":"a recovery passphrase"}})"},
              std::nullopt, owner);
    if (exited_with(started.status, kLoginUidUnavailable))
        GTEST_SKIP() << "cannot set the login uid here";
    if (json::parse(started.out, nullptr, false).value("ok", false) != true)
        GTEST_SKIP() << "remote approval cannot be started on this helper: " << started.out;

    const ProgramResult listed =
        speak(cli, helper_socket(), {R"({"op":"remote.grant.list","id":4,"params":{}})"}, std::nullopt, owner);
    EXPECT_EQ(listed.out,
              "{\"error\":{\"code\":\"remote_unavailable\",\"message\":\"remote_unavailable\"},\"id\":4,\"ok\":false}\n");
    const auto chained = rejections(true);
    ASSERT_EQ(chained.size(), 1u) << json_lines(install_.data_dir() / "remote" / "audit.log").size()
                                  << " remote audit lines";
    EXPECT_EQ(chained[0].value("remote_op", ""), "remote.grant.list") << chained[0];
    EXPECT_EQ(chained[0].value("reason", ""), "remote_unavailable") << chained[0];
    EXPECT_EQ(chained[0].value("ok", true), false) << chained[0];
    EXPECT_TRUE(chained[0].contains("remote_hash")) << "a mirror of its chain entry: " << chained[0];
}

}  // namespace
}  // namespace ct::e2e
