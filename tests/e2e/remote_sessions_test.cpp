// Remote sessions of the staged helper: on the relay socket, the test client installed as the
// signed relay client and run as the relay account, or the real relay client against the test
// relay program; on the helper socket, the test client installed as the owner's command line,
// while remote approval runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/json.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "support/process.hpp"
#include "support/relay_binding.hpp"
#include "support/staged_helper.hpp"
#include "support/test_relay_program.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoteSessionsE2E : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    // Starts the staged helper with `flags`, its vault and the owner's agent, then remote
    // approval, with the helper's answer to that start in `answer`. The test has ended (skipped,
    // saying why, or failed) when `IsSkipped() || HasFailure()` afterwards.
    void start_with_remote_approval(const std::vector<std::string>& flags, std::string* answer = nullptr) {
        if (!start(flags))
            GTEST_SKIP() << "cannot unset the login uid here";
        if (!init_vault() || !launch_agent())
            return;
        std::string started;
        if (auto reason = start_software_remote(started))
            GTEST_SKIP() << *reason;
        if (answer)
            *answer = std::move(started);
    }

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
    start_with_remote_approval({"--marker", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;
    const std::string owner = std::to_string(owner_);
    const std::string cli = install_.program("ct-cli").string();

    // A listing of pages of no rows, refused by the running operation.
    const ProgramResult listed =
        speak(cli, helper_socket(), {R"({"op":"remote.grant.list","id":4,"params":{"limit":0}})"}, std::nullopt, owner);
    EXPECT_EQ(listed.out,
              "{\"error\":{\"code\":\"invalid_page\",\"message\":\"invalid_page\"},\"id\":4,\"ok\":false}\n");
    const auto chained = rejections(true);
    ASSERT_EQ(chained.size(), 1u) << json_lines(install_.data_dir() / "remote" / "audit.log").size()
                                  << " remote audit lines";
    EXPECT_EQ(chained[0].value("remote_op", ""), "remote.grant.list") << chained[0];
    EXPECT_EQ(chained[0].value("reason", ""), "invalid_page") << chained[0];
    EXPECT_EQ(chained[0].value("ok", true), false) << chained[0];
    EXPECT_TRUE(chained[0].contains("remote_hash")) << "a mirror of its chain entry: " << chained[0];

    // The relay client's three control operations are the relay client's alone, also while a
    // runtime runs.
    for (const std::string_view op :
         {"remote.relay.control.poll", "remote.relay.control.sign", "remote.relay.control.complete"}) {
        const ProgramResult refused =
            speak(cli, helper_socket(), {R"({"op":")" + std::string(op) + R"(","id":5,"params":{}})"}, std::nullopt,
                  owner);
        EXPECT_EQ(refused.out, "{\"error\":{\"code\":\"forbidden\",\"message\":\"forbidden\"},\"id\":5,\"ok\":false}\n")
            << op;
    }
}


// The owner's command line reading how remote approval stands, over the helper socket of the
// staged helper once remote approval runs: one session, four requests, each answered by the
// running runtime.
class RemoteOwnerOpsE2E : public RemoteSessionsE2E {};

TEST_F(RemoteOwnerOpsE2E, TheOwnersCommandLineReadsTheStatusTheDevicesTheAuditAndThePendingApprovals) {
    start_with_remote_approval({"--marker", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;
    // A refusal is the chain's first entry.
    const std::string owner = std::to_string(owner_);
    const std::string cli = install_.program("ct-cli").string();
    ASSERT_NE(speak(cli, helper_socket(), {R"({"op":"remote.devices.rename","id":9,"params":{"device_id":"x","label":""}})"},
                    std::nullopt, owner)
                  .out.find("invalid_device_label"),
              std::string::npos);
    const ProgramResult asked = speak(cli, helper_socket(),
                                      {R"({"op":"remote.status","id":1,"params":{}})",
                                       R"({"op":"remote.devices.list","id":2,"params":{}})",
                                       R"({"op":"remote.audit.list","id":3,"params":{"since":0,"limit":10}})",
                                       R"({"op":"remote.pending.list","id":4,"params":{}})"},
                                      std::nullopt, owner, /*timeout_s=*/30);
    std::map<int, json> replies;
    for (const std::string& line : output_lines(asked.out)) {
        const json reply = json::parse(line, nullptr, false);
        if (reply.is_object() && reply.contains("id"))
            replies[reply.value("id", 0)] = reply;
    }
    ASSERT_EQ(replies.size(), 4u) << asked.out << asked.err;
    for (const auto& [id, reply] : replies)
        ASSERT_EQ(reply.value("ok", false), true) << reply;

    const json& status = replies[1]["result"];
    const std::string device_id = status.value("device_id", "");
    EXPECT_FALSE(device_id.empty()) << status;
    EXPECT_EQ(status.value("label", ""), "e2e") << status;
    EXPECT_TRUE(status.contains("pairing")) << status;

    bool listed = false;
    for (const json& device : replies[2]["result"]["devices"])
        listed = listed || device.value("device_id", "") == device_id;
    EXPECT_TRUE(listed) << replies[2];

    const json& entries = replies[3]["result"]["entries"];
    ASSERT_TRUE(entries.is_array() && !entries.empty()) << replies[3];
    EXPECT_EQ(entries[0].value("audit_seq", 0), 1) << entries[0];
    EXPECT_EQ(entries[0].value("op", ""), "ipc_rejected") << entries[0];

    EXPECT_TRUE(replies[4]["result"].contains("pending")) << replies[4];
    EXPECT_TRUE(replies[4]["result"].contains("recent")) << replies[4];
}

// The relay job road through the whole program: a job made by the helper's `relay_job` test
// action is polled, signed for and completed by the staged relay client over the relay socket.
class RelayJobRoadE2E : public RemoteSessionsE2E {};

TEST_F(RelayJobRoadE2E, TheRelayClientPollsSignsAndCompletesAJobTheHelperMade) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    if (!start({"--sign", "--test-relay-client"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    const std::string installed = install_.program("ct-relay-client").string();

    // The device record whose `dk_pub` is the software key the action signs with.
    const std::string scalar = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";
    const auto secret = ct::base::crypto::P256SecretKey::from_scalar(ct::base::base64url_decode(scalar).value());
    ASSERT_TRUE(secret.ok());
    const auto point = secret->public_point();
    ASSERT_TRUE(point.ok());
    const json jwk = json::parse(ct::base::json::to_std(
        ct::base::json::write_compact(ct::platform::p256_point_to_jwk(*point).value())));
    const json device{{"device_id", "d1"}, {"label", "L"},      {"os", "linux"},      {"key_kind", "software"},
                      {"dk_pub", jwk},     {"ak_q", nullptr},   {"ak_s", nullptr},    {"caps", json::array()},
                      {"attestation", nullptr}};
    std::string job_reply;
    std::thread submitter([&] {
        job_reply = test_command({{"action", "relay_job"},
                                  {"relay_url", "https://relay.example"},
                                  {"command", {{"op", "authenticate"}, {"params", device}}},
                                  {"identity_scalar", scalar}},
                                 {"--timeout", "40"});
    });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable())
                thread.join();
        }
    } join{submitter};

    const std::string hello = R"({"op":"relay","protocol":4})";
    const ProgramResult polled =
        speak(installed, relay_socket(), {hello, R"({"op":"remote.relay.control.poll","params":{"max_wait_ms":8000},"id":1})"},
              relay->uid);
    const auto lines = output_lines(polled.out);
    ASSERT_EQ(lines.size(), 2u) << polled.out << polled.err;
    const json poll_reply = json::parse(lines[1], nullptr, false);
    ASSERT_TRUE(poll_reply.is_object()) << lines[1];
    const json job = poll_reply["result"]["request"];
    ASSERT_TRUE(job.is_object()) << lines[1];
    EXPECT_EQ(job["relay_url"], "https://relay.example");
    EXPECT_TRUE(job["device_id"].is_null());
    EXPECT_EQ(job["command"], json({{"op", "authenticate"}, {"params", device}}));
    const std::string id = job["id"];

    const std::string challenge = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 7));
    const json sign{{"op", "remote.relay.control.sign"}, {"id", 2}, {"params", {{"id", id}, {"payload_b64", challenge}}}};
    const std::string complete = R"({"op":"remote.relay.control.complete","id":3,"params":{"id":")" + id +
                                 R"(","result":{"kind":"authenticated","value":{"account_id":"acct-e2e"}}}})";
    const ProgramResult finished = speak(installed, relay_socket(), {hello, sign.dump(), complete}, relay->uid);
    const auto answers = output_lines(finished.out);
    ASSERT_EQ(answers.size(), 3u) << finished.out << finished.err;
    const json signed_reply = json::parse(answers[1], nullptr, false);
    EXPECT_EQ(signed_reply.value("ok", false), true) << answers[1];
    EXPECT_FALSE(signed_reply["result"].value("sig_b64", "").empty()) << answers[1];
    EXPECT_EQ(answers[2], R"({"id":3,"ok":true,"result":{"ok":true}})");

    submitter.join();
    EXPECT_EQ(job_reply, "{\"ok\":true,\"result\":{\"kind\":\"authenticated\",\"value\":{\"account_id\":\"acct-e2e\"}}}\n");
}


// The relay control channel through the whole program: jobs made by the helper's `relay_job`
// test action, carried out by the staged relay client (run as the relay account, unbound)
// against the test relay program, which prints every request it gets.
class RelayControlProgram : public RemoteSessionsE2E {
  protected:
    // The test action's answer to one job for `relay_url`, parsed.
    json relay_job(const std::string& relay_url, const json& command,
                   const std::optional<std::string>& device_id = std::nullopt) const {
        json request{{"action", "relay_job"}, {"relay_url", relay_url}, {"command", command}};
        if (device_id)
            request["device_id"] = *device_id;
        const std::string answer = test_command(request, {"--timeout", "60"});
        const json parsed = json::parse(answer, nullptr, false);
        if (!parsed.is_object())
            return json{{"unreadable", answer}};
        return parsed;
    }
};

// Each request line of the test relay program as "<METHOD> <target>"; its command answers as
// they are.
std::string relay_line_summary(const std::string& line) {
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("method") && parsed.contains("target"))
        return parsed.value("method", "") + " " + parsed.value("target", "");
    return line;
}

TEST_F(RelayControlProgram, HelperJobsRegisterSignInAndCollectAPushedEnvelopeAtTheTestRelay) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    start_with_remote_approval({"--sign", "--marker", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;
    TestRelayProgram test_relay;
    ASSERT_EQ(test_relay.url.rfind("http://127.0.0.1:", 0), 0u) << test_relay.url;
    // The relay program's lines, as "<METHOD> <target>" for its requests, until one is `last`.
    std::vector<std::string> seen;
    const auto relay_lines_until = [&](const std::string& last) {
        for (;;) {
            const std::string line = test_relay.child->read_line(std::chrono::seconds(60));
            if (line.empty())
                return false;
            seen.push_back(relay_line_summary(line));
            if (seen.back() == last)
                return true;
        }
    };

    const fs::path events = install_.path() / "relay-client.events";
    auto client = start_relay_client(install_, env_, events, *relay);
    ASSERT_TRUE(eventually([&] { return read_file(events) == "<6>1001 waiting_for_relay_binding\n"; },
                           std::chrono::seconds(30)))
        << read_file(events);

    // This device's own record, as the owner's command line lists it.
    const std::string owner = std::to_string(owner_);
    const ProgramResult asked = speak(install_.program("ct-cli").string(), helper_socket(),
                                      {R"({"op":"remote.status","id":1,"params":{}})",
                                       R"({"op":"remote.devices.list","id":2,"params":{}})"},
                                      std::nullopt, owner, /*timeout_s=*/30);
    const auto answers = output_lines(asked.out);
    ASSERT_EQ(answers.size(), 2u) << asked.out << asked.err;
    const std::string device_id = json::parse(answers[0], nullptr, false)["result"].value("device_id", "");
    ASSERT_FALSE(device_id.empty()) << answers[0];
    json record;
    const json listed = json::parse(answers[1], nullptr, false);
    for (const json& device : listed["result"]["devices"])
        if (device.value("device_id", "") == device_id)
            record = device;
    ASSERT_TRUE(record.is_object()) << answers[1];
    // The listing's own members are no part of the device record.
    record.erase("revoked");
    record.erase("attestation_status");

    const json registered = relay_job(test_relay.url, {{"op", "register"}, {"params", record}});
    ASSERT_EQ(registered.value("ok", false), true) << registered << read_file(events);
    ASSERT_EQ(registered["result"].value("kind", ""), "registered") << registered;
    EXPECT_EQ(registered["result"]["value"].value("device_id", ""), device_id) << registered;
    const std::string account = registered["result"]["value"].value("account_id", "");
    ASSERT_FALSE(account.empty()) << registered;
    ASSERT_TRUE(relay_lines_until("POST /v1/devices")) << ::testing::PrintToString(seen);

    // The helper signs the relay's challenge with this device's identity key; the relay client
    // checks that signature against the record before the relay checks it again.
    const json authenticated = relay_job(test_relay.url, {{"op", "authenticate"}, {"params", record}});
    EXPECT_EQ(authenticated, json({{"ok", true}, {"result", {{"kind", "authenticated"}, {"value", {{"account_id", account}}}}}}))
        << read_file(events);
    ASSERT_TRUE(relay_lines_until("POST /v1/auth/verify")) << ::testing::PrintToString(seen);

    // The relay holds the device: it takes an envelope for it, and the device's presence
    // socket brings it to a `pending` job.
    const json envelope{{"v", 1},          {"type", "message"},    {"id", "env-1"},     {"account", account},
                        {"from", "dev-2"}, {"to", device_id},      {"created_at", 1},   {"exp", 4102444800LL},
                        {"enc", "ZW5j"},   {"ct", "Y3Q"},          {"sig", "c2ln"}};
    test_relay.write_line(json{{"op", "push_envelope"}, {"device_id", device_id}, {"envelope", envelope}}.dump());
    ASSERT_TRUE(relay_lines_until(R"({"command":"push_envelope","ok":true})")) << ::testing::PrintToString(seen);
    // A job reads only what came within its short wait; the envelope comes once, to one of them.
    json collected = json::array();
    for (int job = 0; job < 5 && collected.empty(); ++job) {
        const json pending = relay_job(test_relay.url, {{"op", "pending"}}, device_id);
        ASSERT_EQ(pending.value("ok", false), true) << pending;
        ASSERT_EQ(pending["result"].value("kind", ""), "pending") << pending;
        collected = pending["result"]["value"];
    }
    EXPECT_EQ(collected, json::array({envelope}));
    ASSERT_TRUE(relay_lines_until("GET /v1/presence")) << ::testing::PrintToString(seen);

    // A relay text with a path is no relay: nothing reaches the test relay (the same host and
    // port) before the request of the job after.
    std::string with_path = test_relay.url + "api/";
    const json refused = relay_job(with_path, {{"op", "challenge"}, {"params", {{"device_id", device_id}}}});
    EXPECT_EQ(refused.value("ok", true), false) << refused;
    EXPECT_NE(refused.dump().find("relay_unreachable"), std::string::npos) << refused;
    const std::size_t before = seen.size();
    const json challenged = relay_job(test_relay.url, {{"op", "challenge"}, {"params", {{"device_id", device_id}}}});
    EXPECT_EQ(challenged["result"].value("kind", ""), "challenge") << challenged;
    ASSERT_TRUE(relay_lines_until("POST /v1/auth/challenge")) << ::testing::PrintToString(seen);
    for (std::size_t i = before; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].find("/api/"), std::string::npos) << seen[i];

    ASSERT_TRUE(client->wait_until_catches(SIGINT, std::chrono::seconds(10)));
    client->send(SIGINT);
    const auto status = client->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << read_file(events);
}

// The relay client's own operations through the whole program, on a helper whose remote
// approval was started in software mode: an empty outbox, a status report in the remote audit
// chain, this device's identity and a challenge signed by its key.
class RelayOpsE2E : public RemoteSessionsE2E {};

TEST_F(RelayOpsE2E, TheRelayClientPollsReportsAndHasItsChallengeSignedByThisDevicesKey) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    std::string started;
    start_with_remote_approval({"--sign", "--marker", "--fake-agent", "--test-cli", "--test-relay-client"}, &started);
    if (IsSkipped() || HasFailure())
        return;

    const std::vector<std::uint8_t> challenge(32, 0x2a);
    const json sign{{"op", "remote.sign_identity"}, {"id", 5},
                    {"params", {{"payload_b64", ct::base::base64url_encode(challenge)}}}};
    const ProgramResult spoken =
        speak(install_.program("ct-relay-client").string(), relay_socket(),
              {R"({"op":"relay","protocol":4})", R"({"op":"remote.relay.outbound.poll","id":2,"params":{"max_wait_ms":0}})",
               R"({"op":"remote.relay.status","id":3,"params":{"connected":true,"last_error":null,"since":1}})",
               R"({"op":"remote.relay.identity","id":4,"params":{}})", sign.dump()},
              relay->uid, "", /*timeout_s=*/30);
    const auto lines = output_lines(spoken.out);
    ASSERT_EQ(lines.size(), 5u) << spoken.out << spoken.err;
    EXPECT_EQ(lines[1], R"({"id":2,"ok":true,"result":{"envelopes":[]}})");
    EXPECT_EQ(lines[2], R"({"id":3,"ok":true,"result":{}})");
    std::size_t connected = 0;
    for (const json& line : json_lines(install_.data_dir() / "remote" / "audit.log"))
        connected += line.value("op", "") == "relay_connected" ? 1 : 0;
    EXPECT_EQ(connected, 1u);

    const json identity = json::parse(lines[3], nullptr, false);
    ASSERT_EQ(identity.value("ok", false), true) << lines[3];
    const json& result = identity["result"];
    EXPECT_EQ(result.value("account_id", ""), "acct-e2e") << lines[3];
    const json bootstrapped = json::parse(started, nullptr, false)["result"];
    if (bootstrapped.contains("device_id"))
        EXPECT_EQ(result.value("device_id", ""), bootstrapped.value("device_id", "?")) << lines[3];
    else
        EXPECT_FALSE(result.value("device_id", "").empty()) << lines[3];

    const json signed_reply = json::parse(lines[4], nullptr, false);
    ASSERT_EQ(signed_reply.value("ok", false), true) << lines[4];
    const auto signature = ct::base::base64url_decode(signed_reply["result"].value("sig_b64", ""));
    const auto x = ct::base::base64url_decode(result["dk_pub"].value("x", ""));
    const auto y = ct::base::base64url_decode(result["dk_pub"].value("y", ""));
    ASSERT_TRUE(signature && x && y) << lines[3] << lines[4];
    EXPECT_EQ(ct::base::crypto::es256_verify(*x, *y, challenge, *signature), ct::base::crypto::Es256Check::valid);
}


// The staged relay client against the test relay program, on a helper whose remote approval
// runs with a software identity: it signs in with this device's key (the relay checks the
// signature against the key registered for the device), keeps its presence socket, hands the
// helper what the relay pushes and acknowledges it once the helper answered, and on Ctrl+C
// leaves the helper's status offline.
class RelayPresenceProgram : public RemoteSessionsE2E {
  protected:
    // The results of `lines` asked in one session of the staged command line as the owner, by
    // request id; a request answered with an error is missing.
    std::map<int, json> owner_results(const std::vector<std::string>& lines) const {
        const ProgramResult asked = speak(install_.program("ct-cli").string(), helper_socket(), lines, std::nullopt,
                                          std::to_string(owner_), /*timeout_s=*/30);
        std::map<int, json> results;
        for (const std::string& line : output_lines(asked.out)) {
            const json reply = json::parse(line, nullptr, false);
            if (reply.is_object() && reply.value("ok", false) && reply.contains("id"))
                results[reply.value("id", 0)] = reply["result"];
        }
        return results;
    }
    std::string relay_state() const {
        auto results = owner_results({R"({"op":"remote.status","id":1,"params":{}})"});
        return results.contains(1) ? results[1].value("relay", "?") : "(no status)";
    }
};


TEST_F(RelayPresenceProgram, TheClientSignsInWithThisDevicesKeyAndAcknowledgesAnEnvelopeTheHelperRefused) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    start_with_remote_approval({"--sign", "--marker", "--fake-agent", "--test-cli"});
    if (IsSkipped() || HasFailure())
        return;

    auto known = owner_results(
        {R"({"op":"remote.status","id":1,"params":{}})", R"({"op":"remote.devices.list","id":2,"params":{}})"});
    ASSERT_TRUE(known.contains(1) && known.contains(2)) << "the owner's status and device listing";
    const std::string device_id = known[1].value("device_id", "");
    const std::string account_id = known[1].value("account_id", "");
    ASSERT_FALSE(device_id.empty()) << known[1];
    EXPECT_EQ(account_id, "acct-e2e") << known[1];
    EXPECT_EQ(known[1].value("relay", ""), "offline") << known[1];
    json dk_pub;
    for (const json& device : known[2]["devices"])
        if (device.value("device_id", "") == device_id)
            dk_pub = device["dk_pub"];
    ASSERT_TRUE(dk_pub.is_object()) << known[2];

    TestRelayProgram test_relay;
    ASSERT_EQ(test_relay.url.rfind("http://127.0.0.1:", 0), 0u) << test_relay.url;
    const auto command = [&](const json& line) {
        const std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(test_relay.input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // The relay program's lines until one that `last` accepts, each request as its summary;
    // false when the program ends or a minute passes first.
    std::vector<std::string> seen;
    const auto read_until = [&](const std::function<bool(const std::string&)>& last) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::string line = left.count() > 0 ? test_relay.child->read_line(left) : std::string();
            if (line.empty())
                return false;
            seen.push_back(relay_line_summary(line));
            if (last(line))
                return true;
        }
    };
    command({{"op", "register_device"}, {"device_id", device_id}, {"account_id", account_id}, {"dk_pub", dk_pub}});
    ASSERT_TRUE(read_until([](const std::string& line) { return line.find("\"command\"") != std::string::npos; }));
    ASSERT_EQ(seen.back(), R"({"command":"register_device","ok":true})");
    seen.clear();

    bind_relay_client(install_, test_relay.url, device_id, account_id, *relay);
    if (HasFatalFailure())
        return;
    const fs::path events = install_.path() / "relay-client.events";
    auto client = start_relay_client(install_, env_, events, *relay);

    // Signed in, the presence socket open, the first pull made. A sign-in that failed before
    // the socket opened is tried again after the back-off, from a new challenge.
    ASSERT_TRUE(read_until([](const std::string& line) {
        return relay_line_summary(line) == "GET /v1/approvals?state=waiting";
    })) << read_file(events);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
              (std::vector<std::string>{"POST /v1/auth/challenge", "POST /v1/auth/verify", "GET /v1/presence",
                                        "GET /v1/approvals?state=waiting"}))
        << testing::PrintToString(seen) << read_file(events);
    for (std::size_t i = 0; i + 4 < seen.size(); ++i)
        EXPECT_TRUE(seen[i] == "POST /v1/auth/challenge" || seen[i] == "POST /v1/auth/verify")
            << testing::PrintToString(seen) << read_file(events);
    ASSERT_TRUE(eventually([&] { return relay_state() == "connected"; }, 60s)) << relay_state() << read_file(events);

    // A decision addressed to this device, named for another account (the relay pushes what is
    // not an approval to wait on): the helper refuses it for good, so the client acknowledges it.
    const json envelope{{"v", 1},           {"type", "approval_decision"}, {"id", "env-other-account"},
                        {"account", "acct-someone-else"}, {"from", "dev-peer"}, {"to", device_id},
                        {"created_at", 1},  {"exp", 4102444800},          {"enc", "ZW5j"},
                        {"ct", "Y3Q"},      {"sig", "c2ln"}};
    seen.clear();
    command({{"op", "push_envelope"}, {"device_id", device_id}, {"envelope", envelope}});
    std::string ack;
    ASSERT_TRUE(read_until([&](const std::string& line) {
        if (relay_line_summary(line) != "POST /v1/messages/ack")
            return false;
        ack = line;
        return true;
    })) << read_file(events) << testing::PrintToString(seen)
        << read_file(install_.data_dir() / "remote" / "audit.log");
    EXPECT_EQ(json::parse(ack)["body"], R"({"ids":["env-other-account"],"type":"approval_decision"})");
    // The command's answer comes from another thread of the relay program than the request line.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R"({"command":"push_envelope","ok":true})"), 1) << seen.size();
    std::vector<json> refused;
    for (const json& line : json_lines(install_.data_dir() / "remote" / "audit.log"))
        if (line.value("op", "") == "remote_message_rejected")
            refused.push_back(line);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value("reason", ""), "wrong_account") << refused[0];
    EXPECT_EQ(refused[0].value("approval_id", ""), "env-other-account") << refused[0];

    ASSERT_TRUE(client->wait_until_catches(SIGINT, 30s));
    client->send(SIGINT);
    const auto status = client->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << read_file(events);
    EXPECT_TRUE(exited_with(*status, 0)) << read_file(events);
    EXPECT_EQ(relay_state(), "offline") << read_file(events)
                                        << read_file(install_.data_dir() / "remote" / "audit.log");
}

}  // namespace
}  // namespace ct::e2e
