// The owner's pairing operations through the request entry and the dispatcher, over real
// runtimes and approvals databases: the offer with and without a relay, a device's accept, and
// every form of confirmation, the relay's part through the process's relay control queue
// answered by the scripted relay client, the owner's answers and the agent's dialog scripted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "ct-records/relay_bodies.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/pairing/finish_relay.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "relay_pairing_fixture.hpp"
#include "support/pairing_test_device.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;
using ct::records::RemoteOp;

// The callers differ only in their kind; time budget and process id are the same. A different
// outcome for the agent and the command line therefore comes from the kind alone.
RemotePeer caller_of(RemoteCaller kind) { return RemotePeer{kCallerRuntimeBudgetSeconds, 0, 4242, kind}; }

// The dispatcher validates the relay URLs it is given on the process's queue: the scripted
// relay client answers that one, fresh for each test.
class PairingRecoveryOps : public ::testing::Test, public ct::test::RelayRoad {
  protected:
    // Puts a fresh relay control queue in place of the process's one, starts the scripted client
    // on it, and only then builds the two devices. Reversing the first two steps would tie the
    // client to a queue that is about to be replaced.
    void SetUp() override {
        replace_relay_control_queue_for_tests(std::make_unique<RelayControlQueue>(
            std::make_shared<ct::base::SystemClock>(), std::make_shared<ct::base::TimerSleeper>()));
        process_relay = std::make_unique<ct::test::ScriptedRelayJobs>(relay_control_queue());
        context.start(1);
        // The client serves the queue on the context's thread while the test's own thread waits
        // inside an operation. Without a second thread nobody would answer the job the operation
        // is waiting for.
        boost::asio::co_spawn(boost::asio::make_strand(context.io()), process_relay->serve(), boost::asio::detached);
        // These answers let each relay step succeed. A test that needs a failure sets its own
        // answer for that one operation and keeps the rest.
        process_relay->answer(RelayControlOp::authenticate, {kPairAuthenticated});
        process_relay->answer(RelayControlOp::pair_start, {pair_started_answer("pr-7")});
        process_relay->answer(RelayControlOp::messages, {accepted_envelopes(1)});
        process_relay->answer(RelayControlOp::pair_finish, {R"({"kind":"ok","value":{"ok":true}})"});
        make_pairing_peer(a, "dev-a");
        make_pairing_peer(b, "dev-b");
        report_relay_connected(a);
        report_relay_connected(b);
    }
    // Takes things down in the reverse order of their use: first the runtimes, which can still
    // place jobs, then the client that answers them, then the thread, and the queue last of all.
    void TearDown() override {
        for (IssuingPeer* peer : {&a, &b})
            if (peer->rt)
                peer->rt->runtime.reset();
        EXPECT_TRUE(process_relay->stop());
        context.stop();
        replace_relay_control_queue_for_tests(nullptr);
    }

    // Sends the operation through the request entry and the dispatcher, just as a caller's request
    // would go, and runs it to its end. The caller is the command line unless a test names another
    // one.
    RemoteAnswer call(IssuingPeer& peer, RemoteOp op, Json params, RemotePeer caller = caller_of(RemoteCaller::cli)) {
        RemoteRequest request;
        request.op = op;
        request.params = JsonBox(std::move(params));
        request.extra = JsonBox(Json::object());
        return run(enter_remote_request(std::move(request), peer.rt->runtime, caller, dispatch_remote_op));
    }
    // Gives "ok" or the refusal's code, so one string comparison covers both outcomes.
    static std::string code(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

    // Writes a settings row even for an empty URL. That matters because the presence of the row
    // decides whether an offer goes through the relay.
    static void set_relay_setting(IssuingPeer& peer, std::string_view url) {
        peer.with_db([&](store::RemoteStore& db, StateGuard&) {
            ASSERT_TRUE(store::put_setting_text(db, "relay_url", url, "local", kIssueNow).ok());
        });
    }

    // Keeps the order in which the jobs came in, so the last element is the latest job of that
    // operation.
    std::vector<ct::records::RelayControlJob> process_jobs(RelayControlOp op) const {
        std::vector<ct::records::RelayControlJob> out;
        for (ct::records::RelayControlJob& job : process_relay->jobs())
            if (job.command.op() == op)
                out.push_back(std::move(job));
        return out;
    }

    // A offers through the relay and B joins it: both hold the relay pairing with the same code.
    std::string paired_through_relay() {
        // The setting and the parameter name different relays on purpose: the setting only makes
        // the offer go through a relay, and the parameter says which one.
        set_relay_setting(a, "https://relay.example");
        const RemoteAnswer offer =
            call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"http://127.0.0.1:8787/"})"));
        EXPECT_TRUE(offer.ok) << offer.code;
        // The offer carries the token as base64url text, while the joining side works on the raw
        // bytes.
        const auto token = ct::base::base64url_decode(offer.result.at("token").get<ct::base::json::String>()).value();
        // Built by hand in place of the relay's reply to the joining device. It must carry the id
        // "pr-7" that the scripted pair_start gave out, and A's own record as the initiator, or
        // the two sides would not hold the same pairing.
        ct::records::PairCompleteResponse completion;
        completion.pairing_id = "pr-7";
        completion.initiator = a.record;
        completion.account_id = std::string("acct-1");
        completion.extra_fields["expires_at"] = kIssueNow + 600;
        // Calls the joining step directly instead of pair_complete with a `uri`, because that
        // operation answers "remote_unavailable" in this process.
        const auto joined =
            run(finish_pairing_with_relay(b.rt->runtime, validate_relay_url("http://127.0.0.1:8787/").value(),
                                          ct::base::SecretBuffer(std::span(token)), completion));
        EXPECT_TRUE(joined.ok()) << ct::test::relay_code(joined);
        // The accept reaches A as the relay client would hand it over.
        const auto accept = last_sent_envelope();
        EXPECT_EQ(ct::test::code_of(handle_inbound_envelope(a.runtime(), accept)), "ok");
        // An empty string stands for a failed join, so a caller can stop on it instead of going on
        // with a code that does not exist.
        return joined ? std::string(joined->at("sas").get<ct::base::json::String>()) : std::string();
    }
    // Returns a copy of the latest request, so a test can keep one and compare it with a later
    // one.
    ct::records::PairFinishRequest last_finish() const {
        const auto finishes = process_jobs(RelayControlOp::pair_finish);
        EXPECT_FALSE(finishes.empty());
        // With no finish at all, `size() - 1` wraps round to a huge index, and at() then throws
        // instead of reading past the end.
        return std::get<ct::records::PairFinishRequest>(finishes.at(finishes.size() - 1).command.params);
    }
    // Gives what one device last handed to the relay. Tests pass it to the other device's handler
    // themselves and so play the relay's part of delivering it.
    ct::records::Envelope last_sent_envelope() const {
        const auto messages = process_jobs(RelayControlOp::messages);
        EXPECT_FALSE(messages.empty());
        return std::get<ct::records::SendMessagesRequest>(messages.back().command.params).envelopes.at(0);
    }

    // A relay pairing set in place on `peer` with `candidate` as the other device.
    static void install_relay_pairing(IssuingPeer& peer, const ct::records::DeviceRecord& candidate, bool joining,
                                      std::string sas = "123456") {
        // Writes the pairing straight into the state, so a test can begin at the confirmation
        // without an offer, a join or any relay job before it.
        peer.with_db([&](store::RemoteStore&, StateGuard& state) {
            auto& slot = state.maps().pairing;
            // Clears whatever pairing the slot held, so a test can call this again on the same
            // peer and start from unconfirmed flags.
            slot.drop();
            PendingPairing& pending = slot.pending.emplace();
            pending.token = ct::base::SecretBuffer(16);
            pending.candidate = candidate;
            pending.sas = sas;
            // The second value says which side `peer` is on. It decides which flag its own
            // confirmation sets: `terminal_confirmed` for the offering side, `peer_confirmed` for
            // the joining one.
            pending.relay = RelayPairing{"pr-7", joining, validate_relay_url("http://127.0.0.1:8787/").value()};
            // Shorter than the 600 seconds of a real offer: at kIssueNow + 301 this pairing is
            // past its end.
            pending.expires_at = kIssueNow + 300;
        });
    }
    // `confirmed` is a Json value and not a bool so that a test can also send a wrong type, such
    // as the text "yes".
    static Json intent(const std::string& sas, Json confirmed = true, bool exclude_global = false) {
        Json params = Json::object();
        params["sas"] = ct::base::json::text(sas);
        params["confirmed"] = std::move(confirmed);
        params["exclude_global"] = exclude_global;
        return params;
    }
    static std::int64_t device_rows(IssuingPeer& peer, const std::string& id) {
        return peer.number("SELECT COUNT(*) FROM devices WHERE id=?1", {store::SqlValue(id)});
    }

    std::unique_ptr<ct::test::ScriptedRelayJobs> process_relay;
    IssuingPeer a;
    IssuingPeer b;
};

// The same operation has two roads. With no relay setting, the device makes the offer alone and
// contacts nobody; with one, it also registers the offer at the relay. Each road judges the URL by
// its own rule.
TEST_F(PairingRecoveryOps, AnOfferIsMadeAloneWithoutARelaySettingAndRegisteredWithOne) {
    // The parameter must be text, whatever the setting.
    for (const char* params :
         {R"({})", R"({"relay_url":5})", R"({"relay_url":null})", R"(["https://relay.example"])"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(code(call(a, RemoteOp::pair_start, Json::parse(params))), "invalid_relay_url");
    }

    const RemoteAnswer alone = call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example"})"));
    ASSERT_TRUE(alone.ok) << alone.code;
    std::vector<std::string> keys;
    for (const auto& [key, value] : alone.result.items())
        keys.emplace_back(key);
    // The offer made alone has exactly these six fields. There is no `binding`, which only an
    // offer registered at a relay carries.
    EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "offer", "qr_data", "sas", "token", "uri"}));
    // The code is worked out with the other device's record, and no device has accepted yet, so
    // there is nothing to show.
    EXPECT_EQ(alone.result.at("sas"), "");
    EXPECT_EQ(alone.result.at("uri"), alone.result.at("qr_data"));
    EXPECT_EQ(alone.result.at("expires_at"), kIssueNow + 600);
    EXPECT_TRUE(alone.result.at("uri").get<ct::base::json::String>().starts_with("ct-pair://relay.example/"));
    // No jobs means the relay was not even asked to authenticate.
    EXPECT_TRUE(process_relay->jobs().empty());
    EXPECT_FALSE(pending_view(a)->pairing_id.has_value());
    // Without a relay the offer's own rule judges the text.
    EXPECT_EQ(code(call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example/"})"))),
              "invalid_relay_url");

    // A setting, even an empty one, sends the offer through the relay the parameter names.
    set_relay_setting(a, "");
    const RemoteAnswer registered =
        call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example/"})"));
    // The text with a final slash was refused a moment ago and is taken now; only the setting has
    // changed in between.
    ASSERT_TRUE(registered.ok) << registered.code;
    EXPECT_EQ(registered.result.at("binding"),
              Json::parse(R"({"relay_url":"https://relay.example/","device_id":"dev-a","account_id":"acct-1"})"));
    // Authentication comes first and the registration follows as the second job, which is why
    // jobs()[1] is looked at below.
    EXPECT_EQ(process_relay->ops(), (std::vector<std::string>{"authenticate", "pair_start"}));
    EXPECT_EQ(process_relay->jobs()[1].relay_url, "https://relay.example/");
    EXPECT_EQ(pending_view(a)->pairing_id, std::optional<std::string>("pr-7"));
    // The token given to the owner is the one the device keeps, so an accept made from this offer
    // can be matched to it.
    EXPECT_EQ(pending_view(a)->token_b64, registered.result.at("token"));
    // The owner confirmed the start: this device has a strong key.
    ASSERT_EQ(a.rt->production->confirmations.size(), 1u);
    // There is one confirmation in all, though two offers were made: the one without a relay asked
    // the owner nothing.
    EXPECT_EQ(a.rt->production->confirmations[0].first, "pair_start");

    // Through the relay, the relay link's rule judges it, before any job.
    EXPECT_EQ(code(call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example:8443/"})"))),
              "invalid_relay_url");
    // Still the two jobs from before, so the refused URL never got as far as the queue.
    EXPECT_EQ(process_relay->jobs().size(), 2u);

    // The relay's refusal is the operation's answer; the new offer stays, unregistered.
    process_relay->answer(RelayControlOp::pair_start, {relay_failure("rate_limited")});
    EXPECT_EQ(code(call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example/"})"))),
              "rate_limited");
    ASSERT_TRUE(pending_view(a).has_value());
    // The offer registered as "pr-7" is gone: the new one took its place before the relay was
    // asked, and it has no id because the relay refused it.
    EXPECT_FALSE(pending_view(a)->pairing_id.has_value());
}

// Follows an accept that reaches the helper without a relay, and then the ways its confirmation
// can come in: from the owner, from the device through the agent, and in a form the command line
// may not use.
TEST_F(PairingRecoveryOps, AnAcceptHandedOverIsJoinedAndTheConfirmationsEachTakeTheirRoad) {
    ct::test::PairingTestDevice phone("dev-phone");
    ct::test::PairingTestDevice second("dev-phone-2");
    // Makes a new offer and lets the device accept it, so each use starts a pairing with a fresh
    // token. The device works out the code on its own from the token and A's record; the
    // comparison shows that both sides reach the same one.
    const auto offered = [&](ct::test::PairingTestDevice& device) {
        const RemoteAnswer offer =
            call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example"})"));
        EXPECT_TRUE(offer.ok) << offer.code;
        const std::string token(offer.result.at("token").get<ct::base::json::String>());
        const RemoteAnswer joined = call(a, RemoteOp::pair_complete, Json::parse(device.accept_text(token)));
        EXPECT_TRUE(joined.ok) << joined.code;
        EXPECT_EQ(joined.result, Json::object({{"sas", ct::base::json::text(device.sas(token, a.record))}}));
        return device.sas(token, a.record);
    };

    // Joining another computer's offer needs the start-up state of a helper run as a service,
    // which this process has not installed, whatever `uri` holds.
    for (const char* params : {R"({"uri":null})", R"({"uri":"ct-pair://relay.example/AAAA"})",
                               R"({"uri":5,"token":"x"})"}) {
        SCOPED_TRACE(params);
        // The third case would be bad input by its types, yet it gets the same code: the presence
        // of `uri` alone picks this road.
        EXPECT_EQ(code(call(a, RemoteOp::pair_complete, Json::parse(params))), "remote_unavailable");
    }

    // The owner's "no" leaves the pairing as it was; a `confirmed` that is no boolean is refused.
    std::string sas = offered(phone);
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas, false))), "user_cancelled");
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas, "yes"))), "invalid_json");
    ASSERT_TRUE(pending_view(a).has_value());
    // The same pairing and code are used for the next steps, so neither refusal may cost the owner
    // a new start.
    EXPECT_EQ(pending_view(a)->sas, std::optional<std::string>(sas));

    // The phone's signed confirmation handed over by the agent, then the owner's typed code.
    ASSERT_EQ(code(call(a, RemoteOp::pair_confirm, ct::records::to_value(phone.confirm(sas)),
                        caller_of(RemoteCaller::agent))),
              "ok");
    // One half of the confirmation is in. The pairing stays pending until the owner's half arrives
    // as well.
    EXPECT_TRUE(pending_view(a)->peer_confirmed);
    // The owner's half completes the pairing. The last argument asks for the device to be left out
    // of global grants, which is found below as the setting `global_excluded:dev-phone`.
    ASSERT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas, true, true))), "ok");
    EXPECT_FALSE(pending_view(a).has_value());
    EXPECT_EQ(device_rows(a, "dev-phone"), 1);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM settings WHERE key='global_excluded:dev-phone'"), 1);

    // The command line's confirmation record must carry no signature.
    sas = offered(second);
    // The same kind of signed record was taken from the agent above. Coming from the command line
    // it is refused as a mismatch, and unlike the owner's "no" this ends the pairing and is
    // audited.
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, ct::records::to_value(second.confirm(sas)))), "pair_sas_mismatch");
    EXPECT_FALSE(pending_view(a).has_value());
    EXPECT_EQ(ct::test::real_audit_entries(a.runtime(), "pair_sas_mismatch").size(), 1u);

    // A wrong token in the accept ends the pairing.
    const RemoteAnswer offer = call(a, RemoteOp::pair_start, Json::parse(R"({"relay_url":"https://relay.example"})"));
    ASSERT_TRUE(offer.ok);
    // The token has a valid form, 16 bytes in base64url, but is not the one just offered. So it is
    // the comparison that fails here and not the decoding.
    EXPECT_EQ(code(call(a, RemoteOp::pair_complete,
                        Json::parse(second.accept_text(ct::base::base64url_encode(std::vector<std::uint8_t>(16, 1)))))),
              "unknown_token");
    EXPECT_FALSE(pending_view(a).has_value());
}

// Takes a relay pairing through to the end on both sides. Each device needs two confirmations, its
// own and the other's, and stores the other device only when it has both.
TEST_F(PairingRecoveryOps, BothOwnersConfirmARelayPairingAndEachHelperCompletesIt) {
    const std::string sas = paired_through_relay();
    ASSERT_FALSE(sas.empty());
    // Pairing through the relay has already queued jobs, so the jobs of the confirmation are
    // counted from here.
    const std::size_t jobs_before = process_relay->jobs().size();

    // A, the offering side, has no agent: the owner confirms at this computer.
    ASSERT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas))), "ok");
    const auto& confirmations = a.rt->production->confirmations;
    ASSERT_EQ(confirmations.back().first, "confirm_pair");
    EXPECT_EQ(confirmations.back().second,
              Json::object({{"sas", ct::base::json::text(sas)}, {"device_id", "dev-b"}}));
    const auto jobs = process_relay->jobs();
    // One confirmation makes three jobs in a fixed order: authenticate, send the confirmation to
    // the other device, then finish the pairing at the relay.
    ASSERT_EQ(jobs.size(), jobs_before + 3);
    EXPECT_EQ(ct::records::enum_text(jobs[jobs_before].command.op()), "authenticate");
    EXPECT_EQ(ct::records::enum_text(jobs[jobs_before + 1].command.op()), "messages");
    EXPECT_EQ(jobs[jobs_before + 1].device_id, std::optional<std::string>("dev-a"));
    const auto& finish = std::get<ct::records::PairFinishRequest>(jobs[jobs_before + 2].command.params);
    EXPECT_EQ(finish.pairing_id, "pr-7");
    EXPECT_EQ(finish.confirm.sas, sas);
    // This device has a strong key, so its confirmation must carry a signature; a device without
    // one sends an empty `sig`.
    EXPECT_FALSE(finish.confirm.sig.empty());
    EXPECT_EQ(finish.confirm.extra_fields.at("exclude_global"), false);
    // A has only its own half. `terminal_confirmed` stands for the offering side, which is A, and
    // `peer_confirmed` waits for B, so the pairing must still be pending.
    const auto a_side = pending_view(a);
    ASSERT_TRUE(a_side.has_value());
    EXPECT_TRUE(a_side->terminal_confirmed);
    EXPECT_FALSE(a_side->peer_confirmed);
    EXPECT_TRUE(a_side->recorded);

    const ct::records::Envelope from_a = last_sent_envelope();
    EXPECT_EQ(from_a.type.text(), "pair_confirm");
    EXPECT_EQ(from_a.id, "pr-7");
    EXPECT_EQ(from_a.to, "dev-b");
    // The envelope lives as long as the offer, 600 seconds from its start, so it does not outlast
    // the pairing it confirms.
    EXPECT_EQ(from_a.exp, kIssueNow + 600);
    // B takes A's signed confirmation as the offering side's.
    ASSERT_EQ(ct::test::code_of(handle_inbound_envelope(b.runtime(), from_a)), "ok");
    // The same flag is set on B, where it means the other device's half: the flags name the side
    // of the pairing, not whose computer this is.
    EXPECT_TRUE(pending_view(b)->terminal_confirmed);

    // B's owner answers in the agent's pairing dialog; B completes.
    b.rt->production->connected = true;
    // With an agent connected, the question goes to its dialog, and this reply is the owner's yes.
    b.rt->production->dialog_reply = JsonBox(Json::parse(R"({"ok":true,"confirmed":true})"));
    ASSERT_EQ(code(call(b, RemoteOp::pair_confirm, intent(sas))), "ok");
    ASSERT_EQ(b.rt->production->dialogs.size(), 1u);
    EXPECT_EQ(b.rt->production->dialogs[0].first, "remote_pair");
    EXPECT_EQ(b.rt->production->dialogs[0].second,
              Json::object({{"peer", ct::records::to_value(a.record)}, {"sas", ct::base::json::text(sas)}}));
    // The dialog takes the place of the prompt at this computer, so the owner is asked once and
    // not twice.
    EXPECT_TRUE(b.rt->production->confirmations.empty());
    // B had A's half already and now adds its own, so it completes at once, before A has heard of
    // it.
    EXPECT_FALSE(pending_view(b).has_value());
    EXPECT_EQ(device_rows(b, "dev-a"), 1);
    EXPECT_EQ(ct::test::real_audit_entries(b.runtime(), "pair_completed").size(), 1u);

    // A completes on B's confirmation.
    ASSERT_EQ(ct::test::code_of(handle_inbound_envelope(a.runtime(), last_sent_envelope())), "ok");
    EXPECT_FALSE(pending_view(a).has_value());
    // The latest envelope was B's confirmation, sent while B completed. Delivering it gives A its
    // missing half, and only now is "dev-b" stored there.
    EXPECT_EQ(device_rows(a, "dev-b"), 1);
}

// A confirmation is recorded before it goes to the relay. After a failed send the owner can repeat
// it without being asked again, but cannot alter what was confirmed.
TEST_F(PairingRecoveryOps, ARecordedRelayConfirmationIsSentAgainAndNeverChanged) {
    const std::string sas = paired_through_relay();
    // The answers are used in order: the first finish fails, the second succeeds.
    process_relay->answer(RelayControlOp::pair_finish,
                          {relay_failure("relay_unreachable"), R"({"kind":"ok","value":{"ok":true}})"});
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas))), "relay_unreachable");
    ASSERT_TRUE(pending_view(a).has_value());
    EXPECT_TRUE(pending_view(a)->recorded);
    // Recorded but not marked: the confirmation counts for this side only once the relay has taken
    // it.
    EXPECT_FALSE(pending_view(a)->terminal_confirmed);
    // Both counters are read after the failed attempt, so any further prompt or signature would
    // show as a difference.
    const std::size_t asked = a.rt->production->confirmations.size();
    const int signed_before = a.strong->calls;
    const auto first = last_finish();

    // The code is the same and only `exclude_global` has changed from false to true, which is
    // enough to make it a different confirmation.
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas, true, true))), "confirmation_changed");
    ASSERT_EQ(code(call(a, RemoteOp::pair_confirm, intent(sas))), "ok");
    EXPECT_EQ(a.rt->production->confirmations.size(), asked);
    EXPECT_EQ(a.strong->calls, signed_before);
    const auto again = last_finish();
    // The whole confirmation is compared, signature included, so the repeat sends the stored one
    // and does not make a new one.
    EXPECT_EQ(again.confirm, first.confirm);
    EXPECT_TRUE(pending_view(a)->terminal_confirmed);
}

// Each case fails before anything has been recorded or sent, so the owner can simply try again
// with the same pairing.
TEST_F(PairingRecoveryOps, ARefusedRelayConfirmationLeavesThePairingAsItWas) {
    ct::test::PairingTestDevice phone("dev-phone");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Json params;
        const char* code;
    };
    const std::string sas = "123456";
    // The first four cases are refused because of the intent or the pairing itself, the next four
    // through the agent's dialog, and the last two at this computer, for a confirmation that is
    // too weak or a key that cannot sign.
    const std::vector<Case> cases = {
        {"the owner says no", [] {}, intent(sas, false), "user_cancelled"},
        {"another code", [] {}, intent("654321"), "pair_sas_mismatch"},
        {"past its expiry", [&] { a.set_now(kIssueNow + 301); }, intent(sas), "expired"},
        {"no peer yet",
         [&] {
             // Takes away the other device's record, which leaves the pairing as it is before
             // anyone has joined.
             a.with_db([](store::RemoteStore&, StateGuard& state) { state.maps().pairing.pending->candidate.reset(); });
         },
         intent(sas), "pair_not_accepted"},
        {"the agent's owner says no",
         [&] {
             a.rt->production->connected = true;
             a.rt->production->dialog_reply = JsonBox(Json::parse(R"({"ok":true,"confirmed":false})"));
         },
         intent(sas), "user_cancelled"},
        {"the agent's answer has no boolean",
         [&] {
             a.rt->production->connected = true;
             a.rt->production->dialog_reply = JsonBox(Json::parse(R"({"ok":true,"confirmed":"yes"})"));
         },
         intent(sas), "invalid_remote_response"},
        {"the agent's dialog was cancelled",
         [&] {
             a.rt->production->connected = true;
             a.rt->production->dialog_reply = JsonBox(Json::parse(R"({"ok":false,"error":"remote_action_cancelled"})"));
         },
         intent(sas), "user_cancelled"},
        {"no agent answers",
         [&] {
             a.rt->production->connected = true;
             a.rt->production->dialog_reply = ct::base::coded_error("remote_ui_unavailable");
         },
         intent(sas), "remote_ui_unavailable"},
        {"a quick confirmation here",
         [&] { a.rt->production->confirmation = ct::core::ApprovalLevel::quick; }, intent(sas),
         "insufficient_level"},
        {"no strong signer",
         [&] {
             make_pairing_peer(a, "dev-a", {.signer = false});
             // Rebuilding the peer made a new runtime without a pairing, so it has to be installed
             // again or the case would fail for a different reason.
             install_relay_pairing(a, phone.record(), false);
         },
         intent(sas), "key_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new peer and a new pairing, and `arrange` runs last so that it can
        // change either. A moved clock or a connected agent does not reach the next case.
        make_pairing_peer(a, "dev-a");
        install_relay_pairing(a, phone.record(), false);
        c.arrange();
        const std::size_t jobs_before = process_relay->jobs().size();
        EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, c.params)), c.code);
        ASSERT_TRUE(pending_view(a).has_value());
        EXPECT_FALSE(pending_view(a)->recorded);
        EXPECT_FALSE(pending_view(a)->terminal_confirmed);
        // Not even an authentication was queued, so the refusal comes before the relay is
        // involved.
        EXPECT_EQ(process_relay->jobs().size(), jobs_before);
        // A refusal on this side is not a rejected pairing, so no such entry may be written.
        EXPECT_TRUE(ct::test::real_audit_entries(a.runtime(), "pair_rejected").empty());
    }
}

// Without a strong key there is nothing for the owner to unlock, so the confirmation goes out
// unsigned. That holds only if the other side's key can carry the pairing where it is needed.
TEST_F(PairingRecoveryOps, ADeviceWithoutAStrongKeyConfirmsARelayPairingWithoutAPrompt) {
    ct::test::PairingTestDevice phone("dev-phone");
    ct::test::PairingTestDevice plain("dev-plain", {.strong = false});

    make_pairing_peer(a, "dev-a", {.strong_key = false});
    // The rebuilt runtime knows nothing of the report made in SetUp, so the relay has to be
    // reported as connected again.
    report_relay_connected(a);
    install_relay_pairing(a, phone.record(), false);
    ASSERT_EQ(code(call(a, RemoteOp::pair_confirm, intent("123456"))), "ok");
    EXPECT_TRUE(a.rt->production->confirmations.empty());
    const auto finish = last_finish();
    EXPECT_EQ(finish.confirm.sig, "");
    EXPECT_TRUE(pending_view(a)->terminal_confirmed);

    // As the joining side it needs the offering device's strong key.
    install_relay_pairing(a, plain.record(), true);
    const std::size_t jobs_before = process_relay->jobs().size();
    // Neither side has a strong key here, and this device is the one joining. It is refused before
    // any job is queued.
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent("123456"))), "strong_key_required");
    EXPECT_EQ(process_relay->jobs().size(), jobs_before);
    install_relay_pairing(a, phone.record(), true);
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent("123456"))), "ok");
    // The joining side's own confirmation sets `peer_confirmed`, where the offering side above set
    // `terminal_confirmed`.
    EXPECT_TRUE(pending_view(a)->peer_confirmed);
}

// The state can change at two points while a confirmation is under way: during the owner's prompt
// and during the relay's answer. The pairing is therefore compared again after each of them.
TEST_F(PairingRecoveryOps, ARelayPairingChangedDuringTheConfirmationIsNotMarked) {
    ct::test::PairingTestDevice phone("dev-phone");
    install_relay_pairing(a, phone.record(), false);
    // The owner confirms while another pairing takes the place of this one.
    a.rt->production->during_confirmation = [this] {
        // Only the id changes, from "pr-7" to "pr-8"; code and candidate stay the same. So it is
        // the id that tells the two pairings apart.
        a.with_db([](store::RemoteStore&, StateGuard& state) {
            state.maps().pairing.pending->relay->pairing_id = "pr-8";
        });
    };
    const std::size_t jobs_before = process_relay->jobs().size();
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent("123456"))), "wrong_pairing");
    EXPECT_FALSE(pending_view(a)->recorded);
    // The change is noticed before the first relay job, so nothing is sent for a pairing the owner
    // did not confirm.
    EXPECT_EQ(process_relay->jobs().size(), jobs_before);

    // The code changed while the relay carried the confirmation: this side is not marked.
    install_relay_pairing(a, phone.record(), false);
    // Left in place, the callback would change the id in the second part too, and the test would
    // stop at the first check again.
    a.rt->production->during_confirmation = nullptr;
    // Runs when the finish has reached the relay client but has not been answered, so the
    // confirmation is already recorded and sent when the code changes underneath it.
    process_relay->before_answer([this](const ct::records::RelayControlJob& job) {
        if (job.command.op() == RelayControlOp::pair_finish)
            a.with_db([](store::RemoteStore&, StateGuard& state) { state.maps().pairing.pending->sas = "000000"; });
    });
    EXPECT_EQ(code(call(a, RemoteOp::pair_confirm, intent("123456", true, true))), "expired");
    ASSERT_TRUE(pending_view(a).has_value());
    EXPECT_FALSE(pending_view(a)->terminal_confirmed);
    // The owner's choice was stored with the confirmation before the relay was asked, so it stays
    // although this side was never marked as confirmed.
    EXPECT_TRUE(pending_view(a)->exclude_global);
}

}  // namespace
}  // namespace ct::remote::testing
