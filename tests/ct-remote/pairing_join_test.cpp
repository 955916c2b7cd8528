// The binding that comes before a pairing through a relay this helper is not bound to yet, over
// a helper's real remote folder (vault, identity, approvals database) installed as the process's
// runtime, the real relay control queue and the scripted relay client answering from the
// model of the relay's accounts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/pairing/join.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "recovery_fixture.hpp"
#include "relay_pairing_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlJob;
using ct::records::RelayControlOp;

// 16 zero bytes in the pairing URI's base32.
constexpr std::string_view kJoinUri = "ct-pair://relay.example/AAAAAAAAAAAAAAAAAAAAAAAAAA";

// A test scripts `relay` and `accounts`, runs one binding through `call`, then reads back what
// changed: the installed runtime, the account rows, the relay URL setting and the jobs the relay
// saw. A rebinding installs a new runtime object, so comparing `remote_runtime_handle()` with the
// saved `runtime` tells whether one happened. Unless a test moves it, the helper starts under
// "acct-old".
class PairingJoin : public RecoveryRoadTest {
  protected:
    void SetUp() override {
        RecoveryRoadTest::SetUp();
        folder = &helper();
        // Held here as well as in the process, so a test can still question the first runtime
        // after a rebinding has replaced it.
        runtime = folder->outcome.runtime;
        host = install_helper_folder(*folder);
        // The pairing's relay task then leaves the relay alone: the client reports it connected.
        relay.before_answer([](const RelayControlJob& job) {
            // The hook acts on the two operations of the pairing step and passes over
            // authentication, registration and completion, which belong to the binding before it.
            if (job.command.op() != RelayControlOp::pair_start && job.command.op() != RelayControlOp::messages)
                return;
            // The runtime is looked up when the job arrives, not captured: after a rebinding the
            // saved `runtime` refuses its state lock, and the flag has to land on the one now
            // installed.
            if (auto current = remote_runtime_handle())
                if (auto state = current->lock_remote_state())
                    state->maps().relay_connected = true;
        });
        // Both pairing steps succeed by default, so a test scripts only the answers it wants to
        // differ.
        relay.answer(RelayControlOp::pair_start, {pair_started_answer("pair-9")});
        relay.answer(RelayControlOp::messages, {accepted_envelopes(1)});
        make_pairing_peer(initiator, "dev-initiator");
    }
    void TearDown() override {
        // The process-wide runtime is dropped before the base fixture tears down, so it does not
        // stay installed into the next test.
        reset_remote_for_tests();
        RecoveryRoadTest::TearDown();
    }

    // `params` must be well-formed JSON text, since it is parsed before the call under test. The
    // "invalid_json" cases are therefore well-formed objects whose member is missing or of the
    // wrong type.
    ct::base::Result<Json> call(PairingJoinMode mode, const std::string& params,
                                RemoteCaller caller = RemoteCaller::cli) {
        return run(join_pairing_via_relay(host, caller, mode, Json::parse(params), runtime,
                                          PairingJoinOptions{&queue, {}}));
    }

    // Operations in the order the relay received them, so comparing the list checks the sequence
    // as well as the set.
    std::vector<RelayControlOp> ops() const {
        std::vector<RelayControlOp> out;
        for (const auto& job : relay.jobs())
            out.push_back(job.command.op());
        return out;
    }

    // Whether the reservation is still on the folder's first runtime.
    std::string reservation() { return recovery_outcome(require_unpaired_mark(*runtime)); }

    // Reads "(none)" while no relay URL has been stored.
    std::string relay_url_setting() { return installed_relay_url_setting(); }

    // Passing no account scripts a completion the helper cannot bind to. `expires_at` is an
    // absolute time on the same scale as `kRecoveryNow`, not a duration.
    std::string pair_completed(const RelayControlJob& job, std::optional<std::string> account, std::int64_t expires_at) {
        return relay_pair_completed(accounts, job, initiator.record, std::move(account), expires_at);
    }

    // Not owned: it points at the folder that `helper()` returns by reference.
    HelperFolder* folder = nullptr;
    std::shared_ptr<RemoteRuntime> runtime;
    // Carries `setup_lock`, which tests try after a call to see that it was released.
    std::shared_ptr<RemoteHostState> host;
    // The offering device, which holds the strong key the six-digit code needs.
    IssuingPeer initiator;
};

// Every refusal here must come before the first relay job. The state checks at the end cover all
// the calls together, since they share one fixture.
TEST_F(PairingJoin, RefusalsBeforeTheRelayChangeNothing) {
    struct Case {
        const char* name;
        PairingJoinMode mode;
        const char* params;
        RemoteCaller caller;
        const char* code;
    };
    // The forbidden rows fix the order of the checks. The agent's `{"uri":5}` would be
    // "invalid_json" from the cli, and the hook's `{}` would be "invalid_relay_url", yet both
    // answer "forbidden", so the caller is judged before the parameters. The mcp and relay rows
    // send usable parameters, so only the caller can be the cause.
    const std::vector<Case> cases = {
        {"agent joining", PairingJoinMode::join, R"({"uri":5})", RemoteCaller::agent, "forbidden"},
        {"hook offering", PairingJoinMode::offer, R"({})", RemoteCaller::hook, "forbidden"},
        {"mcp joining", PairingJoinMode::join, R"({"uri":"ct-pair://relay.example/AAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         RemoteCaller::mcp, "forbidden"},
        {"relay offering", PairingJoinMode::offer, R"({"relay_url":"https://relay.example/"})", RemoteCaller::relay,
         "forbidden"},
        {"uri a number", PairingJoinMode::join, R"({"uri":5})", RemoteCaller::cli, "invalid_json"},
        {"no uri", PairingJoinMode::join, R"({})", RemoteCaller::cli, "invalid_json"},
        {"a bad uri", PairingJoinMode::join, R"({"uri":"ct-pair://relay.example/abc"})", RemoteCaller::cli,
         "invalid_pair_uri"},
        {"no relay_url", PairingJoinMode::offer, R"({})", RemoteCaller::cli, "invalid_relay_url"},
        {"relay_url a number", PairingJoinMode::offer, R"({"relay_url":5})", RemoteCaller::cli, "invalid_relay_url"},
        {"relay_url over http", PairingJoinMode::offer, R"({"relay_url":"http://relay.example/"})", RemoteCaller::cli,
         "invalid_relay_url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recovery_outcome(call(c.mode, c.params, c.caller)), c.code);
    }
    // Without the service's start-up state, and on a runtime that is no longer the installed one.
    EXPECT_EQ(recovery_outcome(run(join_pairing_via_relay(nullptr, RemoteCaller::cli, PairingJoinMode::join,
                                                          Json::parse(R"({"uri":5})"), runtime))),
              "remote_unavailable");
    // This folder's runtime is not the installed one. Its parameters are valid, so the mismatch
    // alone decides. The call with no host sent a bad `uri` instead, which shows that the missing
    // host is noticed before the parameters are read.
    HelperFolder other;
    EXPECT_EQ(recovery_outcome(run(join_pairing_via_relay(host, RemoteCaller::cli, PairingJoinMode::offer,
                                                          Json::parse(R"({"relay_url":"https://relay.example/"})"),
                                                          other.outcome.runtime, PairingJoinOptions{&queue, {}}))),
              "remote_identity_changed");
    EXPECT_TRUE(relay.jobs().empty());
    // This code means the runtime carries no reservation: `require_unpaired_mark` fails when the
    // mark is absent. After a refusal it is the wanted answer.
    EXPECT_EQ(reservation(), "pairing_requires_unpaired_device");
    EXPECT_EQ(remote_runtime_handle(), runtime);
    // A successful `try_lock` takes the lock, so it has to be given back at once.
    EXPECT_TRUE(host->setup_lock.try_lock());
    host->setup_lock.unlock();
}

TEST_F(PairingJoin, AnOfferFromADeviceTheRelayDoesNotKnowRegistersItAndRebindsTheHelper) {
    accounts.place(folder->device_id(), "");  // the model answers "unauthorized" for no account
    relay.respond(RelayControlOp::authenticate, [this](const RelayControlJob& job) -> std::string {
        const auto& device = std::get<0>(job.command.params);
        const auto account = accounts.account_of(device.device_id);
        // A device missing from the model and one placed under an empty account are refused alike.
        // The same handler serves both authentications: the first finds no account, the second
        // finds the one registration has placed.
        if (!account || account->empty())
            return relay_failure("unauthorized");
        return accounts.authenticate(job);
    });
    relay.respond(RelayControlOp::register_device, [this](const RelayControlJob&) -> std::string {
        const auto device_id = folder->device_id();
        // The model must learn the account before the answer goes out, or the authentication that
        // follows the registration would be refused too.
        accounts.place(device_id, "acct-new");
        return R"({"kind":"registered","value":{"account_id":"acct-new","device_id":")" + device_id +
               R"(","recovery_code":"new-account-code"}})";
    });
    const auto reply = call(PairingJoinMode::offer, R"({"relay_url":"https://relay.example/"})");
    ASSERT_EQ(recovery_outcome(reply), "ok");

    const auto installed = remote_runtime_handle();
    ASSERT_NE(installed, runtime);
    EXPECT_EQ(installed->account_id(), "acct-new");
    EXPECT_EQ(installed->own_device_id(), folder->device_id());
    // The replaced runtime refuses its state lock, so code still holding the old handle cannot
    // work on state under the former account.
    EXPECT_EQ(recovery_outcome(runtime->lock_remote_state()), "remote_identity_changed");
    EXPECT_EQ(folder->row_accounts(), std::vector<std::string>{"acct-new"});
    EXPECT_EQ(relay_url_setting(), "https://relay.example");

    EXPECT_EQ(reply->at("binding"), Json::parse(R"({"relay_url":"https://relay.example","device_id":")" +
                                                folder->device_id() + R"(","account_id":"acct-new"})"));
    // The code is handed on from the registration answer. Bindings that register nothing leave the
    // member out.
    EXPECT_EQ(reply->at("recovery_code"), "new-account-code");
    EXPECT_TRUE(reply->contains("uri"));
    EXPECT_FALSE(reply->contains("pair_error"));
    // Authentication refused, registration without a session, then the offer under the new account.
    EXPECT_EQ(ops(), (std::vector<RelayControlOp>{RelayControlOp::authenticate, RelayControlOp::register_device,
                                                  RelayControlOp::authenticate, RelayControlOp::pair_start}));
    const auto jobs = relay.jobs();
    // The second job is the registration. It carries no session device, because the relay has just
    // refused to authenticate this one; the device is named in the body instead.
    EXPECT_FALSE(jobs[1].device_id.has_value());
    EXPECT_EQ(std::get<ct::records::DeviceRegistration>(jobs[1].command.params).device.device_id, folder->device_id());
    EXPECT_TRUE(host->setup_lock.try_lock());
    host->setup_lock.unlock();
}

// When the relay answers with the account already held, the runtime stays in place and the
// reservation is lifted from it, but the relay URL is still stored.
TEST_F(PairingJoin, AnOfferUnderTheAccountTheHelperHoldsRebindsNothing) {
    const auto reply = call(PairingJoinMode::offer, R"({"relay_url":"https://relay.example/"})");
    ASSERT_EQ(recovery_outcome(reply), "ok");
    EXPECT_EQ(remote_runtime_handle(), runtime);
    EXPECT_EQ(reservation(), "pairing_requires_unpaired_device");
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    EXPECT_EQ(reply->at("binding").at("account_id"), "acct-old");
    EXPECT_FALSE(reply->contains("recovery_code"));
    // The first authentication finds out the account for the binding, the second opens the session
    // for the offer, even though nothing changed in between.
    EXPECT_EQ(ops(), (std::vector<RelayControlOp>{RelayControlOp::authenticate, RelayControlOp::authenticate,
                                                  RelayControlOp::pair_start}));
    EXPECT_EQ(relay.jobs()[2].device_id, folder->device_id());
}

// The relay's answer decides the account: the device authenticates without registering, so the
// helper moves from "acct-old" to "acct-other" and no recovery code appears.
TEST_F(PairingJoin, AnOfferAuthenticatedUnderAnotherAccountMovesTheHelperThere) {
    accounts.place(folder->device_id(), "acct-other");
    const auto reply = call(PairingJoinMode::offer, R"({"relay_url":"https://relay.example/"})");
    ASSERT_EQ(recovery_outcome(reply), "ok");
    ASSERT_NE(remote_runtime_handle(), runtime);
    EXPECT_EQ(remote_runtime_handle()->account_id(), "acct-other");
    EXPECT_EQ(reply->at("binding").at("account_id"), "acct-other");
    EXPECT_FALSE(reply->contains("recovery_code"));
}

// These failures come after the reservation was made and the relay was asked, so the call has to
// undo its mark and leave runtime, rows and setting as they were.
TEST_F(PairingJoin, ARelayPhaseFailureGivesTheReservationBack) {
    struct Case {
        const char* name;
        PairingJoinMode mode;
        // Run just before its own call, since the scripts replace handlers on the one shared
        // relay.
        std::function<void()> script;
        const char* code;
    };
    const std::string device_id = folder->device_id();
    // Refusing authentication this way sends an offer on to registration, which the first two
    // cases then make fail.
    const auto unknown = [this] {
        relay.respond(RelayControlOp::authenticate,
                      [](const RelayControlJob&) { return relay_failure("unknown_token"); });
    };
    const std::vector<Case> cases = {
        {"registration naming another device", PairingJoinMode::offer,
         [&] {
             unknown();
             relay.respond(RelayControlOp::register_device, [](const RelayControlJob&) -> std::string {
                 return R"({"kind":"registered","value":{"account_id":"acct-new","device_id":"dev-else"}})";
             });
         },
         "invalid_remote_response"},
        {"registration refused", PairingJoinMode::offer,
         [&] {
             unknown();
             relay.respond(RelayControlOp::register_device,
                           [](const RelayControlJob&) { return relay_failure("rate_limited"); });
         },
         "rate_limited"},
        {"completion without an account", PairingJoinMode::join,
         [&] {
             // The expiry is well ahead, so the missing account alone makes this answer invalid.
             relay.respond(RelayControlOp::pair_complete,
                           [this](const RelayControlJob& job) { return pair_completed(job, std::nullopt, kRecoveryNow + 300); });
         },
         "invalid_remote_response"},
        {"completion refused", PairingJoinMode::join,
         [&] {
             relay.respond(RelayControlOp::pair_complete,
                           [](const RelayControlJob&) { return relay_failure("rate_limited"); });
         },
         "rate_limited"},
        {"authentication failing otherwise", PairingJoinMode::join,
         [&] {
             // Only a refusal that says the device is not known leads on to another step.
             // "rate_limited" does not, so the call ends with that code.
             relay.respond(RelayControlOp::authenticate,
                           [](const RelayControlJob&) { return relay_failure("rate_limited"); });
         },
         "rate_limited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        // Jobs pile up across the cases, so progress is measured against the count before this
        // call.
        const auto before = relay.jobs().size();
        const std::string params = c.mode == PairingJoinMode::join ? R"({"uri":")" + std::string(kJoinUri) + R"("})"
                                                                   : R"({"relay_url":"https://relay.example/"})";
        EXPECT_EQ(recovery_outcome(call(c.mode, params)), c.code);
        // Shows that the relay was really reached, unlike the refusals made beforehand.
        EXPECT_GT(relay.jobs().size(), before);
        EXPECT_EQ(reservation(), "pairing_requires_unpaired_device");
        // The first runtime still grants its lock, so it was not retired by the failed attempt.
        EXPECT_EQ(recovery_outcome(runtime->lock_remote_state()), "ok");
        EXPECT_EQ(remote_runtime_handle(), runtime);
        EXPECT_EQ(relay_url_setting(), "(none)");
        // Puts back the model's own answer. Without this, the "unknown_token" script of the
        // registration cases would carry over into the completion cases. The other handlers need
        // no reset, as a case that reaches them sets its own.
        relay.respond(RelayControlOp::authenticate, [this](const RelayControlJob& job) { return accounts.authenticate(job); });
    }
    EXPECT_EQ(folder->row_accounts(), std::vector<std::string>{"acct-old"});
}

TEST_F(PairingJoin, AJoinTakesTheHelperIntoTheOfferingAccountAndSendsItsAccept) {
    // The relay does not know this device yet: the completion goes without a session.
    relay.respond(RelayControlOp::authenticate, [this](const RelayControlJob& job) -> std::string {
        const auto account = accounts.account_of(std::get<0>(job.command.params).device_id);
        // "acct-old" counts as unknown here, so the first authentication fails and the one after
        // the completion passes only once the model has the device under another account.
        if (!account || *account == "acct-old")
            return relay_failure("unknown_token");
        return accounts.authenticate(job);
    });
    relay.respond(RelayControlOp::pair_complete,
                  [this](const RelayControlJob& job) { return pair_completed(job, "acct-init", kRecoveryNow + 300); });
    const auto reply = call(PairingJoinMode::join, R"({"uri":")" + std::string(kJoinUri) + R"(","label":"ignored"})");
    ASSERT_EQ(recovery_outcome(reply), "ok");

    const auto installed = remote_runtime_handle();
    ASSERT_NE(installed, runtime);
    EXPECT_EQ(installed->account_id(), "acct-init");
    EXPECT_EQ(folder->row_accounts(), std::vector<std::string>{"acct-init"});
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    EXPECT_EQ(reply->at("state"), "waiting");
    EXPECT_EQ(reply->at("expires_at"), kRecoveryNow + 300);
    EXPECT_EQ(reply->at("sas").get<ct::base::json::String>().size(), 6u);
    EXPECT_EQ(reply->at("binding"), Json::parse(R"({"relay_url":"https://relay.example","device_id":")" +
                                                folder->device_id() + R"(","account_id":"acct-init"})"));
    EXPECT_FALSE(reply->contains("recovery_code"));

    // The closing `messages` job carries the accept. It comes after a fresh authentication,
    // because the device now belongs to the offering account.
    EXPECT_EQ(ops(), (std::vector<RelayControlOp>{RelayControlOp::authenticate, RelayControlOp::pair_complete,
                                                  RelayControlOp::authenticate, RelayControlOp::messages}));
    const auto jobs = relay.jobs();
    EXPECT_FALSE(jobs[1].device_id.has_value());
    const auto& body = std::get<ct::records::PairCompleteRequest>(jobs[1].command.params);
    // The relay gets the same 16 bytes in a denser encoding: 128 bits take 26 characters at five
    // bits each in the URI, and 22 at six bits each here.
    EXPECT_EQ(body.token, "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(body.joiner.device_id, folder->device_id());
    EXPECT_EQ(jobs[3].device_id, folder->device_id());
}

// The default model authenticates the device under "acct-old", so the completion travels in its
// session instead of without one.
TEST_F(PairingJoin, AKnownJoiningDeviceCompletesInItsSession) {
    relay.respond(RelayControlOp::pair_complete,
                  [this](const RelayControlJob& job) { return pair_completed(job, "acct-init", kRecoveryNow + 300); });
    const auto reply = call(PairingJoinMode::join, R"({"uri":")" + std::string(kJoinUri) + R"("})");
    ASSERT_EQ(recovery_outcome(reply), "ok");
    EXPECT_EQ(relay.jobs()[1].device_id, folder->device_id());
}

TEST_F(PairingJoin, AFailedPairingStepKeepsTheBindingAndReportsItsCode) {
    // An expiry equal to `kRecoveryNow` already counts as expired, where 300 more gives a waiting
    // pairing.
    relay.respond(RelayControlOp::pair_complete,
                  [this](const RelayControlJob& job) { return pair_completed(job, "acct-init", kRecoveryNow); });
    const auto reply = call(PairingJoinMode::join, R"({"uri":")" + std::string(kJoinUri) + R"("})");
    // The call still succeeds: the helper was rebound before the pairing step failed, so the
    // failure is reported in `pair_error` beside the binding and does not undo it.
    ASSERT_EQ(recovery_outcome(reply), "ok");
    EXPECT_EQ(*reply, Json::parse(R"({"sas":"","pair_error":"expired","binding":{"relay_url":"https://relay.example",)"
                                  R"("device_id":")" + folder->device_id() + R"(","account_id":"acct-init"}})"));
    ASSERT_NE(remote_runtime_handle(), runtime);
    EXPECT_EQ(remote_runtime_handle()->account_id(), "acct-init");
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    // The keys come after `sas` in ascending order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply->items())
        keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pair_error", "sas"}));
}

TEST_F(PairingJoin, AHelperHoldingWorkIsNotReserved) {
    // A copy of the helper's own record under another id gives a complete device row without
    // building a second identity.
    auto peer = folder->own();
    peer.device_id = "dev-peer";
    {
        // The connection lives only in this block, so it is closed before the call under test
        // works on the same database.
        auto connection = store::open_state_store(folder->dir / std::string(store::kStateFileName));
        ASSERT_TRUE(connection.ok());
        ASSERT_EQ(recovery_outcome(store::insert_device(*connection, peer, "acct-old", kRecoveryNow)), "ok");
    }
    const auto before = relay.jobs().size();
    EXPECT_EQ(recovery_outcome(call(PairingJoinMode::join, R"({"uri":")" + std::string(kJoinUri) + R"("})")),
              "pairing_requires_unpaired_device");
    // The second device row stops the call at the reservation, before any relay job.
    EXPECT_EQ(relay.jobs().size(), before);
    // The same code has two sources here: the call returned it because the helper has another
    // device, and this lookup returns it because no mark was left behind.
    EXPECT_EQ(reservation(), "pairing_requires_unpaired_device");
}

}  // namespace
}  // namespace ct::remote::testing
