// Messages sealed for paired devices: the header from this device's context, the push hint
// by recipient and type, the fan-outs, and the plaintext's wiping.
#include "ct-remote/envelopes/outbound_envelopes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "ct-base/base64url.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pairing.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "support/in_memory_remote.hpp"
#include "envelope_fixtures.hpp"

namespace ct::remote::outbound_test {
namespace {

using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::EnvelopeType;
using ct::test::all_zero;
using ct::test::code_of;
using ct::test::push_mode;
using ct::test::TestIdentityKey;
using Json = ct::base::json::Json;

// The clock starts here and every expiry is written as an offset from it, so the header values can
// be compared exactly.
constexpr std::int64_t kNow = 1'760'000'000;

// This device and the devices it sends to, at kNow.
struct Devices : ct::test::PairedDevices {
    Devices() : PairedDevices(kNow) {}
    // Returns the decrypted plaintext, so tests can compare it with the canonical JSON of the
    // record that was sealed.
    std::string open_text(const Envelope& e) { return open(e); }
};

// A complete request in which only the delivery mode varies, since that mode decides the push hint
// for a phone. Its exp, kNow + 600, belongs to the approval and is separate from the envelope's
// own expiry.
ct::records::ApprovalRequest request(ct::records::DeliveryMode mode) {
    ct::records::ApprovalRequest r;
    r.approval_id = "01J00CF7000000000000000001";
    r.digest = std::string(64, 'a');
    r.nonce = "bm9uY2U";
    r.exp = kNow + 600;
    r.purpose = "deploy";
    r.requester.device_id = "dev-desk";
    r.scope_options = {ct::records::ScopeOption::per_use};
    r.delivery.mode = mode;
    return r;
}

// The hint depends on two things: the recipient must be a phone, ios or android here, and the type
// must be one that wakes it. A request then takes its own delivery mode, an escalation gives
// banner and a cancellation gives silent.
TEST(OutboundEnvelope, PushHintsFollowTheRecipientAndTheType) {
    Devices d;
    const DeviceRecord ios = d.device("dev-ios", "ios");
    const DeviceRecord android = d.device("dev-android", "android");
    const DeviceRecord windows = d.device("dev-win", "windows");
    const DeviceRecord linux_box = d.device("dev-linux", "linux");
    // A platform with no special handling; it gets no hint, just like the desktops.
    const DeviceRecord plan9 = d.device("dev-plan9", "plan9");
    const auto silent = request(ct::records::DeliveryMode::silent);
    const auto banner = request(ct::records::DeliveryMode::banner);
    const auto type = [](std::string_view t) { return EnvelopeType::parse(t); };

    // Keeps the whole Result rather than the envelope, so a seal that failed is reported by name
    // and code in the loop instead of stopping the table while it is built.
    struct Case {
        std::string name;
        ct::base::Result<Envelope> envelope;
        std::optional<std::string> push;
    };
    ct::records::ApprovalEscalate escalate;
    escalate.approval_id = silent.approval_id;
    ct::records::ApprovalCancel cancel;
    cancel.approval_id = banner.approval_id;
    std::vector<Case> cases;
    // The expected hint repeats the mode inside the payload: silent here, banner in the next row.
    // The desktop rows after them send the same silent request and expect no hint.
    cases.push_back({"request, ios, silent", seal_for_device(d.context, ios, type("approval_request"), "e1", kNow + 60, silent), "silent"});
    cases.push_back({"request, android, banner", seal_for_device(d.context, android, type("approval_request"), "e2", kNow + 60, banner), "banner"});
    cases.push_back({"request, windows", seal_for_device(d.context, windows, type("approval_request"), "e3", kNow + 60, silent), {}});
    cases.push_back({"request, linux", seal_for_device(d.context, linux_box, type("approval_request"), "e4", kNow + 60, silent), {}});
    cases.push_back({"request, plan9", seal_for_device(d.context, plan9, type("approval_request"), "e5", kNow + 60, silent), {}});
    cases.push_back({"escalate, android", seal_for_device(d.context, android, type("approval_escalate"), "e6", kNow + 60, escalate), "banner"});
    cases.push_back({"cancel, ios", seal_for_device(d.context, ios, type("approval_cancel"), "e7", kNow + 60, cancel), "silent"});
    cases.push_back({"cancel, windows", seal_for_device(d.context, windows, type("approval_cancel"), "e8", kNow + 60, cancel), {}});

    // The types that never carry a hint, even for a phone.
    ct::records::PresenceHint presence;
    presence.device_id = "dev-self";
    presence.since = kNow - 5;
    presence.sent_at = kNow;
    ct::records::ApprovalDecision decision;
    decision.approval_id = silent.approval_id;
    // The sig values in these records are only filler. Sealing carries them as they are and does
    // not check them.
    decision.sig = "c2ln";
    ct::records::Directive directive;
    directive.sig = "c2ln";
    ct::records::PairConfirm confirm;
    confirm.sas = "123456";
    confirm.sig = "c2ln";
    ct::records::PairCompleteRequest accept;
    accept.token = "dG9rZW4";
    accept.joiner = d.device("dev-join", "ios");
    ct::records::Grant grant;
    grant.sig = "c2ln";
    ct::records::DeviceRevoke revoke;
    revoke.device_id = "dev-gone";
    ct::records::DirectiveResult result;
    cases.push_back({"presence hint", seal_for_device(d.context, ios, type("presence_hint"), "e9", kNow + 60, presence), {}});
    cases.push_back({"decision", seal_for_device(d.context, ios, type("approval_decision"), "e10", kNow + 60, decision), {}});
    cases.push_back({"directive", seal_for_device(d.context, android, type("directive"), "e11", kNow + 60, directive), {}});
    cases.push_back({"pair confirm", seal_for_device(d.context, ios, type("pair_confirm"), "e12", kNow + 60, confirm), {}});
    cases.push_back({"pair accept", seal_for_device(d.context, ios, type("pair_accept"), "e13", kNow + 60, accept), {}});
    cases.push_back({"grant", seal_for_device(d.context, ios, type("grant"), "e14", kNow + 60, grant), {}});
    cases.push_back({"revocation", seal_for_device(d.context, android, type("device_revoke"), "e15", kNow + 60, revoke), {}});
    cases.push_back({"directive result", seal_for_device(d.context, ios, type("directive_result"), "e16", kNow + 60, result), {}});

    for (const auto& c : cases) {
        // ASSERT, not EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(c.envelope) << c.name << ": " << code_of(c.envelope);
        const Envelope& e = *c.envelope;
        EXPECT_EQ(push_mode(e), c.push) << c.name;
        EXPECT_EQ(e.v, 1u);
        EXPECT_EQ(e.account, "acct-1") << c.name;
        EXPECT_EQ(e.from, "dev-self") << c.name;
        // created_at comes from the clock, while exp is the value the caller passed in.
        EXPECT_EQ(e.created_at, kNow) << c.name;
        EXPECT_EQ(e.exp, kNow + 60) << c.name;
    }
    // Each opens on its recipient to the payload's canonical text, `sig` included.
    EXPECT_EQ(d.open_text(*cases[0].envelope), ct::records::to_canonical_json(silent).value());
    // The cases are picked by position: 6 is the cancellation for ios, 9 the decision and 11 the
    // pair confirmation. A row inserted earlier shifts them all and these lines must follow.
    EXPECT_EQ(d.open_text(*cases[6].envelope), ct::records::to_canonical_json(cancel).value());
    EXPECT_EQ(d.open_text(*cases[9].envelope), ct::records::to_canonical_json(decision).value());
    EXPECT_NE(d.open_text(*cases[11].envelope).find("\"sig\":\"c2ln\""), std::string::npos);
    EXPECT_EQ(cases[0].envelope->to, "dev-ios");
    EXPECT_EQ(cases[0].envelope->id, "e1");

    // The clock's current second goes into the header.
    d.clock->now = kNow + 42;
    // Only the clock has moved, by 42 seconds; the expiry is still the caller's kNow + 60, so 18
    // seconds of life remain.
    const auto later = seal_for_device(d.context, windows, type("grant"), "e17", kNow + 60, grant);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->created_at, kNow + 42);
}

// Sealing the same message twice, id included, must not repeat its output, so equal messages
// cannot be recognised by comparing their encrypted fields.
TEST(OutboundEnvelope, TwoSealsOfOneMessageDifferOnlyInTheirCryptography) {
    Devices d;
    const DeviceRecord ios = d.device("dev-ios", "ios");
    const auto r = request(ct::records::DeliveryMode::banner);
    const auto first = seal_for_device(d.context, ios, EnvelopeType::parse("approval_request"), "e1", kNow + 9, r);
    const auto second = seal_for_device(d.context, ios, EnvelopeType::parse("approval_request"), "e1", kNow + 9, r);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->enc, second->enc);
    EXPECT_NE(first->ct, second->ct);
    EXPECT_NE(first->sig, second->sig);
    // Copying the three fields over and comparing whole envelopes covers all the other compared
    // fields at once, without a list that must be kept up to date.
    Envelope same = *second;
    same.enc = first->enc;
    same.ct = first->ct;
    same.sig = first->sig;
    EXPECT_EQ(same, *first);
}

TEST(OutboundEnvelope, FanOutsShareOrDrawTheirIds) {
    Devices d;
    // This device is put among its own peers on purpose: four records go in and three envelopes
    // must come out.
    std::vector<DeviceRecord> peers = {d.device("dev-1", "ios"), d.device("dev-2", "linux"),
                                       d.self->record("dev-self"), d.device("dev-3", "android")};
    int drawn = 0;
    // Counts each call, so the tests can see how many ids a fan-out drew and not just which ones
    // it used.
    const EnvelopeIdSource ids = [&]() -> ct::base::Result<std::string> { return "id-" + std::to_string(++drawn); };

    ct::records::PresenceHint hint;
    hint.device_id = "dev-self";
    hint.sent_at = kNow;
    const auto presence = seal_presence_hint_to_peers(d.context, peers, hint, ids);
    ASSERT_TRUE(presence) << code_of(presence);
    ASSERT_EQ(presence->size(), 3u);  // never to itself
    // A presence hint is one message to many, so one id is drawn and shared by the three
    // envelopes.
    EXPECT_EQ(drawn, 1);
    for (const auto& e : *presence) {
        EXPECT_EQ(e.id, "id-1");
        // The life of a presence hint is 120 seconds, worked out by presence_hint_exp, which is
        // tested on its own below.
        EXPECT_EQ(e.exp, kNow + 120);
        EXPECT_EQ(e.type.text(), "presence_hint");
        // No hint even for the ios and android peers, because this type does not wake a phone.
        EXPECT_FALSE(push_mode(e));
        EXPECT_NE(e.to, "dev-self");
        EXPECT_FALSE(d.open_text(e).empty());
    }

    ct::records::DeviceRevoke revoke;
    revoke.device_id = "dev-old";
    const auto revocations = seal_device_revoke_to_peers(d.context, peers, revoke, ids);
    ASSERT_TRUE(revocations) << code_of(revocations);
    ASSERT_EQ(revocations->size(), 3u);
    std::set<std::string> seen;
    for (const auto& e : *revocations) {
        seen.insert(e.id);
        // A revocation gets a fixed, very distant expiry instead of one measured from the clock.
        EXPECT_EQ(e.exp, 9007199254740991);
        EXPECT_EQ(e.type.text(), "device_revoke");
        EXPECT_FALSE(push_mode(e));
        EXPECT_EQ(d.open_text(e), R"({"device_id":"dev-old"})");
    }
    // Each revocation draws its own id, carrying on after the id-1 used for presence. Comparing as
    // a set ignores the order and still shows a repeated id, since the set would then be smaller.
    EXPECT_EQ(seen, (std::set<std::string>{"id-2", "id-3", "id-4"}));

    // The presence expiry holds at the largest value.
    EXPECT_EQ(presence_hint_exp(std::numeric_limits<std::int64_t>::max() - 10), std::numeric_limits<std::int64_t>::max());
    // The exact edge: the largest value minus 120, plus 120, just fits. The case before it, 10
    // below the largest, would overflow and is held there.
    EXPECT_EQ(presence_hint_exp(std::numeric_limits<std::int64_t>::max() - 120), std::numeric_limits<std::int64_t>::max());
    // Only the upper end is held. A negative time is simply added to: -200 + 120 = -80.
    EXPECT_EQ(presence_hint_exp(-200), -80);

    // A failing id source, or a peer whose key is refused, answers for the whole fan-out.
    const EnvelopeIdSource failing = []() -> ct::base::Result<std::string> {
        return ct::base::protocol_error(ct::base::RemoteProtocolError::key_operation_failed);
    };
    EXPECT_EQ(code_of(seal_presence_hint_to_peers(d.context, peers, hint, failing)), "key_operation_failed");
    EXPECT_EQ(code_of(seal_device_revoke_to_peers(d.context, peers, revoke, failing)), "key_operation_failed");
    // Spoils the second peer only, with a curve that is refused. The good peers do not get their
    // envelopes either: the result is the error and no partial list.
    peers[1].dk_pub.crv = std::string("P-384");
    EXPECT_EQ(code_of(seal_device_revoke_to_peers(d.context, peers, revoke, ids)), "invalid_key");
}

TEST(OutboundEnvelope, ThePlaintextIsZeroedWhateverTheOutcome) {
    Devices d;
    const DeviceRecord ios = d.device("dev-ios", "ios");
    // Gives bytes in a buffer of the caller's own, because seal_plaintext_for_device overwrites
    // what it is handed and the tests must look at that same buffer afterwards.
    const auto text_of = [](const auto& record) {
        const std::string text = ct::records::to_canonical_json(record).value();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };

    // Sealed: the recipient reads the payload, the caller's buffer reads as zeros.
    auto good = text_of(request(ct::records::DeliveryMode::silent));
    // Copied before sealing, since afterwards the buffer holds nothing to compare with.
    const std::string expected(good.begin(), good.end());
    const auto sealed =
        seal_plaintext_for_device(d.context, ios, EnvelopeType::parse("approval_request"), "e1", kNow + 5, good);
    ASSERT_TRUE(sealed) << code_of(sealed);
    EXPECT_TRUE(all_zero(good));
    // Only bytes were passed, so the mode was read back out of the plaintext, which has to happen
    // before the wipe.
    EXPECT_EQ(push_mode(*sealed), "silent");
    EXPECT_EQ(d.open_text(*sealed), expected);

    // A payload sent as an approval request that does not read as one: the reader's code,
    // nothing returned, and still zeros.
    ct::records::ApprovalCancel cancel;
    cancel.approval_id = "01J00CF7000000000000000001";
    // bad is a copy of its own for each round, because the elements of an initializer list are
    // const and could not be zeroed. One is a valid object of the wrong record, the other is not
    // an object at all.
    for (auto bad : {text_of(cancel), std::vector<std::uint8_t>{'[', ']'}}) {
        const auto refused =
            seal_plaintext_for_device(d.context, ios, EnvelopeType::parse("approval_request"), "e2", kNow + 5, bad);
        EXPECT_EQ(code_of(refused), "invalid_json");
        EXPECT_TRUE(all_zero(bad));
    }
    // For a desktop nothing is read back, so the same bytes seal.
    auto desktop = text_of(cancel);
    const DeviceRecord windows = d.device("dev-win", "windows");
    // The type and the bytes are those refused for ios above. A desktop gets no hint, so the
    // payload is not parsed and the mismatch goes unnoticed here.
    EXPECT_TRUE(seal_plaintext_for_device(d.context, windows, EnvelopeType::parse("approval_request"), "e3", kNow + 5,
                                          desktop));
    EXPECT_TRUE(all_zero(desktop));

    // A sealing failure (the identity key cannot sign) zeros it too.
    d.self->sign_error = ct::base::protocol_error(ct::base::RemoteProtocolError::key_unavailable);
    // A fresh buffer is needed for each failure: the earlier one is already zero and would pass
    // the check whatever the function did.
    auto unsigned_text = text_of(cancel);
    EXPECT_EQ(code_of(seal_plaintext_for_device(d.context, windows, EnvelopeType::parse("approval_cancel"), "e4",
                                                kNow + 5, unsigned_text)),
              "key_unavailable");
    EXPECT_TRUE(all_zero(unsigned_text));
    // And so does a payload over the limit.
    d.self->sign_error.reset();
    // Not JSON either, but a grant for a desktop is not parsed, so it is the size that stops it.
    // The signing error is cleared first, so it cannot be what makes this seal fail.
    std::vector<std::uint8_t> huge(70000, 'x');
    EXPECT_EQ(code_of(seal_plaintext_for_device(d.context, windows, EnvelopeType::parse("grant"), "e5", kNow + 5, huge)),
              "payload_too_large");
    EXPECT_TRUE(all_zero(huge));

    // A record that has no canonical text fails before anything is sealed.
    ct::records::ApprovalRequest out_of_range = request(ct::records::DeliveryMode::banner);
    // 2 to the power of 60 fits the field's 64-bit type but is beyond what the canonical JSON
    // accepts, so the record cannot be turned into text.
    out_of_range.exp = std::int64_t{1} << 60;
    EXPECT_EQ(code_of(seal_for_device(d.context, ios, EnvelopeType::parse("approval_request"), "e6", kNow + 5,
                                      out_of_range)),
              "invalid_json");
}

}  // namespace
}  // namespace ct::remote::outbound_test
