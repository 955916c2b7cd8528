// Pairing, grants and a grant revocation through the whole program. A staged helper keeps its
// identity and quick keys in a software TPM and its strong key in the owner's (scripted) agent;
// the test stands in for its relay client on the relay socket (answering each relay job,
// carrying every envelope) and drives a scripted phone-like device as the peer. The owner
// confirms in the scripted agent; the phone computes the code, opens what the helper seals to
// it and answers its directives. A second helper, without remote approval, sets it up by
// offering a pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/random.hpp"
#include "ct-base/time.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "support/pairing_test_device.hpp"
#include "support/process.hpp"
#include "support/software_tpm.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
using namespace ct::test;
using nlohmann::json;
using namespace std::chrono_literals;

// A record read from the test's JSON; nothing when it does not read as one.
template <class Record>
std::optional<Record> grants_e2e_record(const json& value) {
    auto read = ct::records::from_json<Record>(value.dump());
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

// The text member `key` of `value`; empty when it is missing or not a text.
std::string grants_e2e_text(const json& value, const std::string& key) {
    return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>()
                                                                                : std::string();
}

template <class Record>
json grants_e2e_json(const Record& record) {
    const auto text = ct::records::to_json(record);
    return json::parse(std::string(text.data(), text.size()));
}

class RemoteGrantsPairingE2E : public StagedHelperTest {
  protected:
    static constexpr std::string_view kAccount = "acct-e2e";

    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
        relay_ = relay_account();
        if (!relay_)
            GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    }

    // `program` on `socket` (as the relay account, or as the owner in an audit session of
    // the owner's), each line sent and its reply read.
    ProgramResult say(const std::string& program, const std::string& socket, const std::vector<std::string>& lines,
                      bool as_relay, int timeout_s) const {
        std::vector<std::string> argv;
        if (!as_relay)
            argv = {build_bin_dir() + "/ct-test-loginuid", std::to_string(owner_), "--"};
        argv.insert(argv.end(), {program, "--socket", socket});
        if (as_relay)
            argv.insert(argv.end(), {"--as-uid", std::to_string(relay_->uid)});
        for (const std::string& line : lines)
            argv.insert(argv.end(), {"--send", line});
        argv.insert(argv.end(), {"--timeout", std::to_string(timeout_s)});
        return run_program(argv, install_.environment());
    }

    // The owner's command line asking `op` with `params`: the reply object ({"unreadable": what
    // came} when there is none).
    json owner_call(const std::string& op, const json& params, int timeout_s = 30) const {
        const json line{{"op", op}, {"id", 1}, {"params", params}};
        const ProgramResult asked = say(install_.program("ct-cli").string(), install_.helper_socket().string(),
                                        {line.dump()}, false, timeout_s);
        const json reply = json::parse(asked.out, nullptr, false);
        return reply.is_object() ? reply : json{{"unreadable", asked.out + asked.err}};
    }
    // One member of the result of `op` (null when there is none), as a value of its own.
    json owner_result_member(const std::string& op, const json& params, const std::string& member) const {
        const json reply = owner_call(op, params);
        return reply.contains("result") && reply["result"].contains(member) ? reply["result"][member] : json();
    }
    std::future<json> owner_call_async(std::string op, json params, int timeout_s = 90) const {
        return std::async(std::launch::async, [this, op = std::move(op), params = std::move(params), timeout_s] {
            return owner_call(op, params, timeout_s);
        });
    }

    // One session of the relay client on the relay socket: its hello, then `op` with
    // `params`; the reply object ({"unreadable": what came} when there is none).
    json relay_call(const std::string& op, const json& params, int timeout_s = 20) const {
        const json line{{"op", op}, {"id", 1}, {"params", params}};
        const ProgramResult spoken =
            say(install_.program("ct-relay-client").string(), (install_.run_dir() / "corsanth-relay").string(),
                {R"({"op":"relay","protocol":4})", line.dump()}, true, timeout_s);
        const auto lines = output_lines(spoken.out);
        const json reply = lines.size() == 2 ? json::parse(lines[1], nullptr, false) : json();
        return reply.is_object() ? reply : json{{"unreadable", spoken.out + spoken.err}};
    }
    json relay_result(const std::string& op, const json& params, int timeout_s = 20) const {
        const json reply = relay_call(op, params, timeout_s);
        EXPECT_EQ(reply.value("ok", false), true) << op << ": " << reply;
        return reply.value("result", json::object());
    }

    // The relay jobs in the order the helper makes them, authentications answered on the way
    // (the challenge signed by this device's identity key and checked against `signing_key`:
    // its `dk_sig` key when it has one, else `dk_pub`): the first job of another command, or
    // null after a minute without one.
    json next_relay_job(const json& signing_key) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const json polled = relay_result("remote.relay.control.poll", {{"max_wait_ms", 5000}});
            const json job = polled.value("request", json());
            if (!job.is_object())
                continue;
            const std::string op = grants_e2e_text(job["command"], "op");
            jobs_.push_back(op);
            if (op != "authenticate")
                return job;
            const std::vector<std::uint8_t> challenge = ct::base::random_bytes(32).value();
            const json signed_challenge = relay_result(
                "remote.relay.control.sign",
                {{"id", job["id"]}, {"payload_b64", ct::base::base64url_encode(challenge)}});
            const auto signature = ct::base::base64url_decode(grants_e2e_text(signed_challenge, "sig_b64"));
            const auto x = ct::base::base64url_decode(grants_e2e_text(signing_key, "x"));
            const auto y = ct::base::base64url_decode(grants_e2e_text(signing_key, "y"));
            EXPECT_TRUE(signature && x && y &&
                        ct::base::crypto::es256_verify(*x, *y, challenge, *signature) ==
                            ct::base::crypto::Es256Check::valid)
                << "the challenge signed by this device's identity key: " << signed_challenge;
            complete_job(job, {{"kind", "authenticated"}, {"value", {{"account_id", account_}}}});
        }
        return json();
    }
    void complete_job(const json& job, const json& result) {
        EXPECT_EQ(relay_result("remote.relay.control.complete", {{"id", job["id"]}, {"result", result}}),
                  json({{"ok", true}}))
            << job;
    }

    // An envelope from the phone to this helper, delivered on the relay socket: the helper's
    // answer to the relay client.
    json deliver(const ct::records::Envelope& envelope) {
        return relay_result("remote.relay.inbound", {{"envelope", grants_e2e_json(envelope)}});
    }
    // The reasons of the envelopes the helper refused, for failure messages.
    std::string refused_envelopes() const {
        std::string out;
        for (const json& line : json_lines(install_.data_dir() / "remote" / "audit.log"))
            if (grants_e2e_text(line, "op") == "remote_message_rejected")
                out += line.dump() + "\n";
        return out;
    }
    ct::records::Envelope to_helper(std::string type, std::string id, std::int64_t exp) const {
        ct::records::Envelope header;
        header.type = ct::records::EnvelopeType::parse(type);
        header.id = std::move(id);
        header.account = account_;
        header.to = device_id_;
        header.created_at = ct::base::unix_now_secs();
        header.exp = exp;
        return header;
    }

    // The first envelope of `type` in the helper's outbox addressed to `to` and not seen
    // before, waited for up to half a minute.
    std::optional<ct::records::Envelope> outbound(const std::string& type, const std::string& to) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const json polled = relay_result("remote.relay.outbound.poll", {{"max_wait_ms", 3000}});
            for (const json& envelope : polled.value("envelopes", json::array())) {
                const std::string id = grants_e2e_text(envelope, "id");
                if (grants_e2e_text(envelope, "type") != type || grants_e2e_text(envelope, "to") != to ||
                    std::find(outbound_seen_.begin(), outbound_seen_.end(), id) != outbound_seen_.end())
                    continue;
                outbound_seen_.push_back(id);
                return grants_e2e_record<ct::records::Envelope>(envelope);
            }
        }
        return std::nullopt;
    }

    // Remote approval started on the helper with its keys in the software TPM and the strong
    // one through the owner's agent, as `ct-cli setup-remote` asks: why this helper cannot, or
    // nothing.
    std::optional<std::string> start_remote_with_keys() const {
        const ProgramResult bootstrapped = say(
            install_.program("ct-cli").string(), install_.helper_socket().string(),
            {R"({"op":"control","command":"remote_bootstrap","request":{"account_id":"acct-e2e","label":"e2e",)"
             R"("software":false,"confirmed":true,"recovery_password":"a recovery passphrase"}})"},
            false, 90);
        if (exited_with(bootstrapped.status, kLoginUidUnavailable))
            return "cannot set the login uid here";
        if (json::parse(bootstrapped.out, nullptr, false).value("ok", false) != true)
            return "remote approval cannot be started on this helper: " + bootstrapped.out;
        return std::nullopt;
    }

    // The staged helper with its keys in a software TPM, its vault and the owner's agent
    // serving; the test has ended (skipped, saying why, or failed) when `IsSkipped() ||
    // HasFailure()` afterwards.
    void serve_with_tpm() {
        if (!SoftwareTpm::program())
            GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
        tpm_ = std::make_unique<SoftwareTpm>();
        ASSERT_TRUE(tpm_->running()) << "swtpm did not start";
        env_["CORSANTH_TEST_TPM_TCTI"] = tpm_->tcti();
        if (!start({"--sign", "--marker", "--fake-agent", "--test-cli", "--test-relay-client"}))
            GTEST_SKIP() << "cannot unset the login uid here";
        if (!init_vault() || !launch_agent())
            return;
        // The owner confirms at the strong level and accepts a pairing in the agent's dialog.
        script("confirm yes\nauthenticate approve\nremote_pair {\"ok\":true,\"confirmed\":true}\n");
    }

    std::optional<RelayAccount> relay_;
    std::unique_ptr<SoftwareTpm> tpm_;
    std::string account_{kAccount};  // the relay account the test's answers name
    std::string device_id_;
    std::vector<std::string> jobs_;
    std::vector<std::string> outbound_seen_;
};

TEST_F(RemoteGrantsPairingE2E, APhonePairsThroughTheRelayGetsAGrantHasItRevokedAndGrantsOneBack) {
    serve_with_tpm();
    if (IsSkipped() || HasFailure())
        return;
    if (auto reason = start_remote_with_keys())
        GTEST_SKIP() << *reason;

    json status = owner_call("remote.status", json::object());
    device_id_ = grants_e2e_text(status["result"], "device_id");
    ASSERT_FALSE(device_id_.empty()) << status;
    // The test is the relay client, connected: the helper takes what it delivers and pulls
    // nothing itself.
    EXPECT_EQ(relay_result("remote.relay.status", {{"connected", true}, {"last_error", nullptr}, {"since", 1}}),
              json::object());
    json own;
    for (const json& device : owner_result_member("remote.devices.list", json::object(), "devices"))
        if (grants_e2e_text(device, "device_id") == device_id_)
            own = device;
    ASSERT_TRUE(own.is_object()) << "this device in its own listing";
    const json signing_key = own["dk_sig"].is_object() ? own["dk_sig"]["pub"] : own["dk_pub"];

    // The offer through the relay: the helper binds itself there, then registers the offer.
    const std::string relay_url = "http://127.0.0.1:9/";
    auto started = owner_call_async("remote.pair.start", {{"relay_url", relay_url}});
    const json pair_start = next_relay_job(signing_key);
    ASSERT_EQ(grants_e2e_text(pair_start["command"], "op"), "pair_start") << pair_start << ::testing::PrintToString(jobs_);
    EXPECT_EQ(grants_e2e_text(pair_start, "relay_url"), relay_url) << pair_start;
    EXPECT_EQ(grants_e2e_text(pair_start, "device_id"), device_id_) << pair_start;
    complete_job(pair_start, {{"kind", "pair_started"}, {"value", {{"pairing_id", "pairing-e2e"}}}});
    const json offered = started.get();
    ASSERT_EQ(offered.value("ok", false), true) << offered << ::testing::PrintToString(jobs_);
    EXPECT_EQ(jobs_.front(), "authenticate") << ::testing::PrintToString(jobs_);
    const json& offer = offered["result"];
    EXPECT_EQ(offer["binding"], json({{"relay_url", "http://127.0.0.1:9"},
                                      {"device_id", device_id_},
                                      {"account_id", kAccount}}))
        << offer;
    EXPECT_EQ(grants_e2e_text(offer, "uri"), grants_e2e_text(offer, "qr_data")) << offer;
    const std::string token = grants_e2e_text(offer, "token");
    const std::int64_t expires_at = offer.value("expires_at", std::int64_t{0});
    ASSERT_FALSE(token.empty()) << offer;
    const auto initiator = grants_e2e_record<ct::records::DeviceRecord>(pair_start["command"]["params"]["initiator"]);
    ASSERT_TRUE(initiator.has_value()) << pair_start;
    EXPECT_EQ(initiator->device_id, device_id_);
    ASSERT_TRUE(initiator->ak_s.has_value()) << "the agent's strong key signs for this device";
    EXPECT_EQ(pair_start["command"]["params"].value("exp", std::int64_t{0}), expires_at) << pair_start;

    // The phone reads the offer and joins: its accept (the envelope named by the relay's pairing
    // id, as every pairing message is) comes through the relay socket, and the helper's code is
    // the one the phone computes. The phone also executes: grants and directives go only to
    // devices that do.
    PairingTestDevice phone("dev-phone-e2e", PairingTestDevice::Options{.execute = true});
    const std::string sas = phone.sas(token, *initiator);
    const ct::records::Envelope accept =
        phone.seal(to_helper("pair_accept", "pairing-e2e", expires_at), phone.accept_text(token),
                   initiator->dk_pub);
    EXPECT_EQ(deliver(accept), json({{"ack", true}}));
    const json pairing = owner_result_member("remote.status", json::object(), "pairing");
    ASSERT_EQ(grants_e2e_text(pairing, "sas"), sas) << pairing << refused_envelopes();
    EXPECT_EQ(grants_e2e_text(pairing["candidate"], "device_id"), phone.id()) << pairing;

    // The owner confirms the code: the agent's pairing dialog, then this side's confirmation
    // sealed to the phone and handed to the relay, and the relay told the pairing is finished.
    jobs_.clear();
    auto confirming = owner_call_async("remote.pair.confirm", {{"sas", sas}, {"confirmed", true}});
    const json messages = next_relay_job(signing_key);
    ASSERT_EQ(grants_e2e_text(messages["command"], "op"), "messages") << messages;
    const json sent = messages["command"]["params"]["envelopes"];
    ASSERT_EQ(sent.size(), 1u) << messages;
    const auto confirm_envelope = grants_e2e_record<ct::records::Envelope>(sent[0]);
    ASSERT_TRUE(confirm_envelope.has_value()) << sent[0];
    EXPECT_EQ(confirm_envelope->type.text(), "pair_confirm");
    EXPECT_EQ(confirm_envelope->to, phone.id());
    const auto opened_confirm = phone.open(*confirm_envelope, *initiator, ct::base::unix_now_secs());
    ASSERT_TRUE(opened_confirm.ok()) << opened_confirm.error().code.value_or("?");
    const auto helper_confirmation = ct::records::parse_pair_confirm_json(*opened_confirm);
    ASSERT_TRUE(helper_confirmation.ok()) << *opened_confirm;
    EXPECT_TRUE(ct::remote::verify_pair_confirmation(*helper_confirmation, sas, *initiator->ak_s).ok())
        << "signed by the helper's strong key over the phone's code";
    complete_job(messages, {{"kind", "accepted"}, {"value", {{"accepted", 1}}}});
    const json finish = next_relay_job(signing_key);
    ASSERT_EQ(grants_e2e_text(finish["command"], "op"), "pair_finish") << finish;
    EXPECT_EQ(grants_e2e_text(finish["command"]["params"], "pairing_id"), "pairing-e2e") << finish;
    complete_job(finish, {{"kind", "ok"}, {"value", {{"ok", true}}}});
    const json confirmed = confirming.get();
    EXPECT_EQ(confirmed, json({{"id", 1}, {"ok", true}, {"result", json::object()}})) << ::testing::PrintToString(jobs_);
    json dialog;
    for (const json& request : json_lines(fake_agent("requests")))
        if (grants_e2e_text(request, "op") == "remote_pair")
            dialog = request;
    ASSERT_TRUE(dialog.is_object()) << "the owner asked in the agent's pairing dialog";
    EXPECT_EQ(grants_e2e_text(dialog, "sas"), sas) << dialog;
    EXPECT_EQ(dialog["peer"], grants_e2e_json(phone.record())) << dialog;

    // The phone's own confirmation completes the pairing: the phone is listed.
    const ct::records::PairConfirm phone_confirmation = phone.confirm(sas, {{"device", phone.record_value()}});
    const ct::records::Envelope phone_confirm = phone.seal(
        to_helper("pair_confirm", "pairing-e2e", expires_at),
        ct::records::canonical_json_bytes(phone_confirmation).value(), initiator->dk_pub);
    EXPECT_EQ(deliver(phone_confirm), json({{"ack", true}}));
    bool listed = false;
    for (const json& device : owner_result_member("remote.devices.list", json::object(), "devices"))
        listed = listed || grants_e2e_text(device, "device_id") == phone.id();
    ASSERT_TRUE(listed) << "the phone among the devices";

    // A T1 grant for the phone, confirmed in the agent: sealed to the phone in the outbox,
    // issued by this device and signed by its strong key.
    const std::int64_t now = ct::base::unix_now_secs();
    const json intent{{"source", "settings"},
                      {"kind", "grant"},
                      {"origin", "settings"},
                      {"aud", phone.id()},
                      {"scope", {{"level", "credential"}, {"credential", "github/main"}, {"max_tier", "T1"}}},
                      {"nbf", now - 10},
                      {"exp", now + 3600}};
    const json issued = owner_call("remote.grant.issue", intent, 60);
    ASSERT_EQ(issued.value("ok", false), true) << issued;
    const std::string jti = grants_e2e_text(issued["result"]["grant"], "jti");
    ASSERT_FALSE(jti.empty()) << issued;
    const auto grant_envelope = outbound("grant", phone.id());
    ASSERT_TRUE(grant_envelope.has_value()) << "a grant envelope for the phone in the outbox";
    const auto grant_text = phone.open(*grant_envelope, *initiator, ct::base::unix_now_secs());
    ASSERT_TRUE(grant_text.ok()) << grant_text.error().code.value_or("?");
    const auto grant = ct::records::parse_grant_json(*grant_text);
    ASSERT_TRUE(grant.ok()) << *grant_text;
    EXPECT_EQ(grant->jti, jti);
    EXPECT_EQ(grant->iss, device_id_);
    const ct::base::Status verified = ct::remote::verify_grant(*grant, phone.id(), "test phone", *initiator,
                                                               ct::records::ApprovalLevel::strong,
                                                               ct::base::unix_now_secs());
    EXPECT_TRUE(verified.ok()) << verified.error().code.value_or("?");

    // Revoked: a revoke_grant directive to the phone, which answers it; the listing then
    // shows the grant revoked.
    auto revoking = owner_call_async("remote.grant.revoke", {{"jti", jti}}, 60);
    const auto directive_envelope = outbound("directive", phone.id());
    ASSERT_TRUE(directive_envelope.has_value()) << "a directive for the phone in the outbox";
    const auto answered = phone.answer_directive(*directive_envelope, *initiator, ct::base::unix_now_secs());
    ASSERT_TRUE(answered.ok()) << answered.error().code.value_or("?");
    EXPECT_EQ(grants_e2e_json(answered->directive.op), "revoke_grant");
    EXPECT_EQ(grants_e2e_text(grants_e2e_json(answered->directive.args), "jti"), jti);
    EXPECT_EQ(deliver(answered->result), json({{"ack", true}}));
    const json revoked = revoking.get();
    EXPECT_EQ(revoked, json({{"id", 1}, {"ok", true}, {"result", json::object()}}));
    json listed_grant;
    for (const json& row : owner_result_member("remote.grant.list", {{"limit", 50}}, "grants"))
        if (grants_e2e_text(row, "jti") == jti)
            listed_grant = row;
    ASSERT_TRUE(listed_grant.is_object()) << "the issued grant listed";
    EXPECT_EQ(grants_e2e_text(listed_grant, "ledger"), "issued") << listed_grant;
    EXPECT_TRUE(listed_grant["revoked_at"].is_number_integer()) << listed_grant;

    // A grant the phone issues to this device, delivered through the relay socket, is listed
    // as one this device holds.
    const auto phone_grant_value = grants_e2e_record<ct::records::Grant>(
        json{{"kind", "grant"},
             {"jti", "01JPHONEGRANTE2E000000000A"},
             {"iss", phone.id()},
             {"iss_alg", "ES256"},
             {"iss_kind", "device"},
             {"aud", device_id_},
             {"scope", {{"level", "credential"}, {"credential", "github/main"}, {"max_tier", "T1"}}},
             {"nbf", now - 10},
             {"exp", now + 3600},
             {"origin", "settings"},
             {"sig", ""}});
    ASSERT_TRUE(phone_grant_value.has_value());
    const ct::records::Grant phone_grant = phone.sign_grant(*phone_grant_value, ct::records::ApprovalLevel::strong);
    EXPECT_EQ(deliver(phone.seal(to_helper("grant", "env-phone-grant", now + 600),
                                 ct::records::canonical_json_bytes(phone_grant).value(), initiator->dk_pub)),
              json({{"ack", true}}));
    json received;
    for (const json& row : owner_result_member("remote.grant.list", {{"limit", 50}}, "grants"))
        if (grants_e2e_text(row, "jti") == phone_grant.jti)
            received = row;
    ASSERT_TRUE(received.is_object()) << "the phone's grant listed";
    EXPECT_EQ(grants_e2e_text(received, "iss"), phone.id()) << received;
    EXPECT_EQ(grants_e2e_text(received, "ledger"), "installed") << received;
    EXPECT_EQ(grants_e2e_text(received, "aud"), device_id_) << received;
}

// A helper without remote approval sets it up by offering a pairing: its new identity is
// registered at the relay the owner named (the test answering that job), the runtime installed,
// and the offer registered there; the binding names the relay without its trailing "/".
TEST_F(RemoteGrantsPairingE2E, ABootstrapOfferInstallsRemoteApprovalOnceTheRelayRegistersTheHelper) {
    serve_with_tpm();
    if (IsSkipped() || HasFailure())
        return;
    EXPECT_EQ(grants_e2e_text(owner_call("remote.status", json::object())["error"], "code"), "remote_unavailable");

    account_ = "acct-bootstrap";
    auto started = owner_call_async("remote.pair.start", {{"relay_url", "http://127.0.0.1:9/"}}, 120);
    json registration = next_relay_job(json::object());
    ASSERT_EQ(grants_e2e_text(registration["command"], "op"), "register") << registration;
    EXPECT_TRUE(registration["device_id"].is_null()) << "a registration runs without a session: " << registration;
    // The registration carries this helper's device record as its body.
    json device = registration["command"]["params"];
    device_id_ = grants_e2e_text(device, "device_id");
    ASSERT_FALSE(device_id_.empty()) << registration;
    complete_job(registration, {{"kind", "registered"},
                                {"value", {{"account_id", account_}, {"device_id", device_id_},
                                           {"recovery_code", "recovery-code-e2e"}}}});
    // The offer on the runtime the set-up installed, signed in with the identity registered.
    json pair_start =
        next_relay_job(device["dk_sig"].is_object() ? device["dk_sig"]["pub"] : device["dk_pub"]);
    ASSERT_EQ(grants_e2e_text(pair_start["command"], "op"), "pair_start") << pair_start;
    EXPECT_EQ(grants_e2e_text(pair_start, "device_id"), device_id_) << pair_start;
    complete_job(pair_start, {{"kind", "pair_started"}, {"value", {{"pairing_id", "pairing-bootstrap"}}}});

    json offered = started.get();
    ASSERT_EQ(offered.value("ok", false), true) << offered << ::testing::PrintToString(jobs_);
    json& offer = offered["result"];
    EXPECT_EQ(offer["binding"], json({{"relay_url", "http://127.0.0.1:9"},
                                      {"device_id", device_id_},
                                      {"account_id", account_}}))
        << offer;
    EXPECT_EQ(grants_e2e_text(offer, "recovery_code"), "recovery-code-e2e") << offer;
    EXPECT_EQ(grants_e2e_text(offer, "sas"), "") << offer;
    EXPECT_FALSE(offer.contains("pair_error")) << offer;
    EXPECT_FALSE(grants_e2e_text(offer, "token").empty()) << offer;

    // Remote approval runs now, on the identity the relay registered.
    json status = owner_call("remote.status", json::object());
    ASSERT_EQ(status.value("ok", false), true) << status;
    EXPECT_EQ(grants_e2e_text(status["result"], "device_id"), device_id_) << status;
    EXPECT_EQ(grants_e2e_text(status["result"], "account_id"), account_) << status;
}

}  // namespace
}  // namespace ct::e2e
