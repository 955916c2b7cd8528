// Pairing on a helper that never set remote approval up: the first set-up binds it to the
// relay the request names and the pairing step follows on the runtime it installed. Over a
// staged install root with the platform keys of the test backend, the real relay control
// queue and the scripted relay client answering from the model of the relay's accounts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/ops/bootstrap_pairing.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "first_set_up_fixture.hpp"
#include "recovery_fixture.hpp"
#include "relay_pairing_fixture.hpp"
#include "support/process.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlJob;
using ct::records::RelayControlOp;
using ct::records::RemoteOp;

// 16 bytes of 0x5a in the pairing URI's base32: a token that stands out in any text.
constexpr std::string_view kBootstrapJoinUri = "ct-pair://relay.example/LJNFUWS2LJNFUWS2LJNFUWS2LI";
// This is the same 16 bytes as the URI's token, in unpadded base64url: three bytes give "Wlpa",
// and the sixteenth gives the closing "Wg", 22 characters in all. A join must decode the URI's
// base32 and send this spelling to the relay.
constexpr std::string_view kBootstrapTokenB64 = "WlpaWlpaWlpaWlpaWlpaWg";
constexpr std::string_view kIssuedCode = "fresh-account-code-7";

// Only the caller's kind differs between cases; the other peer values stay fixed so that a refusal
// can be put down to the caller or the params.
RemotePeer bootstrap_peer(RemoteCaller kind) { return RemotePeer{kCallerRuntimeBudgetSeconds, 0, 4242, kind}; }

// Folds success and failure into one string, so that a failed comparison prints the code that came
// back instead of a bare false.
std::string bootstrap_answer_code(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

// Plays the relay's side of a registration. The device id is made during the set-up and can't be
// scripted in advance, so it is read from the job, and the device is placed in the account model
// before the reply is built. The authentication that follows is answered from that model and has
// to find the device there.
std::string registered_answer(const RelayControlJob& job, RelayAccounts& accounts, const std::string& account) {
    const auto& device = std::get<ct::records::DeviceRegistration>(job.command.params).device;
    accounts.place(device.device_id, account);
    Json value = Json::object();
    value["account_id"] = ct::base::json::text(account);
    value["device_id"] = ct::base::json::text(device.device_id);
    value["recovery_code"] = ct::base::json::text(kIssuedCode);
    Json result = Json::object();
    result["kind"] = "registered";
    result["value"] = std::move(value);
    return RelayAccounts::to_text(result);
}

// Each test drives the whole road through pair(), then reads three places: the answer, the runtime
// now installed in the process, and the jobs the scripted relay received. SetUp scripts a relay
// that accepts everything; a test overrides just the operation it wants to go differently.
class BootstrapPairing : public RecoveryRoadTest {
  protected:
    void SetUp() override {
        RecoveryRoadTest::SetUp();
        // The clock stands still at kRecoveryNow, which the tests use as the base for offer
        // expiries: kRecoveryNow + 300 is still open, kRecoveryNow itself is not.
        machine = std::make_unique<FirstSetUpHost>(std::make_shared<ct::test::TestClock>(kRecoveryNow));
        machine->with_platform_keys();
        // The pairing's relay task then leaves the relay alone: the client reports it connected.
        relay.before_answer([](const RelayControlJob& job) {
            // The operations before these two belong to the set-up, when there may be no installed
            // runtime whose state could be marked.
            if (job.command.op() != RelayControlOp::pair_start && job.command.op() != RelayControlOp::messages)
                return;
            // With no runtime, or without its state lock, nothing is marked and the job is
            // answered all the same. The lock ends with this statement, so it is not held while
            // the answer is given.
            if (auto current = remote_runtime_handle())
                if (auto state = current->lock_remote_state())
                    state->maps().relay_connected = true;
        });
        relay.respond(RelayControlOp::register_device,
                      [this](const RelayControlJob& job) { return registered_answer(job, accounts, "acct-new"); });
        relay.answer(RelayControlOp::pair_start, {pair_started_answer("pair-9")});
        relay.answer(RelayControlOp::messages, {accepted_envelopes(1)});
        make_pairing_peer(initiator, "dev-initiator");
    }
    void TearDown() override {
        // The machine is dropped before the base class tears down its part; left to the member's
        // destructor it would outlive that.
        machine.reset();
        RecoveryRoadTest::TearDown();
    }

    // Runs the bootstrap coroutine to its end against this fixture's queue. The params must be
    // valid JSON text, since they are parsed here: a case for malformed input has to use
    // well-formed JSON of the wrong shape.
    RemoteAnswer pair(RemoteOp op, const std::string& params, RemoteCaller caller = RemoteCaller::cli) {
        return run(bootstrap_pairing(machine->host, op, Json::parse(params), bootstrap_peer(caller),
                                     BootstrapPairingOptions{&queue, {}}));
    }

    // Reduces the relay's jobs to their operations, so that one comparison checks which steps ran,
    // in what order, and that no extra one was sent.
    std::vector<RelayControlOp> ops() const {
        std::vector<RelayControlOp> out;
        for (const auto& job : relay.jobs())
            out.push_back(job.command.op());
        return out;
    }

    std::string relay_url_setting() { return installed_relay_url_setting(); }

    // Completes the join on behalf of the initiator: the account and expiry chosen by the test are
    // what the joining device is told.
    std::string pair_completed(const RelayControlJob& job, const std::string& account, std::int64_t expires_at) {
        return relay_pair_completed(accounts, job, initiator.record, account, expires_at);
    }

    bool kept_anywhere(std::string_view secret) { return machine->keeps(secret); }

    std::unique_ptr<FirstSetUpHost> machine;
    IssuingPeer initiator;  // the offering device of a join, which holds a strong key
};

// The cases also fix the order of the checks. The agent's {"uri":5} is wrong in its params too,
// yet the answer is "forbidden", so the caller is judged before the params are read.
TEST_F(BootstrapPairing, RefusalsBeforeTheSetUpLeaveTheMachineAsItWas) {
    struct Case {
        const char* name;
        RemoteOp op;
        const char* params;
        RemoteCaller caller;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"the agent offering", RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})", RemoteCaller::agent,
         "forbidden"},
        {"the agent joining", RemoteOp::pair_complete, R"({"uri":5})", RemoteCaller::agent, "forbidden"},
        {"mcp offering", RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})", RemoteCaller::mcp,
         "forbidden"},
        {"relay_url a number", RemoteOp::pair_start, R"({"relay_url":5})", RemoteCaller::cli, "invalid_relay_url"},
        {"no relay_url", RemoteOp::pair_start, R"({})", RemoteCaller::cli, "invalid_relay_url"},
        {"params an array", RemoteOp::pair_start, R"(["https://relay.example/"])", RemoteCaller::cli,
         "invalid_relay_url"},
        {"relay over http", RemoteOp::pair_start, R"({"relay_url":"http://relay.example/"})", RemoteCaller::cli,
         "invalid_relay_url"},
        {"uri null", RemoteOp::pair_complete, R"({"uri":null})", RemoteCaller::cli, "invalid_json"},
        {"uri beside another member", RemoteOp::pair_complete,
         R"({"uri":"ct-pair://relay.example/LJNFUWS2LJNFUWS2LJNFUWS2LI","label":"x"})", RemoteCaller::cli,
         "invalid_json"},
        {"params a text", RemoteOp::pair_complete, R"("ct-pair://relay.example/LJNFUWS2LJNFUWS2LJNFUWS2LI")",
         RemoteCaller::cli, "invalid_json"},
        {"a bad uri", RemoteOp::pair_complete, R"({"uri":"ct-pair://relay.example/abc"})", RemoteCaller::cli,
         "invalid_pair_uri"},
    };
    // The cases share one machine on purpose: a refusal that left anything behind would show in
    // the checks after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteAnswer answer = pair(c.op, c.params, c.caller);
        EXPECT_EQ(bootstrap_answer_code(answer), c.code);
        // The message repeats the code and nothing else, so no part of the rejected input comes
        // back in the answer.
        EXPECT_EQ(answer.message, answer.code);
    }
    // The request itself is valid here; without a host there is nothing to set up, which has a
    // code of its own.
    EXPECT_EQ(bootstrap_answer_code(run(bootstrap_pairing(nullptr, RemoteOp::pair_start,
                                                Json::parse(R"({"relay_url":"https://relay.example/"})"),
                                                bootstrap_peer(RemoteCaller::cli), BootstrapPairingOptions{&queue, {}}))),
              "remote_unavailable");
    // These hold for all the refusals above together: no relay job, no vault, no runtime.
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_FALSE(machine->vault_exists());
    EXPECT_FALSE(remote_runtime_handle());
    // Taking the lock succeeds only if the refused calls have released it. A set-up lock left held
    // would block the next attempt, so the test gives it back as well.
    EXPECT_TRUE(machine->host->setup_lock.try_lock());
    machine->host->setup_lock.unlock();
}

TEST_F(BootstrapPairing, AnOfferRegistersTheNewDeviceAndIsRegisteredAtTheRelay) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so that the text searched for secrets below
    // is what the pairing itself logged.
    const RemoteAnswer answer = pair(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(bootstrap_answer_code(answer), "ok");
    const Json& reply = answer.result;

    const auto installed = remote_runtime_handle();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->account_id(), "acct-new");
    // The request had a trailing slash; the setting is stored without it, and the binding in the
    // reply uses the same form.
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    EXPECT_EQ(reply.at("sas"), "");
    EXPECT_EQ(reply.at("uri"), reply.at("qr_data"));
    EXPECT_FALSE(reply.contains("pair_error"));
    // The binding is compared as a whole, so an added or missing member fails. Its device id is
    // new in each run and is therefore taken from the installed runtime.
    EXPECT_EQ(reply.at("binding"), Json::parse(R"({"relay_url":"https://relay.example","device_id":")" +
                                               installed->own_device_id() + R"(","account_id":"acct-new"})"));
    EXPECT_EQ(reply.at("recovery_code"), kIssuedCode);
    // The new device holds a strong key: the owner confirmed the start.
    EXPECT_EQ(machine->confirmations(), std::vector<std::string>{"pair_start"});
    // The order matters: the registration makes the device known to the relay, the authentication
    // opens its session, and the offer is sent under that session. This is why the first job names
    // no device and the third does.
    EXPECT_EQ(ops(), (std::vector<RelayControlOp>{RelayControlOp::register_device, RelayControlOp::authenticate,
                                                  RelayControlOp::pair_start}));
    const auto jobs = relay.jobs();
    EXPECT_FALSE(jobs[0].device_id.has_value()) << "the registration needs no session";
    EXPECT_EQ(jobs[2].device_id, installed->own_device_id());

    // Neither the offer's token nor the issued code is logged or kept in a readable place.
    const std::string token(reply.at("token").get<ct::base::json::String>());
    // The token is taken from the reply, as it isn't known beforehand. Both secrets may reach the
    // caller in the answer but must not be found in the machine's kept data or in the log.
    for (const std::string& secret : {std::string(kIssuedCode), token}) {
        EXPECT_FALSE(kept_anywhere(secret));
        EXPECT_EQ(logged.find(secret), std::string::npos);
    }
    EXPECT_TRUE(machine->host->setup_lock.try_lock());
    machine->host->setup_lock.unlock();
}

TEST_F(BootstrapPairing, AFailedPairingStepIsAnsweredBesideTheBindingItLeft) {
    // This answer has to take effect over the accepted offer that SetUp scripted for the same
    // operation.
    relay.answer(RelayControlOp::pair_start, {relay_failure("rate_limited")});
    const RemoteAnswer answer = pair(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})");
    // The set-up has succeeded by now, so the answer stays "ok" and the failure travels in
    // pair_error. Answering with an error would hide from the caller that the device is already
    // bound.
    ASSERT_EQ(bootstrap_answer_code(answer), "ok");
    const auto installed = remote_runtime_handle();
    ASSERT_TRUE(installed);
    // The whole reply is compared: no uri, qr_data or token remains from the failed offer, while
    // the recovery code is still handed over because the registration that issued it went through.
    EXPECT_EQ(answer.result,
              Json::parse(R"({"sas":"","pair_error":"rate_limited","binding":{"relay_url":"https://relay.example",)"
                          R"("device_id":")" + installed->own_device_id() +
                          R"(","account_id":"acct-new"},"recovery_code":")" + std::string(kIssuedCode) + R"("})"));
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
}

// A join has no separate registration: completing the offer is what puts the device into the
// initiator's account. The tests of the offer expect "acct-new"; here the account must be the one
// the relay names in the completion.
TEST_F(BootstrapPairing, AJoinTakesTheNewDeviceIntoTheOfferingAccountAndSendsItsAccept) {
    relay.respond(RelayControlOp::pair_complete,
                  [this](const RelayControlJob& job) { return pair_completed(job, "acct-init", kRecoveryNow + 300); });
    // The array form of the intent.
    ::testing::internal::CaptureStderr();
    // The params are an array whose single element is the URI; the next test sends the object form
    // with "uri", and both must be taken.
    const RemoteAnswer answer = pair(RemoteOp::pair_complete, R"([")" + std::string(kBootstrapJoinUri) + R"("])");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(bootstrap_answer_code(answer), "ok");
    const Json& reply = answer.result;

    const auto installed = remote_runtime_handle();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->account_id(), "acct-init");
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    EXPECT_EQ(reply.at("state"), "waiting");
    EXPECT_EQ(reply.at("expires_at"), kRecoveryNow + 300);
    EXPECT_EQ(reply.at("sas").get<ct::base::json::String>().size(), 6u);
    EXPECT_EQ(reply.at("binding"), Json::parse(R"({"relay_url":"https://relay.example","device_id":")" +
                                               installed->own_device_id() + R"(","account_id":"acct-init"})"));
    // No account is created by a join, so there is no recovery code to pass on, and unlike the
    // offer it asks for no confirmation.
    EXPECT_FALSE(reply.contains("recovery_code"));
    EXPECT_TRUE(machine->confirmations().empty());

    // The completion comes first and without a session, as the device belongs to no account until
    // it is answered. The authentication then opens the session under which the accept goes out as
    // a message.
    EXPECT_EQ(ops(), (std::vector<RelayControlOp>{RelayControlOp::pair_complete, RelayControlOp::authenticate,
                                                  RelayControlOp::messages}));
    const auto jobs = relay.jobs();
    EXPECT_FALSE(jobs[0].device_id.has_value());
    const auto& body = std::get<ct::records::PairCompleteRequest>(jobs[0].command.params);
    // Shows the change of spelling: base32 in the URI, unpadded base64url in the request, the same
    // 16 bytes.
    EXPECT_EQ(body.token, kBootstrapTokenB64);
    EXPECT_EQ(body.joiner.device_id, installed->own_device_id());
    EXPECT_EQ(jobs[2].device_id, installed->own_device_id());
    EXPECT_FALSE(kept_anywhere(kBootstrapTokenB64));
    EXPECT_EQ(logged.find(kBootstrapTokenB64), std::string::npos);
    // The log is searched for the URI's own spelling too: the text after the last '/' is the
    // base32 token, which the search for the base64url form would miss.
    EXPECT_EQ(logged.find(kBootstrapJoinUri.substr(kBootstrapJoinUri.rfind('/') + 1)), std::string::npos);
}

TEST_F(BootstrapPairing, AJoinWhoseStepFailsKeepsTheBinding) {
    // An offer that expires as it is completed.
    relay.respond(RelayControlOp::pair_complete,
                  [this](const RelayControlJob& job) { return pair_completed(job, "acct-init", kRecoveryNow); });
    // The clock reads kRecoveryNow and the offer expires at kRecoveryNow, so an expiry equal to
    // the present time already counts as expired.
    const RemoteAnswer answer = pair(RemoteOp::pair_complete, R"({"uri":")" + std::string(kBootstrapJoinUri) + R"("})");
    ASSERT_EQ(bootstrap_answer_code(answer), "ok");
    const auto installed = remote_runtime_handle();
    ASSERT_TRUE(installed);
    // The relay had taken the device into the account before the step failed, so the binding to
    // "acct-init" is answered beside pair_error, with no recovery code.
    EXPECT_EQ(answer.result, Json::parse(R"({"sas":"","pair_error":"expired","binding":{"relay_url":)"
                                         R"("https://relay.example","device_id":")" +
                                         installed->own_device_id() + R"(","account_id":"acct-init"}})"));
}

// Here the set-up itself fails, so the answer is an error and not "ok" with pair_error. What
// differs between the cases is whether a vault was already written at that point.
TEST_F(BootstrapPairing, AFailedSetUpAnswersItsCodeAndStartsWhatItLeft) {
    struct Case {
        const char* name;
        RemoteOp op;
        std::string params;
        // Runs after the case's machine has been built, because a script may change that machine
        // as well as the relay.
        std::function<void()> script;
        const char* code;
        bool runtime_left;  // the set-up wrote the vault, which the start-up check then opens
    };
    const std::vector<Case> cases = {
        {"registration refused", RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})",
         [this] {
             relay.respond(RelayControlOp::register_device,
                           [](const RelayControlJob&) { return relay_failure("rate_limited"); });
         },
         "rate_limited", true},
        {"completion without an account", RemoteOp::pair_complete,
         R"({"uri":")" + std::string(kBootstrapJoinUri) + R"("})",
         [this] {
             // Takes an otherwise complete answer and removes only account_id, so that the refusal
             // can come from nothing but the missing account.
             relay.respond(RelayControlOp::pair_complete, [this](const RelayControlJob& job) {
                 std::string text = pair_completed(job, "acct-init", kRecoveryNow + 300);
                 Json value = Json::parse(text);
                 value["value"].erase("account_id");
                 return RelayAccounts::to_text(value);
             });
         },
         "invalid_remote_response", true},
        // Pairing makes no software identity: without the platform's keys no vault is made.
        {"no platform keys", RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})",
         [this] { machine->host->device_keys = nullptr; }, "remote_metadata_unavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a machine with nothing installed. The last one expects no runtime
        // although the two before it leave one, so nothing may carry over.
        machine = std::make_unique<FirstSetUpHost>(std::make_shared<ct::test::TestClock>(kRecoveryNow));
        machine->with_platform_keys();
        c.script();
        const RemoteAnswer answer = pair(c.op, c.params);
        EXPECT_EQ(bootstrap_answer_code(answer), c.code);
        EXPECT_EQ(answer.message, answer.code);
        const auto started = remote_runtime_handle();
        ASSERT_EQ(static_cast<bool>(started), c.runtime_left);
        if (started) {
            // The vault exists but no relay account does, so the runtime that was started carries
            // a placeholder account id with this prefix.
            EXPECT_TRUE(started->account_id().starts_with("unregistered:")) << started->account_id();
        }
        EXPECT_TRUE(machine->host->setup_lock.try_lock());
        machine->host->setup_lock.unlock();
    }
}

TEST_F(BootstrapPairing, ASetUpThatDoesNotFinishIsRemoteMetadataUnavailable) {
    // An exception inside the set-up must end as an answer with a code, with the set-up lock
    // released on the way out; the checks below cover both.
    machine->host->make_production = [](std::shared_ptr<const RemoteClock>) -> std::shared_ptr<HelperProduction> {
        throw std::runtime_error("no production");
    };
    const RemoteAnswer answer = pair(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})");
    EXPECT_EQ(bootstrap_answer_code(answer), "remote_metadata_unavailable");
    EXPECT_FALSE(remote_runtime_handle());
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_TRUE(machine->host->setup_lock.try_lock());
    machine->host->setup_lock.unlock();
}

// The request entry reaches the bootstrap for a permitted pairing request without a runtime.
// The start-up state is process-wide: the case runs in a child, which makes its own relay road
// on the process's queue (threads do not survive the fork).
TEST(BootstrapPairingEntry, APairingRequestWithoutARuntimeSetsRemoteApprovalUp) {
    // The child writes its results as one text joined by '|', and the parent splits and checks
    // them. An expectation failing in the child would not be counted by the parent's test run.
    const auto child = ct::test::run_in_child([](int out) {
        std::string report;
        {
            ct::test::LaneContext context;
            context.start(1);
            ct::test::ScriptedRelayJobs relay(relay_control_queue());
            boost::asio::co_spawn(boost::asio::make_strand(context.io()), relay.serve(), boost::asio::detached);
            relay.respond(RelayControlOp::register_device, [](const RelayControlJob& job) {
                const auto& device = std::get<ct::records::DeviceRegistration>(job.command.params).device;
                return R"({"kind":"registered","value":{"account_id":"acct-entry","device_id":")" + device.device_id +
                       R"("}})";
            });
            relay.answer(RelayControlOp::authenticate, {R"({"kind":"authenticated","value":{"account_id":"acct-entry"}})"});
            // The offer is made to fail so that the reply can be compared as text: a successful
            // one would carry a new token each time, while here only the device id varies.
            relay.answer(RelayControlOp::pair_start, {relay_failure("rate_limited")});
            FirstSetUpHost machine(std::make_shared<ct::test::TestClock>(kRecoveryNow));
            machine.with_platform_keys();
            // Exit code 1 stops the child here, and the parent's first assertion reports it.
            if (!install_remote_startup_context(machine.host))
                return 1;
            // Sends one request through the real entry and waits for it, so the requests run
            // strictly one after another. The result is the compact JSON on success and the bare
            // code on failure.
            const auto enter = [&](RemoteOp op, const char* params, RemoteCaller caller) {
                RemoteRequest request;
                request.op = op;
                request.params = JsonBox(Json::parse(params));
                request.extra = JsonBox(Json::object());
                auto promise = std::make_shared<std::promise<RemoteAnswer>>();
                auto done = promise->get_future();
                // The coroutine runs on the context's lane while this thread blocks in done.get().
                // Its lambda captures nothing and takes all it needs as parameters: those are
                // moved into the coroutine frame, whereas captures would be gone with the
                // temporary lambda once co_spawn returns.
                boost::asio::co_spawn(
                    boost::asio::make_strand(context.io()),
                    [](std::shared_ptr<std::promise<RemoteAnswer>> p, RemoteRequest r,
                       RemotePeer peer) -> boost::asio::awaitable<void> {
                        // The null argument stands for the absent runtime, which is the condition
                        // that leads a permitted pairing request to the bootstrap.
                        p->set_value(co_await enter_remote_request(std::move(r), nullptr, peer, dispatch_remote_op));
                    }(promise, std::move(request), bootstrap_peer(caller)),
                    boost::asio::detached);
                const RemoteAnswer answer = done.get();
                return answer.ok ? ct::base::json::to_std(ct::base::json::write_compact(answer.result)) : answer.code;
            };
            report += enter(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})", RemoteCaller::agent);
            report += "|" + enter(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})", RemoteCaller::hook);
            report += "|" + enter(RemoteOp::pair_start, R"({"relay_url":5})", RemoteCaller::cli);
            report += "|" + enter(RemoteOp::account_recover, R"({})", RemoteCaller::hook);
            report += "|" + enter(RemoteOp::pair_start, R"({"relay_url":"https://relay.example/"})", RemoteCaller::cli);
            const auto installed = remote_runtime_handle();
            // The device id is reported separately because the parent needs it to build the reply
            // it expects in parts[4].
            report += installed ? "|" + installed->own_device_id() : "|none";
            report += "|" + std::to_string(relay.jobs().size());
            // The runtime is taken down first, while the relay and the lane it may still be using
            // are running; those stop afterwards.
            reset_remote_for_tests();
            relay.stop();
            context.stop();
        }
        ct::test::write_all(out, report);
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    // Splits at each '|', and the text after the last one is a part too: five answers, the device
    // id and the job count make seven parts from six bars.
    const auto parts = [&] {
        std::vector<std::string> out;
        std::string::size_type from = 0;
        for (std::string::size_type bar; (bar = child.output.find('|', from)) != std::string::npos; from = bar + 1)
            out.push_back(child.output.substr(from, bar - from));
        out.push_back(child.output.substr(from));
        return out;
    }();
    ASSERT_EQ(parts.size(), 7u) << child.output;
    EXPECT_EQ(parts[0], "forbidden") << "the agent may pair, but not set remote approval up";
    EXPECT_EQ(parts[1], "forbidden");
    EXPECT_EQ(parts[2], "invalid_relay_url");
    EXPECT_EQ(parts[3], "forbidden") << "the recovery checks its caller itself";
    // This is a comparison of texts, so the order of members counts as well: they appear sorted by
    // name, at the top and inside the binding.
    EXPECT_EQ(parts[4], R"({"binding":{"account_id":"acct-entry","device_id":")" + parts[5] +
                            R"(","relay_url":"https://relay.example"},"pair_error":"rate_limited","sas":""})");
    // The four refused requests sent nothing to the relay; all three jobs come from the last one.
    EXPECT_EQ(parts[6], "3") << "registration, authentication, offer";
}

}  // namespace
}  // namespace ct::remote::testing
