// The pairing operations over "dev-a"'s real runtime: joins handed over by the owner's caller
// and sealed by a phone-like device through the relay, the owner's confirmation here and the
// phone's signed one, and the grants for all peers that a completed pairing sends.
#include "ct-remote/pairing/ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ct-remote/grants/grant_issue.hpp"
#include "issuing_peers.hpp"
#include "pairing_fixture.hpp"
#include "support/pairing_test_device.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::Envelope;
using ct::test::code_of;
using ct::test::PairingTestDevice;

// The helpers play both ends of a pairing. offer() opens one on a peer, join() hands a joiner over
// directly, and accept_envelope and confirm_envelope seal what a joiner would send through the
// relay for handle() to deliver. Results are reduced to a code, "ok" for success, so that tables
// of cases can compare them.
class PairingOps : public IssuingPeersTest {
  public:  // the cases' steps reach the fixture
    // A new offer of `peer`; its token text.
    std::string offer(IssuingPeer& peer) {
        // The lock covers both the bind and the offer, and is released on return, before a case
        // goes on to the next operation.
        auto state = peer.runtime().lock_remote_state();
        auto pairing = BoundPairing::bind(peer.runtime(), *state);
        auto reply = create_pair_offer((*pairing)->runtime(), (*pairing)->slot(), "https://relay.example");
        EXPECT_TRUE(reply.ok()) << code_of(reply);
        return std::string(reply->at("token").get<ct::base::json::String>());
    }
    ct::base::Result<Json> join(IssuingPeer& peer, const PairingTestDevice& device, const std::string& token,
                                Json extras = Json::object()) {
        ct::records::PairCompleteRequest request;
        request.token = token;
        request.joiner = device.record();
        // Extras travel beside the typed members; the count of global grants is announced this
        // way.
        request.extra_fields = std::move(extras);
        return pair_complete_op(peer.runtime(), request);
    }
    // Runs `look` over the pending pairing of "dev-a" (none when there is none).
    template <class Look>
    auto pending(Look look) {
        // `look` runs under the state lock and gets a pointer into the locked state. It must
        // return a value, not the pointer, because the lock ends with this call.
        auto state = a.runtime().lock_remote_state();
        const std::optional<PendingPairing>& held = state->maps().pairing.pending;
        return look(held ? &*held : nullptr);
    }
    bool pairing_goes_on() {
        return pending([](const PendingPairing* p) { return p != nullptr; });
    }
    // The defaults describe a message that passes: addressed to "dev-a", created now and expiring
    // well inside the offer's lifetime. A case changes only the member it is about.
    Envelope header(std::string_view type, std::int64_t exp = kIssueNow + 300, std::string id = "pair-1") {
        Envelope h;
        h.type = ct::records::EnvelopeType::parse(type);
        h.id = std::move(id);
        h.account = "acct-1";
        h.to = "dev-a";
        h.created_at = kIssueNow;
        h.exp = exp;
        return h;
    }
    Envelope accept_envelope(const PairingTestDevice& device, const std::string& token, Json extras = Json::object(),
                             Envelope h = Envelope{}) {
        // An empty id marks the default argument, so a header given by a case must carry an id or
        // it is replaced here.
        if (h.id.empty())
            h = header("pair_accept");
        return device.seal(h, device.accept_text(token, std::move(extras)), a.record.dk_pub);
    }
    // The confirmation is signed by the device, then sealed to the key of "dev-a" like an accept.
    Envelope confirm_envelope(PairingTestDevice& device, const std::string& sas) {
        const std::string text = ct::base::json::to_std(ct::records::to_json(device.confirm(sas)));
        return device.seal(header("pair_confirm"), text, a.record.dk_pub);
    }
    std::string handle(const Envelope& envelope) { return code_of(handle_inbound_envelope(a.runtime(), envelope)); }
    // This is the owner's side: a typed code without a signature, unlike the confirmation that a
    // joiner sends.
    std::string confirm_here(const std::string& sas, Json extras = Json::object()) {
        return code_of(pair_confirm_op(a.runtime(), store::testing::typed_code(sas, std::move(extras))));
    }

    PairingTestDevice phone{"dev-phone", {.execute = true}};
};

TEST_F(PairingOps, EachJoinIsCheckedAndEveryRefusalEndsThePairing) {
    struct Case {
        const char* name;
        // A step makes its own offer, which also replaces a pairing left over from the case
        // before. `goes_on` tells whether a pairing is still pending afterwards.
        std::function<std::string(PairingOps&)> run;
        const char* code;
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {"a join naming this device",
         [](PairingOps& t) { return code_of(t.join(t.a, PairingTestDevice("dev-a"), t.offer(t.a))); },
         "strong_key_required", false},
        {"a quick-and-execute joiner while this device holds a strong key",
         [](PairingOps& t) {
             // A joiner without a strong key is accepted because "dev-a" holds one; the next test
             // makes the same join at a peer without one.
             return code_of(t.join(t.a, PairingTestDevice("dev-quick", {.strong = false, .execute = true}),
                                   t.offer(t.a)));
         },
         "ok", true},
        {"a token that is no base64url",
         [](PairingOps& t) {
             t.offer(t.a);
             return code_of(t.join(t.a, t.phone, "!!"));
         },
         "invalid_encoding", false},
        {"another token",
         [](PairingOps& t) {
             t.offer(t.a);
             // This token is well formed and of the right length, so it passes the decoding and
             // fails only because it belongs to no offer.
             return code_of(t.join(t.a, t.phone, ct::base::base64url_encode(std::vector<std::uint8_t>(16, 1))));
         },
         "unknown_token", false},
        {"a second joiner",
         [](PairingOps& t) {
             const std::string token = t.offer(t.a);
             EXPECT_EQ(code_of(t.join(t.a, t.phone, token)), "ok");
             // The token is right, but the place is taken. The first joiner loses the pairing too,
             // since the refusal ends it.
             return code_of(t.join(t.a, PairingTestDevice("dev-other"), token));
         },
         "replay", false},
        {"the owner's confirmation before any join",
         [](PairingOps& t) {
             t.offer(t.a);
             // With nobody joined there is no code to compare, and the owner's typed code is
             // answered as a mismatch.
             return t.confirm_here("000000");
         },
         "pair_sas_mismatch", false},
        {"a signed confirmation typed here",
         [](PairingOps& t) {
             const std::string token = t.offer(t.a);
             const std::string sas(t.join(t.a, t.phone, token)->at("sas").get<ct::base::json::String>());
             // The code itself is right. It is refused because a signed confirmation came in where
             // the owner's typed code belongs.
             return code_of(pair_confirm_op(t.a.runtime(), t.phone.confirm(sas)));
         },
         "pair_sas_mismatch", false},
        {"a joiner already paired", [](PairingOps& t) { return code_of(t.join(t.a, PairingTestDevice("dev-b"), t.offer(t.a))); },
         "device_already_known", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.run(*this), k.code);
        EXPECT_EQ(pairing_goes_on(), k.goes_on);
    }
}

TEST_F(PairingOps, AQuickJoinerNeedsThisDevicesStrongKey) {
    // "dev-b" holds no strong key of its own.
    const std::string token = offer(b);
    EXPECT_EQ(code_of(join(b, PairingTestDevice("dev-quick", {.strong = false, .execute = true}), token)),
              "strong_key_required");
}

TEST_F(PairingOps, TheAnnouncedCountIsANonNegativeIntegerHeldAt100000) {
    struct Case {
        Json announced;
        std::uint64_t recorded;
    };
    // 250000 is cut to 100000, while -1, the text "3" and the floating-point 2.0 count as 0 even
    // though the last is a whole number. A bad count never refuses the join.
    for (const Case& k : std::vector<Case>{{250000, 100000}, {-1, 0}, {"3", 0}, {7, 7}, {2.0, 0}}) {
        SCOPED_TRACE(ct::base::json::to_std(ct::base::json::write_compact(k.announced)));
        const std::string token = offer(a);
        ASSERT_EQ(code_of(join(a, phone, token, Json{{"global_grants", k.announced}})), "ok");
        EXPECT_EQ(pending([](const PendingPairing* p) { return p->global_grants; }), k.recorded);
    }
}

TEST_F(PairingOps, TheStatusCountsTheAnnouncedAndTheActiveGlobalGrants) {
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JPAIRGLOBAL0000000000000", "*"), {b.record}).ok());
    const std::string token = offer(a);
    ASSERT_EQ(code_of(join(a, phone, token, Json{{"global_grants", 3}})), "ok");
    auto state = a.runtime().lock_remote_state();
    auto pairing = BoundPairing::bind(a.runtime(), *state);
    // The 3 announced by the phone and the 1 grant active here for all peers add up to 4.
    EXPECT_EQ(pairing_status_json((*pairing)->runtime(), (*pairing)->slot()).value().at("global_grants"), 4);
}

TEST_F(PairingOps, RelayMessagesJoinConfirmAndSendTheGlobalGrants) {
    // The grant is issued before the phone is known, so it can reach the phone only through the
    // completed pairing.
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JPAIRGLOBAL0000000000000", "*"), {b.record}).ok());
    const std::string token = offer(a);
    // The offer has no relay id of its own here, and the accept with the id "pair-1" is taken.
    const Envelope accept = accept_envelope(phone, token);
    EXPECT_EQ(handle(accept), "ok");
    // The chain is kept for comparison after the second delivery, which must add no entry.
    const auto chain = a.chain_ops();
    const auto joined = pending([](const PendingPairing* p) { return p->candidate; });
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->device_id, "dev-phone");
    // The relay delivers the same accept again: nothing changes.
    EXPECT_EQ(handle(accept), "ok");
    EXPECT_EQ(a.chain_ops(), chain);
    EXPECT_EQ(pending([](const PendingPairing* p) { return p->candidate; }), joined);

    // The phone works out the code by itself from the token and this device's record; the owner's
    // confirmation succeeds only if both sides come to the same one.
    const std::string sas = phone.sas(token, a.record);
    EXPECT_EQ(handle(confirm_envelope(phone, sas)), "ok");
    EXPECT_TRUE(pairing_goes_on());  // waits for the owner here
    EXPECT_EQ(confirm_here(sas), "ok");
    EXPECT_FALSE(pairing_goes_on());
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM devices WHERE id='dev-phone'"), 1);
    std::vector<std::string> sent;
    // The outbox is filtered by recipient, so that messages for other peers do not count. Exactly
    // one grant must be left, under its original id.
    for (const Envelope& e : a.outbox())
        if (e.to == "dev-phone")
            sent.push_back(std::string(e.type.text()) + " " + e.id);
    EXPECT_EQ(sent, std::vector<std::string>{"grant 01JPAIRGLOBAL0000000000000"});
}

TEST_F(PairingOps, ASignedConfirmationFromTheJoinerCompletesWithTheOwners) {
    const std::string token = offer(a);
    ASSERT_EQ(code_of(join(a, phone, token)), "ok");
    const std::string sas = phone.sas(token, a.record);
    // The joiner's confirmation comes first and only the owner's completes the pairing.
    EXPECT_EQ(code_of(pair_confirm_signed_op(a.runtime(), phone.confirm(sas))), "ok");
    EXPECT_EQ(confirm_here(sas, Json{{"exclude_global", true}}), "ok");
    // The owner's choice to leave out the global grants is kept as a setting under the id of the
    // new device.
    EXPECT_EQ(a.texts("SELECT value_json FROM settings WHERE key='global_excluded:dev-phone'"),
              std::vector<std::string>{"true"});
    // A second signed confirmation finds no pairing.
    EXPECT_EQ(code_of(pair_confirm_signed_op(a.runtime(), phone.confirm(sas))), "unknown_token");
}

// A message that fails the checks of its own envelope says nothing about the pairing: a copy
// changed on the way, or one sealed by somebody without the pairing's token, is refused alone.
// Only the peer's own message (verified under its key) or the pairing's time ends it.
TEST_F(PairingOps, RelayMessagesAreRefusedInTheirOrderAndOnlyThePeersOwnRefusalEndsThePairing) {
    PairingTestDevice other("dev-other");
    struct Case {
        const char* name;
        // A step receives the token of the offer made for its case and returns the last envelope
        // to deliver; earlier ones it delivers itself.
        std::function<Envelope(PairingOps&, const std::string& token)> make;
        const char* code;
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {"another relay pairing",
         [](PairingOps& t, const std::string& token) {
             // The id differs from the "pair-1" set on the pending pairing below. Token and seal
             // are good, so the id alone causes the refusal.
             return t.accept_envelope(t.phone, token, Json::object(), t.header("pair_accept", kIssueNow + 300, "pair-2"));
         },
         "wrong_pairing", true},
        {"an envelope past its time",
         [](PairingOps& t, const std::string& token) {
             return t.accept_envelope(t.phone, token, Json::object(), t.header("pair_accept", kIssueNow - 1));
         },
         "expired", true},
        {"an envelope outliving the pairing",
         [](PairingOps& t, const std::string& token) {
             // One second more than the offer's lifetime is enough: a message may not be valid for
             // longer than the pairing it belongs to.
             return t.accept_envelope(t.phone, token, Json::object(),
                                      t.header("pair_accept", kIssueNow + kPairingOfferLifetimeSecs + 1));
         },
         "invalid_pair_expiration", true},
        {"a confirmation before any join",
         [](PairingOps& t, const std::string&) { return t.confirm_envelope(t.phone, "000000"); }, "pair_not_accepted",
         true},
        {"an accept naming another joiner than its sender",
         [&](PairingOps& t, const std::string& token) {
             // The phone seals and signs an accept whose text names the other device, so the
             // sender and the joiner disagree.
             return t.phone.seal(t.header("pair_accept"), other.accept_text(token), t.a.record.dk_pub);
         },
         "wrong_sender", true},
        {"an accept whose signature was not made over it",
         [](PairingOps& t, const std::string& token) {
             Envelope e = t.accept_envelope(t.phone, token);
             // Sealing the same accept twice gives different ciphertexts, so this signature is
             // genuine but does not fit the envelope it is put on.
             e.sig = t.accept_envelope(t.phone, token).sig;  // over another ciphertext
             return e;
         },
         "invalid_signature", true},
        {"an accept over 81920 bytes as written",
         [](PairingOps& t, const std::string& token) {
             Envelope e = t.accept_envelope(t.phone, token);
             // The added text would spoil the decryption as well. The expected code shows that the
             // size is checked before that.
             e.ct += std::string(81920, 'A');
             return e;
         },
         "payload_too_large", true},
        {"an accept sealed and signed well by a device without the token",
         [&](PairingOps& t, const std::string&) {
             // The envelope is sound in itself, but anyone can make one with a key of their own.
             // Without the pairing's token it must not end the pairing.
             return other.seal(t.header("pair_accept"),
                               other.accept_text(ct::base::base64url_encode(std::vector<std::uint8_t>(16, 7))),
                               t.a.record.dk_pub);
         },
         "unknown_token", true},
        {"a second joiner holding the token after the first joined",
         [&](PairingOps& t, const std::string& token) {
             EXPECT_EQ(t.handle(t.accept_envelope(t.phone, token)), "ok");
             // This sender does hold the token, so the message belongs to the pairing and its
             // refusal ends it, unlike the case above.
             return other.seal(t.header("pair_accept"), other.accept_text(token), t.a.record.dk_pub);
         },
         "replay", false},
        {"the joiner's confirmation of another code",
         [](PairingOps& t, const std::string& token) {
             EXPECT_EQ(t.handle(t.accept_envelope(t.phone, token)), "ok");
             // The message is verified as the joiner's own, so a code that does not match ends the
             // pairing.
             return t.confirm_envelope(t.phone, "000000");
         },
         "pair_sas_mismatch", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string token = offer(a);
        {
            // The id is set by hand to the one header() uses by default. The braces release the
            // state lock before the envelope is handled on the same runtime.
            auto state = a.runtime().lock_remote_state();
            state->maps().pairing.pending->relay = RelayPairing{"pair-1", false};
        }
        EXPECT_EQ(handle(k.make(*this, token)), k.code);
        EXPECT_EQ(pairing_goes_on(), k.goes_on);
    }
}

TEST_F(PairingOps, AnAcceptChangedOnTheWayAndThenDeliveredIntactCompletesThePairing) {
    const std::string token = offer(a);
    const Envelope intact = accept_envelope(phone, token);
    // One character changed in each part a relay could spoil: each copy is refused alone.
    const auto changed = [](std::string text, std::size_t at) {
        // A becomes B and anything else becomes A, so the character differs in every case while
        // the length stays.
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    struct Case {
        const char* name;
        Envelope copy;
        const char* code;
    };
    // The expiry is bound to the ciphertext: a copy that expires one second earlier is still in
    // time, yet it no longer decrypts.
    std::vector<Case> cases = {{"its ciphertext", intact, "decryption_failed"},
                               {"its signature", intact, "invalid_signature"},
                               {"its expiry", intact, "decryption_failed"}};
    cases[0].copy.ct = changed(intact.ct, intact.ct.size() / 2);
    cases[1].copy.sig = changed(intact.sig, intact.sig.size() / 2);
    cases[2].copy.exp = intact.exp - 1;
    // The copies go to the same pending offer with no new one in between, so harm done by one
    // would show in the next or in the intact delivery.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle(c.copy), c.code);
        EXPECT_TRUE(pairing_goes_on());
        EXPECT_FALSE(pending([](const PendingPairing* p) { return p != nullptr && p->candidate.has_value(); }));
    }
    // A refused copy must not leave a rejection on the chain either, since the pairing has not
    // ended.
    for (const std::string& op : a.chain_ops())
        EXPECT_NE(op, "pair_rejected");

    // The token is still unused, because no spoiled copy recorded a joiner.
    EXPECT_EQ(handle(intact), "ok");
    const std::string sas = phone.sas(token, a.record);
    EXPECT_EQ(handle(confirm_envelope(phone, sas)), "ok");
    EXPECT_EQ(confirm_here(sas), "ok");
    EXPECT_FALSE(pairing_goes_on());
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM devices WHERE id='dev-phone'"), 1);
}

// A relay that delivers the peer's confirmation again must not end the pairing before the
// owner here confirms.
TEST_F(PairingOps, ThePeersConfirmationDeliveredAgainLeavesThePairingToTheOwnersConfirmation) {
    const std::string token = offer(a);
    EXPECT_EQ(handle(accept_envelope(phone, token)), "ok");
    const std::string sas = phone.sas(token, a.record);
    const Envelope confirmation = confirm_envelope(phone, sas);
    EXPECT_EQ(handle(confirmation), "ok");
    // The very same envelope is delivered twice. The second is answered "ok" and neither completes
    // nor ends the pairing.
    EXPECT_EQ(handle(confirmation), "ok");
    EXPECT_TRUE(pairing_goes_on());
    EXPECT_EQ(confirm_here(sas), "ok");
    EXPECT_FALSE(pairing_goes_on());
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM devices WHERE id='dev-phone'"), 1);
}

TEST_F(PairingOps, AStrayMessageWithNoPairingLeavesNoEntry) {
    const auto chain = a.chain_ops();
    // No offer was made, so a well-formed accept meets an empty slot. There is no pairing to
    // reject, and the chain must stay as it was.
    EXPECT_EQ(handle(accept_envelope(phone, ct::base::base64url_encode(std::vector<std::uint8_t>(16, 1)))),
              "unknown_token");
    EXPECT_EQ(a.chain_ops(), chain);
}

}  // namespace
}  // namespace ct::remote::testing
