// Owner requests through the agent, end to end: the staged helper with the scripted agent,
// the strong device key created and used through the test seam, a remote dialog, requests of
// every kind issued together, an agent that stalls or breaks off, and the Hello set-up of the
// command line on a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/rsa.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/owner_connection.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kOwnerAuth[] = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

std::string base64url_of(const std::string& text) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

class OwnerRequests : public StagedHelperTest {
  protected:
    void SetUp() override { serve_with_fake_agent(); }

    json command(const json& request) const {
        const std::string out = test_command(request, {"--timeout", "40"});
        const json reply = json::parse(out, nullptr, false);
        if (!reply.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << out << "\n" << helper_->standard_error();
            return json::object();
        }
        return reply;
    }

    // A ready session of the owner.
    std::unique_ptr<OwnerConnection> open_session() {
        auto session = std::make_unique<OwnerConnection>(install_.helper_socket(), env_);
        EXPECT_TRUE(session->connected());
        if (session->connected()) {
            EXPECT_EQ(session->exchange(kOwnerAuth), "{\"protocol\":4,\"ready\":true}");
        }
        return session;
    }
    static std::string request(int id, const std::string& op, const json& params) {
        return json{{"id", id}, {"op", op}, {"params", params}}.dump();
    }

    // The scripted agent's timeline from line `from` on: each line "start TAG", "end TAG" or
    // "early TAG", TAG being "ID OP OPERATION".
    std::vector<std::string> timeline(std::size_t from = 0) const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(fake_agent("timeline")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return from < lines.size() ? std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())
                                   : std::vector<std::string>{};
    }
    // Whether the agent has started a request of `kind` ("OP OPERATION") since line `from`.
    bool started_since(std::size_t from, const std::string& kind) const {
        for (const std::string& line : timeline(from))
            if (line.starts_with("start ") && line.ends_with(" " + kind))
                return true;
        return false;
    }

    // Kills the serving agent as a program of the owner could, and waits until it is gone.
    void kill_agent() const {
        const pid_t pid = std::stoi(read_file(fake_agent("serve.pid")));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s));
    }

    json sign_request(const json& descriptor, const std::string& message = "approve this") const {
        return {{"action", "device_key_sign"}, {"descriptor", descriptor}, {"data", base64url_of(message)}};
    }
    fs::path failures() const { return install_.data_dir() / "hello" / "failures"; }
};

TEST_F(OwnerRequests, TheStrongKeyIsCreatedAndSignsThroughTheAgent) {
    const json created = command({{"action", "device_key_create"}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    const json descriptor = created["descriptor"];
    const std::string name = descriptor.value("key_name", "");
    ASSERT_TRUE(name.starts_with("corsanth.remote.strong."));

    // Nothing of the vault's key was held: the create enrolled, and its part is kept.
    const fs::path part = install_.data_dir() / "hello" / name;
    EXPECT_EQ(mode_of(part).mode & 07777, 0600u);
    EXPECT_EQ(mode_of(part).uid, 0u);
    EXPECT_EQ(mode_of(install_.data_dir() / "hello").mode & 07777, 0700u);

    const std::string message = "approve this";
    const json signed_reply = command({{"action", "device_key_sign"},
                                       {"descriptor", descriptor},
                                       {"data", ct::base::base64url_encode(std::vector<std::uint8_t>(message.begin(), message.end()))}});
    ASSERT_EQ(signed_reply.value("ok", false), true) << signed_reply.dump();
    const auto signature = ct::base::base64url_decode(signed_reply.value("signature", ""));
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 256u);

    // The signature verifies under the key the descriptor describes.
    const std::string der = read_file(fake_agent("strong.key"));
    auto key = ct::base::crypto::Rsa2048Key::from_pkcs8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    ASSERT_TRUE(key);
    EXPECT_EQ(ct::base::base64url_encode(key->modulus()), descriptor["public_jwk"].value("n", ""));
    EXPECT_TRUE(ct::base::crypto::rsa_verify(key->public_key_der().value(),
                                             std::vector<std::uint8_t>(message.begin(), message.end()), *signature));

    // The sign request carried exactly that key's part, the agent's report settled the count,
    // and no part reached the audit log.
    const std::vector<json> requests = json_lines(fake_agent("requests"));
    json sign_request;
    for (const json& r : requests)
        if (r.value("operation", "") == "sign")
            sign_request = r;
    ASSERT_TRUE(sign_request.contains("hello"));
    const json& parts = sign_request["hello"]["parts"];
    ASSERT_EQ(parts.size(), 1u);
    const std::string part_text = parts.value(name, "");
    const std::string held = read_file(part);
    EXPECT_EQ(part_text, ct::base::base64url_encode(std::vector<std::uint8_t>(held.begin(), held.end())));
    EXPECT_EQ(read_file(install_.data_dir() / "hello" / "failures"), "0\n");
    EXPECT_EQ(read_file(install_.data_dir() / "audit.log").find(part_text), std::string::npos);

    // The helper's own keys come from the TPM; without one they are unavailable, and say no more.
    const json identity = command({{"action", "device_key_create"}, {"role", "identity"}});
    if (!fs::exists("/dev/tpmrm0")) {
        EXPECT_EQ(identity, (json{{"error", "key_unavailable"}, {"ok", false}}));
    } else if (identity.value("ok", false)) {
        EXPECT_EQ(identity["descriptor"].value("key_kind", ""), "pcp_tpm");
    }
}

TEST_F(OwnerRequests, ARemoteDialogReturnsTheAgentsReply) {
    script("remote_wake {\"ok\":true,\"deferred\":false,\"seen\":\"yes\"}\n");
    const json reply = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", json::object()}});
    EXPECT_EQ(reply.value("seen", ""), "yes") << reply.dump();
    EXPECT_FALSE(reply.contains("hello"));
    const json refused = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", json::array()}});
    EXPECT_EQ(refused.value("error", ""), "invalid_json");
}


TEST_F(OwnerRequests, RequestsIssuedTogetherReachTheAgentOneAtATime) {
    script("test-vault\n");
    ASSERT_TRUE(init_vault());
    const json created = command({{"action", "device_key_create"}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    auto granting = open_session();
    auto deleting = open_session();
    // Each credential stored by the other session: a session is granted what it creates.
    for (const auto& [session, name] : {std::pair{deleting.get(), "api-key"}, std::pair{granting.get(), "old-key"}}) {
        const std::string stored = session->exchange(
            request(1, "set", {{"type", "work"}, {"name", name}, {"value", "sk-test-Zq8Lm3Pv7Rt2"}, {"purpose", "store"}}));
        ASSERT_NE(stored.find("\"ok\":true"), std::string::npos) << stored;
    }

    // Each answer takes a while, so requests that were not kept apart would overlap.
    script("test-vault\ntiming * delay 300\nauthenticate approve\nconfirm yes\n");
    const std::size_t before = timeline().size();
    granting->send(request(2, "grant", {{"type", "work"}, {"name", "api-key"}, {"purpose", "deploy"}}));
    deleting->send(request(2, "delete", {{"type", "work"}, {"name", "old-key"}, {"purpose", "tidy up"}}));
    json dialog, signature;
    std::thread dialog_caller([&] { dialog = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", json::object()}}); });
    std::thread signing_caller([&] { signature = command(sign_request(created["descriptor"])); });
    EXPECT_NE(granting->read_line().find("\"granted\":\"work/api-key\""), std::string::npos);
    EXPECT_NE(deleting->read_line().find("\"ok\":true"), std::string::npos);
    dialog_caller.join();
    signing_caller.join();
    EXPECT_EQ(dialog.value("ok", false), true) << dialog.dump();
    EXPECT_EQ(signature.value("ok", false), true) << signature.dump();

    // Every request ended before the next one started.
    int open = 0;
    std::set<std::string> kinds;
    for (const std::string& line : timeline(before)) {
        std::istringstream words(line);
        std::string event, id, op, operation;
        words >> event >> id >> op >> operation;
        if (event == "start") {
            EXPECT_EQ(++open, 1) << line;
            kinds.insert(op + (operation.empty() ? "" : " " + operation));
        } else {
            EXPECT_EQ(--open, 0) << line;
        }
    }
    EXPECT_EQ(open, 0);
    for (const char* kind : {"authenticate", "confirm", "remote_wake", "device_key sign"})
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
}

TEST_F(OwnerRequests, AnAgentThatStallsOrBreaksOffFailsClosedAndFreesTheLock) {
    const json created = command({{"action", "device_key_create"}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    const json signing = sign_request(created["descriptor"]);

    // Never answered: the signature waits until the agent is gone, then fails at once; the
    // tries reserved for it stay spent.
    script("timing sign never\n");
    json stalled;
    std::size_t before = timeline().size();
    std::thread caller([&] { stalled = command(signing); });
    EXPECT_TRUE(eventually([&] { return started_since(before, "device_key sign"); }, 20s));
    EXPECT_EQ(read_file(failures()), "3\n");
    kill_agent();
    caller.join();
    EXPECT_EQ(stalled.value("error", ""), "key_unavailable") << stalled.dump();
    EXPECT_EQ(read_file(failures()), "3\n");

    // Cut off in the middle of the signature: the same, and the two reservations reach the
    // limit, so the next signature is refused without reaching the agent.
    script("timing sign cut\n");
    ASSERT_TRUE(launch_agent());
    const json cut = command(signing);
    EXPECT_EQ(cut.value("error", ""), "key_unavailable") << cut.dump();
    EXPECT_EQ(read_file(failures()), "5\n");
    script("");
    ASSERT_TRUE(launch_agent());
    const std::size_t asked = json_lines(fake_agent("requests")).size();
    EXPECT_EQ(command(signing).value("error", ""), "key_unavailable");
    EXPECT_EQ(json_lines(fake_agent("requests")).size(), asked);

    // Answered as soon as the request's number was read, before the rest of its line: the
    // caller has its reply, and the agent stays in step for the next request.
    script("timing * early {\"ok\":true,\"deferred\":false,\"early\":true}\n");
    const json early = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", {{"note", std::string(2000, 'n')}}}});
    EXPECT_EQ(early.value("early", false), true) << early.dump();
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = timeline();
            return !lines.empty() && lines.back().starts_with("early ");
        },
        10s));
    EXPECT_EQ(json_lines(fake_agent("requests")).back()["note"], std::string(2000, 'n'));
    script("");
    // A new strong key is an enrolment, which ends the lock; the lock and the link work again.
    const json renewed = command({{"action", "device_key_create"}});
    ASSERT_EQ(renewed.value("ok", false), true) << renewed.dump();
    EXPECT_EQ(read_file(failures()), "0\n");
    const json signed_reply = command(sign_request(renewed["descriptor"]));
    EXPECT_EQ(signed_reply.value("ok", false), true) << signed_reply.dump();
    EXPECT_EQ(read_file(failures()), "0\n");

    // A request that is never answered does not hold up the helper's shutdown.
    script("timing sign never\n");
    before = timeline().size();
    std::thread abandoned([&] { (void)test_command(sign_request(renewed["descriptor"]), {"--timeout", "40"}); });
    EXPECT_TRUE(eventually([&] { return started_since(before, "device_key sign"); }, 20s));
    helper_->send(SIGTERM);
    const auto ended = helper_->wait_for(10s);
    abandoned.join();
    ASSERT_TRUE(ended.has_value()) << "the helper did not stop";
}

TEST_F(OwnerRequests, SetUpHelloEnrolsHelloTestUsesThatPartAndRecoveryEndsALock) {
    const auto cli = [&](const std::string& word) {
        return std::vector<std::string>{build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--",
                                        install_.program("ct-cli").string(), word};
    };
    const std::string passphrase = "correct horse battery staple";
    const ct::cli::testing::TerminalRun setup =
        ct::cli::testing::run_on_terminal(cli("setup-hello"), env_,
                                          {{"Enter a separate recovery passphrase", passphrase + "\r"},
                                           {"Enter the recovery passphrase again to confirm: ", passphrase + "\r"}});
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal;
    EXPECT_EQ(setup.out, "Device key vault initialized\n");
    EXPECT_TRUE(fs::exists(install_.data_dir() / "vault.enc"));

    // A fresh vault: the create enrols a new PIN with a fresh part, which the report stores.
    std::vector<json> requests = json_lines(fake_agent("requests"));
    ASSERT_EQ(requests.size(), 2u);
    const json& enrolment = requests[0]["hello"];
    EXPECT_EQ(requests[0]["operation"], "create");
    EXPECT_EQ(enrolment["enrol"], true);
    EXPECT_EQ(enrolment["parts"], json::object());
    EXPECT_FALSE(enrolment.contains("tries"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_.data_dir() / "hello"))
        if (entry.path().filename() != "failures")
            names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string part = base64url_of(read_file(install_.data_dir() / "hello" / names[0]));
    EXPECT_EQ(enrolment["new_part"], part);
    EXPECT_EQ(mode_of(install_.data_dir() / "hello" / names[0]).mode & 07777, 0600u);
    // The new key is derived once before the vault is written, with its new part.
    EXPECT_EQ(requests[1]["operation"], "derive");
    EXPECT_EQ(requests[1]["hello"]["parts"], (json{{names[0], part}}));

    // The device-key test verifies against that key: its create carries exactly that part.
    const ProgramResult test = run_program(cli("hello-test"), env_);
    EXPECT_EQ(test.exit_code(), 0) << test.err;
    EXPECT_EQ(test.out, "Device key verification passed; vault unchanged\n");
    requests = json_lines(fake_agent("requests"));
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2]["operation"], "create");
    EXPECT_EQ(requests[2]["hello"]["enrol"], false);
    EXPECT_EQ(requests[2]["hello"]["parts"], (json{{names[0], part}}));
    EXPECT_EQ(requests[3]["operation"], "derive");

    // Five wrong entries lock the PIN: the device-key test reaches nobody and says why.
    write_text(failures(), "5\n", 0600);
    const ProgramResult locked = run_program(cli("hello-test"), env_);
    EXPECT_EQ(locked.exit_code(), 1);
    EXPECT_NE(locked.err.find("The Corsanth Hello PIN is locked after 5 wrong entries; run corsanth recover-vault to "
                              "set it up again with the recovery passphrase"),
              std::string::npos)
        << locked.err;
    EXPECT_EQ(json_lines(fake_agent("requests")).size(), requests.size());

    // recover-vault enrols a new PIN all the same, which ends the lock and drops every other part.
    const ct::cli::testing::TerminalRun recovered = ct::cli::testing::run_on_terminal(
        cli("recover-vault"), env_,
        {{"Enter the vault's recovery passphrase: ", passphrase + "\r"}, {"Recover (y) / Cancel (N, default): ", "y\r"}});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.terminal;
    EXPECT_EQ(recovered.out, "Recovered and bound to a new device key on this machine\n");
    const std::size_t before_recovery = requests.size();
    requests = json_lines(fake_agent("requests"));
    ASSERT_GT(requests.size(), before_recovery);
    EXPECT_EQ(requests[before_recovery]["operation"], "create");
    EXPECT_EQ(requests[before_recovery]["hello"]["enrol"], true);
    EXPECT_FALSE(requests[before_recovery]["hello"].contains("tries"));
    EXPECT_EQ(read_file(failures()), "0\n");
    std::size_t held = 0;
    for (const auto& entry : fs::directory_iterator(install_.data_dir() / "hello"))
        held += entry.path().filename() != "failures";
    EXPECT_EQ(held, 1u);
    EXPECT_FALSE(fs::exists(install_.data_dir() / "hello" / names[0]));

    const std::string audit_log = read_file(install_.data_dir() / "audit.log");
    for (const json& r : requests) {
        if (r["hello"].contains("new_part")) {
            EXPECT_EQ(audit_log.find(r["hello"]["new_part"].get<std::string>()), std::string::npos);
        }
    }
}

}  // namespace
