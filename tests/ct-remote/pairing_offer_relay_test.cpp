// An offer registered at the relay over real runtimes and approvals databases: the owner's
// confirmation scripted, the relay's part through the real relay control queue and pipe answered
// by the scripted relay client.
#include "ct-remote/pairing/offer_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-records/pairing.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "relay_pairing_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;
using ct::test::relay_code;

// Drives register_pair_offer_at_relay from end to end. SetUp scripts the relay's answer, make_a
// builds the offering peer, and offer() runs the registration until it gives a result. The cases
// then compare the traces of one run: the reply, the pending pairing held in memory, the ops on
// the chain and the jobs the relay client received.
class PairOfferRelay : public RelayPairingTest {
  protected:
    void SetUp() override {
        RelayPairingTest::SetUp();
        // Success is the default. A case that needs another answer calls relay.answer again for
        // the same op, and the later script takes the place of this one.
        relay.answer(RelayControlOp::pair_start, {pair_started_answer("pr-1")});
    }

    // Replaces the peer held in `a`, so a loop that calls this per case gets a fresh chain and no
    // pending pairing. The exact chain lists expected below depend on that.
    void make_a(PairingPeerOptions options = {}) {
        make_pairing_peer(a, "dev-a", options);
        report_relay_connected(a);
    }

    ct::base::Result<Json> offer(std::string_view url = "http://127.0.0.1:8787/") {
        RelayPullOptions options;
        // The callback only counts, so a case can tell a registration that reached it (1) from one
        // that stopped before it (0).
        options.started = [this] { ++tasks_started; };
        return run(register_pair_offer_at_relay(a.rt->runtime, link(url), options));
    }

    // The token's hash as the relay body and the owner's document carry it.
    static std::string hash_of_token(const Json& reply) {
        // The hash covers the 16 decoded bytes, not the 22 characters of base64url text. Hashing
        // the text would match neither the relay's body nor the owner's document.
        const auto bytes = ct::base::base64url_decode(reply.at("token").get<ct::base::json::String>()).value();
        return ct::base::to_hex(ct::base::crypto::sha256(bytes));
    }

    // GoogleTest builds a new fixture for each test, so the count starts at 0 there, but it runs
    // on through the cases of a loop inside one test.
    std::atomic<int> tasks_started{0};
};

TEST_F(PairOfferRelay, WithoutAStrongKeyTheOfferGoesStraightToTheRelayAndIsAnsweredAsMade) {
    make_a({.strong_key = false});
    const auto reply = offer();
    ASSERT_TRUE(reply.ok()) << relay_code(reply);

    // Exactly the offer's members: the pairing id stays inside.
    std::vector<std::string> keys;
    // The whole list of names is compared, so an added member fails the case. The expected names
    // stand in alphabetical order, the order in which the members are visited.
    for (const auto& [key, value] : reply->items())
        keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "offer", "qr_data", "sas", "token", "uri"}));
    EXPECT_EQ(reply->at("sas"), "");
    // The offer lives 600 seconds. The same second has to appear in the body sent to the relay.
    EXPECT_EQ(reply->at("expires_at"), kIssueNow + 600);
    EXPECT_EQ(reply->at("uri"), reply->at("qr_data"));
    EXPECT_TRUE(reply->at("uri").get<ct::base::json::String>().starts_with("ct-pair://127.0.0.1:8787/"));

    EXPECT_TRUE(a.rt->production->confirmations.empty());
    EXPECT_EQ(a.strong->calls, 0);
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pair_start"}));
    const auto jobs = relay.jobs();
    // The authenticate job carries no device id; the device is named first in the pair_start job.
    EXPECT_FALSE(jobs[0].device_id.has_value());
    EXPECT_EQ(jobs[1].device_id, std::optional<std::string>("dev-a"));
    EXPECT_EQ(jobs[1].relay_url, "http://127.0.0.1:8787/");
    // std::get throws when the command holds another request type, so this line also checks the
    // kind of the job.
    const auto& body = std::get<ct::records::PairStartRequest>(jobs[1].command.params);
    EXPECT_EQ(body.token_hash, hash_of_token(*reply));
    EXPECT_EQ(body.token_hash, reply->at("offer").at("token_hash"));
    EXPECT_EQ(body.initiator, a.record);
    EXPECT_EQ(body.exp, kIssueNow + 600);
    EXPECT_EQ(body.extra_fields, Json::object());

    const auto pending = pending_view(a);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->token_b64, reply->at("token"));
    // The id scripted in SetUp has been written into the pending pairing, although the reply does
    // not show it.
    EXPECT_EQ(pending->pairing_id, std::optional<std::string>("pr-1"));
    EXPECT_FALSE(pending->joining);
    EXPECT_EQ(pending->link_url, std::optional<std::string>("http://127.0.0.1:8787/"));
    EXPECT_EQ(tasks_started.load(), 1);
    EXPECT_EQ(a.chain_ops(), std::vector<std::string>{"pair_started"});
}

TEST_F(PairOfferRelay, WithAStrongKeyTheOwnerConfirmsAndTheKeyProvesItselfBeforeTheRelayIsAsked) {
    make_a();
    const auto reply = offer("https://relay.example/");
    ASSERT_TRUE(reply.ok()) << relay_code(reply);
    const auto& confirmations = a.rt->production->confirmations;
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].first, "pair_start");
    // The document is compared as a whole, so a missing or extra member fails. Its hash and expiry
    // are those of the reply, which ties the confirmation to this one offer.
    Json document = Json::object();
    document["action"] = "pair_start";
    document["device_id"] = "dev-a";
    document["token_hash"] = ct::base::json::text(hash_of_token(*reply));
    document["exp"] = kIssueNow + 600;
    EXPECT_EQ(confirmations[0].second, document);
    EXPECT_EQ(a.strong->calls, 1);
    // The signed document goes nowhere: the relay sees only the body.
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pair_start"}));
    EXPECT_EQ(relay.jobs()[1].relay_url, "https://relay.example/");
    EXPECT_TRUE(reply->at("uri").get<ct::base::json::String>().starts_with("ct-pair://relay.example/"));
    EXPECT_EQ(pending_view(a)->pairing_id, std::optional<std::string>("pr-1"));
    // The token itself is in the reply alone: neither the chain nor the relay's body holds it.
    const std::string token(reply->at("token").get<ct::base::json::String>());
    const auto jobs = relay.jobs();
    const Json body = ct::records::to_value(std::get<ct::records::PairStartRequest>(jobs[1].command.params));
    // The relay's body is handed in as one more place to search. The token's hash may be there,
    // its text may not.
    EXPECT_FALSE(anywhere(a, token, {body}));
}

TEST_F(PairOfferRelay, ARefusedStartEndsTheOfferWithItsCodeAndAsksNoRelay) {
    struct Case {
        const char* name;
        PairingPeerOptions options;
        // A level means that the owner confirmed at that level; a string is the code with which
        // the confirmation failed.
        std::variant<ct::core::ApprovalLevel, std::string> owner;
        const char* code;
    };
    // In the first two cases the owner's own code comes back unchanged. In the others the owner
    // did confirm, but the level, the capability or the key falls short, and the offer must end
    // just the same.
    const std::vector<Case> cases = {
        {"the owner cancels", {}, std::string("user_cancelled"), "user_cancelled"},
        {"the owner's authentication fails", {}, std::string("authentication_failed"), "authentication_failed"},
        {"a quick confirmation", {}, ct::core::ApprovalLevel::quick, "insufficient_level"},
        {"no strong capability", {.strong_cap = false}, ct::core::ApprovalLevel::strong, "unsupported_authority"},
        {"no strong signer", {.signer = false}, ct::core::ApprovalLevel::strong, "key_unavailable"},
        {"a signer of another key", {.foreign_signer = true}, ct::core::ApprovalLevel::strong, "invalid_signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_a(c.options);
        a.rt->production->confirmation = c.owner;
        // The relay and its job list live through the whole loop while `a` is remade, so the count
        // is compared with the one before this case and not with 0.
        const std::size_t jobs_before = relay.jobs().size();
        EXPECT_EQ(relay_code(offer()), c.code);
        EXPECT_FALSE(pending_view(a).has_value());
        // The offer is already on the chain when the refusal comes, so pair_rejected follows
        // pair_started and does not replace it.
        EXPECT_EQ(a.chain_ops(), (std::vector<std::string>{"pair_started", "pair_rejected"}));
        EXPECT_EQ(chain_reasons(a, "pair_rejected"), std::vector<std::string>{c.code});
        EXPECT_EQ(relay.jobs().size(), jobs_before);
        EXPECT_EQ(tasks_started.load(), 0);
    }
}

TEST_F(PairOfferRelay, ARelayFailureLeavesTheOfferUnregistered) {
    struct Case {
        const char* name;
        RelayControlOp op;
        // The answers are given in turn, one for each attempt of the client at the job.
        std::vector<std::string> answers;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"the relay refuses the offer", RelayControlOp::pair_start, {relay_failure("rate_limited")}, "rate_limited"},
        {"the relay does not know the device", RelayControlOp::authenticate, {relay_failure("unauthorized")},
         "unauthorized"},
        // The queue takes only a pairing id or a failure for this job: an `ok` is refused there,
        // and the client's next answer is the one the offer sees.
        {"an ok answer", RelayControlOp::pair_start,
         {R"({"kind":"ok","value":{"ok":true}})", relay_failure("expired")}, "expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_a({.strong_key = false});
        // Both ops go back to success first, since the script of an earlier case would otherwise
        // still hold. The case's own answers then replace the script of its op.
        relay.answer(RelayControlOp::authenticate, {kPairAuthenticated});
        relay.answer(RelayControlOp::pair_start, {pair_started_answer("pr-1")});
        relay.answer(c.op, c.answers);
        EXPECT_EQ(relay_code(offer()), c.code);
        const auto pending = pending_view(a);
        ASSERT_TRUE(pending.has_value());
        // Unlike a refusal by the owner, a relay failure keeps the pending offer with its expiry.
        // It only lacks a pairing id, and no pair_rejected is written.
        EXPECT_FALSE(pending->pairing_id.has_value());
        EXPECT_EQ(pending->expires_at, kIssueNow + 600);
        EXPECT_EQ(a.chain_ops(), std::vector<std::string>{"pair_started"});
        EXPECT_EQ(tasks_started.load(), 0);
    }
    // The last entry belongs to the last case: the `ok` answer is turned down as
    // invalid_control_result, then the failure is accepted.
    const auto completions = relay.completions();
    EXPECT_EQ(completions.back(), (std::vector<std::string>{"invalid_control_result", "ok"}));
}

TEST_F(PairOfferRelay, AnOfferReplacedOrEndedWhileTheRelayAnswersKeepsNothingOfTheAnswer) {
    make_a({.strong_key = false});
    // Another offer, registered on its own, takes the place of the one being answered.
    relay.before_answer([this](const ct::records::RelayControlJob& job) {
        // The hook runs for authenticate too, which comes first. Waiting for pair_start puts the
        // swap at the point where the first offer has been sent and its answer is still due.
        if (job.command.op() != RelayControlOp::pair_start)
            return;
        a.with_db([](store::RemoteStore&, StateGuard& state) {
            auto bound = BoundPairing::bind(state.runtime(), state).value();
            // ASSERT_TRUE returns from this lambda only; the test itself goes on.
            ASSERT_TRUE(create_pair_offer(bound->runtime(), bound->slot(), "https://other.example").ok());
            // The relay part is set by hand, because create_pair_offer alone leaves it empty.
            state.maps().pairing.pending->relay = RelayPairing{"pr-2", false};
        });
    });
    EXPECT_EQ(relay_code(offer()), "wrong_pairing");
    auto pending = pending_view(a);
    ASSERT_TRUE(pending.has_value());
    // The late answer carries "pr-1", which must not overwrite the id of the offer that is now
    // pending.
    EXPECT_EQ(pending->pairing_id, std::optional<std::string>("pr-2"));
    EXPECT_FALSE(pending->link_url.has_value());
    EXPECT_EQ(tasks_started.load(), 0);

    // The pairing ended meanwhile.
    relay.before_answer([this](const ct::records::RelayControlJob& job) {
        if (job.command.op() == RelayControlOp::pair_start)
            a.with_db([](store::RemoteStore&, StateGuard& state) { state.maps().pairing.drop(); });
    });
    // An empty slot gives unknown_token, while a slot held by another offer gives wrong_pairing.
    EXPECT_EQ(relay_code(offer()), "unknown_token");
    EXPECT_FALSE(pending_view(a).has_value());

    // Another offer of the same second keeps its own token: still not this one's.
    relay.before_answer([this](const ct::records::RelayControlJob& job) {
        if (job.command.op() != RelayControlOp::pair_start)
            return;
        a.with_db([](store::RemoteStore&, StateGuard& state) {
            auto bound = BoundPairing::bind(state.runtime(), state).value();
            // Host, port and second are those of the offer being answered, so neither the URI's
            // host nor the expiry can tell the two apart; only the token can.
            ASSERT_TRUE(create_pair_offer(bound->runtime(), bound->slot(), "https://127.0.0.1:8787").ok());
        });
    });
    EXPECT_EQ(relay_code(offer()), "wrong_pairing");
    pending = pending_view(a);
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->pairing_id.has_value());
}

TEST_F(PairOfferRelay, TheOffersUriNamesTheRelaysHostAndPortOverHttps) {
    make_a({.strong_key = false});
    const auto reply = offer("http://127.0.0.1:49152");
    ASSERT_TRUE(reply.ok()) << relay_code(reply);
    const std::string uri(reply->at("uri").get<ct::base::json::String>());
    // The base32 token holds no slash, so cutting after the last one leaves the scheme, host and
    // port.
    EXPECT_EQ(uri.substr(0, uri.rfind('/') + 1), "ct-pair://127.0.0.1:49152/");
    // The 16 token bytes are 128 bits. At 5 bits a character that makes 25 full characters and one
    // for the last 3 bits, 26 in all.
    EXPECT_EQ(uri.size(), std::string("ct-pair://127.0.0.1:49152/").size() + 26);
    // The URL was given without a trailing slash; the job carries it with one.
    EXPECT_EQ(relay.jobs().back().relay_url, "http://127.0.0.1:49152/");
}

}  // namespace
}  // namespace ct::remote::testing
