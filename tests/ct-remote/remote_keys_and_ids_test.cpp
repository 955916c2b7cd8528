// The envelope core against a payload sealed by another HPKE implementation, this device's
// identity key against its own record, the builders by payload type, and the remote
// identifiers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "ct-base/base64url.hpp"
#include "ct-base/hpke.hpp"
#include "ct-base/random.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-records/approval_id.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/remote_ids.hpp"
#include "envelope_fixtures.hpp"
#include "support/fake_key_store.hpp"
#include "support/in_memory_remote.hpp"
#include "support/staged_root.hpp"

namespace ct::remote::keys_and_ids_test {
namespace {

namespace crypto = ct::base::crypto;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::EnvelopeType;
using ct::test::code_of;
using ct::test::push_mode;
using ct::test::TestIdentityKey;
using Json = ct::base::json::Json;

std::vector<std::uint8_t> hex(std::string_view h) { return ct::base::from_hex(h).value(); }

// A view, not a copy: the text must outlive the span. The callers pass static fixtures, literals
// or locals that live through the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sealed once by a short script outside this project on Python's `cryptography` (ECDH on
// P-256, HMAC-SHA-256 for the labeled HKDF steps, AES-128-GCM), composed after RFC 9180 with
// the info "corsanth/envelope/v1"; the script checked itself against RFC 9180 A.3.1 first.
struct Interop {
    // Sealing normally draws a fresh ephemeral key, so its output cannot be predicted. Fixing the
    // scalar makes `enc` and `ct` repeatable and lets them be compared byte by byte.
    static constexpr std::string_view ephemeral_scalar = "2d9ff1b608dff14b398e2e5479a2c73d0c2437e672cbc03a9e0688a0821ee23b";
    static constexpr std::string_view recipient_scalar = "e23425854a14a0b0025fdbcaa446d63258175e911bfeecbba8363c742aa81a88";
    // An uncompressed P-256 point: the byte 04, then 32 bytes each of X and Y, 65 bytes or 130 hex
    // digits in all.
    static constexpr std::string_view recipient_point =
        "04ea3494998696a287efb7ee6bce2e44a9d09041a669b6aefbfe6283952d3a67435eb09d0e9eb9ae2147a78dbf24698cdcd87b29cc22a127"
        "78afc212cb38ff428d";
    // The envelope's header as canonical JSON, with its members in sorted order. The extra field
    // `push` stands among the others, while `enc`, `ct` and `sig` are absent.
    static constexpr std::string_view aad =
        R"({"account":"acct-interop","created_at":1760000000,"exp":1760000300,"from":"dev-sender",)"
        R"("id":"01K7Y1Z8G00000000000000000","push":{"mode":"banner"},"to":"dev-recipient",)"
        R"("type":"approval_request","v":1})";
    static constexpr std::string_view plaintext =
        R"({"approval_id":"01K7Y1Z8G00000000000000000","purpose":"interoperability fixture"})";
    static constexpr std::string_view enc =
        "048c4f3c9708fd2b8959cae9f1ee74a9c892492af2328d2d2d348198ee24bc9597e4ffe520964b2da429c07b51e9eb297f3cb0ace1ef5578"
        "1178bdb179b8389033";
    // 97 bytes: the 81 bytes of the plaintext and the 16-byte tag of AES-GCM.
    static constexpr std::string_view ct =
        "fb0ecac59c01a3828831674802968fd0a5ad11d85591993c748f8ff94c8f10897e02b2ecf2189a4c53d580d5666ea7a844886a9b9ebe7aa6"
        "efff9afdad5d101e6f9b79e68401de7ac683314b2083e1a7e9e229b3b882ca4c7479f5d77748926434";

    // Builds a new key object at each call, so each sealing in the tests gets an ephemeral key of
    // its own.
    static crypto::P256SecretKey key(std::string_view scalar) {
        return crypto::P256SecretKey::from_scalar(hex(scalar)).value();
    }
    // The envelope whose header gives the fixture's AAD.
    static Envelope header() {
        // `enc`, `ct` and `sig` stay unset, since sealing fills them. `push` goes through
        // extra_fields and must still reach the AAD, or the comparison with the fixture fails.
        Envelope h;
        h.type = EnvelopeType::parse("approval_request");
        h.id = "01K7Y1Z8G00000000000000000";
        h.account = "acct-interop";
        h.from = "dev-sender";
        h.to = "dev-recipient";
        h.created_at = 1760000000;
        h.exp = 1760000300;
        h.extra_fields["push"] = Json::object();
        h.extra_fields["push"]["mode"] = "banner";
        return h;
    }
};

// Compares in three layers: the inputs, the bare HPKE opening and sealing, then the whole envelope
// with encoding and signature. The first layer that fails shows where the two implementations
// part.
TEST(HpkeInterop, OpensAndReproducesAnotherImplementationsSeal) {
    using F = Interop;
    const TestIdentityKey recipient(F::key(F::recipient_scalar));
    // The inputs are settled first. If the point or the AAD differed, the steps below would fail
    // with decryption_failed and hide the cause.
    ASSERT_EQ(ct::base::to_hex(recipient.point()), F::recipient_point);
    ASSERT_EQ(envelope_aad(F::header()).value(), F::aad);

    // Opening through the recipient's key gives the plaintext.
    auto opened = open_envelope_hpke(recipient, hex(F::enc), bytes_of(F::aad), hex(F::ct));
    ASSERT_TRUE(opened) << code_of(opened);
    EXPECT_EQ(opened->view(), F::plaintext);

    // Sealing with the same ephemeral key gives the same bytes.
    auto sealed = envelope_seal(F::key(F::ephemeral_scalar), hex(F::recipient_point), bytes_of(F::aad),
                                bytes_of(F::plaintext));
    ASSERT_TRUE(sealed) << code_of(sealed);
    EXPECT_EQ(ct::base::to_hex(sealed->enc), F::enc);
    EXPECT_EQ(ct::base::to_hex(sealed->ct), F::ct);

    // And so does the whole envelope, whose header is the AAD.
    TestIdentityKey sender;
    auto ephemeral = F::key(F::ephemeral_scalar);
    // The fixture has no signature to compare with, so the sender can be a new random key. Its
    // signature is checked when the envelope is opened again below.
    auto envelope = seal_envelope(F::header(), bytes_of(F::plaintext), recipient.record_jwk(), sender, ephemeral);
    ASSERT_TRUE(envelope) << code_of(envelope);
    // The envelope carries these two as base64url text and the fixture as hex, so both are brought
    // to bytes before the comparison.
    EXPECT_EQ(ct::base::to_hex(ct::base::base64url_decode(envelope->enc).value()), F::enc);
    EXPECT_EQ(ct::base::to_hex(ct::base::base64url_decode(envelope->ct).value()), F::ct);
    // The time given is the header's created_at, 300 seconds before its exp, so the envelope is
    // within its lifetime.
    auto back = open_envelope(*envelope, "dev-recipient", recipient, sender.record("dev-sender"), 1760000000);
    ASSERT_TRUE(back) << code_of(back);
    EXPECT_EQ(back->view(), F::plaintext);
}

TEST(HpkeInterop, TheCoreKeepsItsEdges) {
    using F = Interop;
    const TestIdentityKey recipient(F::key(F::recipient_scalar));
    const auto enc = hex(F::enc);
    const auto ct = hex(F::ct);

    // The ciphertext limit is the plaintext limit and the tag.
    EXPECT_EQ(code_of(open_envelope_hpke(recipient, enc, bytes_of(F::aad), std::vector<std::uint8_t>(65552, 1))),
              "decryption_failed");
    // 65552 is 65536 bytes of plaintext plus 16 of tag. At that length the size check passes and
    // only the authentication fails; one byte more is refused for its size.
    EXPECT_EQ(code_of(open_envelope_hpke(recipient, enc, bytes_of(F::aad), std::vector<std::uint8_t>(65553, 1))),
              "payload_too_large");
    // The context refuses its last sequence number.
    crypto::HpkeContext context = crypto::hpke_key_schedule(std::vector<std::uint8_t>(32, 3), bytes_of(kEnvelopeInfo));
    // The nonce of each message is derived from the sequence number. Wrapping past the largest
    // value would use a nonce twice under one key, so the context must refuse to seal here.
    context.sequence = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(code_of(crypto::hpke_context_seal(context, {}, bytes_of("x"))), "payload_too_large");
    // A compressed `enc`.
    EXPECT_EQ(code_of(open_envelope_hpke(recipient, std::span(enc).first(33), bytes_of(F::aad), ct)), "invalid_key");

    // An AAD that differs in any way, by a changed member or an added extra, does not open.
    Envelope changed = F::header();
    // Moves exp from 1760000300 to 1760000301, a header that is still well-formed and differs only
    // in its value.
    changed.exp += 1;
    Envelope added = F::header();
    added.extra_fields["more"] = true;
    Envelope removed = F::header();
    removed.extra_fields = Json::object();
    for (const Envelope& h : {changed, added, removed}) {
        const std::string aad = envelope_aad(h).value();
        // Makes sure that the change reached the AAD at all. An extra field left out of it would
        // otherwise go unnoticed by the sender and the recipient alike.
        ASSERT_NE(aad, F::aad);
        EXPECT_EQ(code_of(open_envelope_hpke(recipient, enc, bytes_of(aad), ct)), "decryption_failed") << aad;
    }

    // An extra named "sig" or "exp" fails sealing and opening at the AAD.
    TestIdentityKey sender;
    // Both names belong to the envelope itself. An extra field of the same name would leave two
    // values for one member, so the AAD is refused instead of choosing between them.
    for (const char* name : {"sig", "exp"}) {
        Envelope h = F::header();
        h.extra_fields[name] = 1;
        auto ephemeral = F::key(F::ephemeral_scalar);
        EXPECT_EQ(code_of(seal_envelope(h, bytes_of(F::plaintext), recipient.record_jwk(), sender, ephemeral)),
                  "invalid_json")
            << name;
        // A sound envelope is sealed first and the extra field added afterwards, so the refusal
        // comes from the opening side alone. The code is invalid_json, not that of a failed
        // signature or decryption.
        auto good_ephemeral = F::key(F::ephemeral_scalar);
        Envelope sent =
            seal_envelope(F::header(), bytes_of(F::plaintext), recipient.record_jwk(), sender, good_ephemeral).value();
        sent.extra_fields[name] = 1;
        EXPECT_EQ(code_of(open_envelope(sent, "dev-recipient", recipient, sender.record("dev-sender"), 1760000000)),
                  "invalid_json")
            << name;
    }
}

bool is_local_system() { return ct::platform::require_local_system().ok(); }

// Checks a device record against the key that would sign for it: dk_pub and dk_sig must both
// belong to that key. Each case spoils one member of a good record, so the code answered can be
// traced to that member.
TEST(SignerMatch, TheIdentityKeyMustBeTheRecordsKeys) {
    if (!is_local_system())
        GTEST_SKIP() << "the device keys need the service identity (root without a login uid)";
    ct::test::TempDir scratch("ct-signer-match");
    auto settings = std::make_shared<ct::test::FakeKeyStoreSettings>();
    // The directory is set before the store is made from these settings, so the key files land in
    // the scratch folder.
    settings->dir = scratch.path() / "keys";
    const auto store = ct::test::fake_key_store(settings);
    auto created = ct::platform::create_pcp_device_key(store, ct::platform::DeviceKeyRole::identity);
    ASSERT_TRUE(created) << created.error().message;
    // Made from the key that `created` owns, so `created` has to stay alive as long as this
    // identity is used.
    const DeviceKeyIdentity tpm(**created);

    DeviceRecord own;
    own.device_id = "dev-self";
    // The key publishes two public halves: public_jwk goes to dk_pub and identity_sign_jwk to
    // dk_sig. Swapping them would turn the "ok" case into a mismatch.
    own.dk_pub = ct::records::from_value<ct::records::PublicJwk>((*created)->metadata()["public_jwk"]).value();
    own.dk_sig = ct::records::ApprovalKey{
        ct::records::from_value<ct::records::PublicJwk>((*created)->metadata()["identity_sign_jwk"]).value(),
        ct::records::SignatureAlgorithm::ES256, Json::object()};
    const TestIdentityKey other;

    struct Case {
        std::string name;
        std::function<void(DeviceRecord&)> change;
        std::string code;
    };
    // A dk_sig that is left out and one that is null are different states and get different codes:
    // wrong_sender for the first, invalid_key for the second. An algorithm that does not fit is
    // reported as such even though the key in it is right.
    const std::vector<Case> cases = {
        {"its own record", [](DeviceRecord&) {}, "ok"},
        {"another dk_pub", [&](DeviceRecord& d) { d.dk_pub = other.record_jwk(); }, "wrong_sender"},
        {"dk_sig left out", [](DeviceRecord& d) { d.dk_sig = ct::records::Tristate<ct::records::ApprovalKey>(); },
         "wrong_sender"},
        {"dk_sig of another key", [&](DeviceRecord& d) { d.dk_sig->pub = other.record_jwk(); }, "wrong_sender"},
        {"dk_sig null", [](DeviceRecord& d) { d.dk_sig = ct::records::Tristate<ct::records::ApprovalKey>::null(); },
         "invalid_key"},
        {"dk_sig RS256", [](DeviceRecord& d) { d.dk_sig->alg = ct::records::SignatureAlgorithm::RS256; },
         "unsupported_algorithm"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so no change carries over to the next one.
        DeviceRecord d = own;
        c.change(d);
        EXPECT_EQ(code_of(ct::records::check_signer_matches_device_key(d, tpm)), c.code) << c.name;
    }

    // A key with no separate signing key matches a record without `dk_sig` only.
    TestIdentityKey software;
    // Refers to `software` rather than copying it: the error set on `software` further down is
    // answered through this object.
    const DeviceKeyIdentity soft(software);
    DeviceRecord soft_record = software.record("dev-self");
    EXPECT_EQ(code_of(ct::records::check_signer_matches_device_key(soft_record, soft)), "ok");
    // The record's dk_pub still matches here. The added dk_sig alone makes it fail, because this
    // key signs with no second key that could match it.
    soft_record.dk_sig = ct::records::ApprovalKey{other.record_jwk(), ct::records::SignatureAlgorithm::ES256,
                                                  Json::object()};
    EXPECT_EQ(code_of(ct::records::check_signer_matches_device_key(soft_record, soft)), "wrong_sender");
    // A key whose public JWK cannot be had answers with its own code.
    software.public_error = ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    EXPECT_EQ(code_of(ct::records::check_signer_matches_device_key(software.record("dev-self"), soft)),
              "key_unavailable");
}

using Peers = ct::test::PairedDevices;

// Seals one payload of each kind and checks two things for each: the push hint outside the
// encryption and the canonical text inside it.
TEST(OutboundEnvelopes, EachBuilderSealsItsPayload) {
    Peers p(1'760'000'000);
    const DeviceRecord android = p.device("dev-android", "android");
    const DeviceRecord ios = p.device("dev-ios", "ios");
    const std::int64_t exp = 1'760'000'060;

    ct::records::ApprovalRequest request;
    request.approval_id = "01K7Y1Z8G00000000000000001";
    request.digest = std::string(64, 'b');
    request.nonce = "bg";
    request.exp = exp;
    request.purpose = "p";
    request.requester.device_id = "dev-desk";
    // The request asks for silent delivery, which the android case expects as its push mode. The
    // cancel and escalate cases expect "silent" and "banner" with no such field set in their
    // payloads.
    request.delivery.mode = ct::records::DeliveryMode::silent;
    ct::records::ApprovalCancel cancel;
    cancel.approval_id = request.approval_id;
    ct::records::ApprovalEscalate escalate;
    escalate.approval_id = request.approval_id;
    ct::records::ApprovalDecision decision;
    decision.approval_id = request.approval_id;
    decision.sig = "c2ln";
    ct::records::Grant grant;
    grant.sig = "c2ln";
    ct::records::DirectiveResult result;
    result.id = "dir-1";
    result.ok = true;

    // Holds the Result and not the envelope, so a builder that fails is reported by name in the
    // loop below instead of stopping the test while the table is built.
    struct Case {
        std::string name;
        ct::base::Result<Envelope> envelope;
        std::optional<std::string> push;
        std::string plaintext;
    };
    const auto type = [](std::string_view t) { return EnvelopeType::parse(t); };
    std::vector<Case> cases;
    cases.push_back({"request, android, silent",
                     seal_approval_request_for_device(p.context, android, type("approval_request"), "e1", exp, request),
                     "silent", ct::records::approval_request_canonical_text(request).value()});
    cases.push_back({"cancel, ios",
                     seal_approval_notice_for_device(p.context, ios, type("approval_cancel"), "e2", exp, cancel),
                     "silent", ct::records::to_canonical_json(cancel).value()});
    cases.push_back({"escalate, ios",
                     seal_approval_notice_for_device(p.context, ios, type("approval_escalate"), "e3", exp, escalate),
                     "banner", ct::records::to_canonical_json(escalate).value()});
    cases.push_back({"decision, ios",
                     seal_approval_decision_for_device(p.context, ios, type("approval_decision"), "e4", exp, decision),
                     {}, ct::records::decision_canonical_text(decision).value()});
    cases.push_back({"grant, ios", seal_grant_for_device(p.context, ios, type("grant"), "e5", exp, grant), {},
                     ct::records::to_canonical_json(grant).value()});
    cases.push_back({"directive result, android",
                     seal_directive_result_for_device(p.context, android, type("directive_result"), "e6", exp, result),
                     {}, ct::records::directive_result_canonical_text(result).value()});
    // The same silent request carries no push at all for these systems. "plan9" stands for a name
    // outside the usual ones and is treated as the desktops are.
    for (const std::string os : {"linux", "windows", "plan9"}) {
        const DeviceRecord desktop = p.device("dev-" + os, os);
        cases.push_back({"request, " + os,
                         seal_approval_request_for_device(p.context, desktop, type("approval_request"), "e7", exp,
                                                          request),
                         {}, ct::records::approval_request_canonical_text(request).value()});
    }
    for (const auto& c : cases) {
        ASSERT_TRUE(c.envelope) << c.name << ": " << code_of(c.envelope);
        EXPECT_EQ(push_mode(*c.envelope), c.push) << c.name;
        // Opening gives back the exact canonical text, so a builder that sealed another
        // serialization of the same values would fail here.
        EXPECT_EQ(p.open(*c.envelope), c.plaintext) << c.name;
    }
    EXPECT_EQ(ct::records::directive_result_canonical_text(result).value(),
              R"({"error":null,"id":"dir-1","ok":true,"state":{}})");

    // Two envelopes of one message for one recipient in one second differ only in their
    // cryptography.
    const auto first =
        seal_approval_request_for_device(p.context, android, type("approval_request"), "e8", exp, request).value();
    const auto second =
        seal_approval_request_for_device(p.context, android, type("approval_request"), "e8", exp, request).value();
    // Equal input under the same id still gives a new ephemeral key, and with it another
    // ciphertext and signature.
    EXPECT_NE(first.enc, second.enc);
    EXPECT_NE(first.ct, second.ct);
    EXPECT_NE(first.sig, second.sig);
    // Copying the three cryptographic members and comparing whole envelopes covers the remaining
    // members at once, without naming them.
    Envelope aligned = second;
    aligned.enc = first.enc;
    aligned.ct = first.ct;
    aligned.sig = first.sig;
    EXPECT_EQ(aligned, first);
}

TEST(RemoteIds, TokensAreFreshAndUlidsSortBySecond) {
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = random_token().value();
        // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters without
        // padding: 21 would hold only 126.
        ASSERT_EQ(token.size(), 22u);
        ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        ASSERT_EQ(ct::base::base64url_decode(token)->size(), 16u);
        tokens.insert(token);
    }
    // The set drops duplicates, so a size of 1000 means that no two tokens were equal.
    EXPECT_EQ(tokens.size(), 1000u);

    const std::string a = new_ulid(1718000000).value();
    const std::string b = new_ulid(1718000000).value();
    // 1718000000 seconds are 1718000000000 ms, which is 01J00CF700 in the ten base32 characters of
    // the time part. The other 16 characters are random, so two ids of one second share this
    // prefix and differ after it.
    EXPECT_EQ(a.substr(0, 10), "01J00CF700");
    EXPECT_EQ(b.substr(0, 10), a.substr(0, 10));
    EXPECT_NE(a.substr(10), b.substr(10));
    // A time before the epoch is clamped to 0 and gives the same prefix as 0. Taken as unsigned
    // bits it would sort after the present.
    EXPECT_EQ(new_ulid(-5).value().substr(0, 10), "0000000000");
    EXPECT_EQ(new_ulid(0).value().substr(0, 10), "0000000000");
    // One second moves the time part by 1000 ms, so the order holds whatever the random parts are.
    // Two ids of the same second have no promised order.
    EXPECT_LT(new_ulid(1718000000).value(), new_ulid(1718000001).value());
    // The time part is the low 48 bits of the saturated milliseconds.
    const std::string far = new_ulid(std::numeric_limits<std::int64_t>::max()).value();
    // Seconds times 1000 would overflow, so the product stops at the largest 64-bit value, whose
    // low 48 bits are all ones. Ten characters hold 50 bits, so the first carries only three of
    // the 48 and is 7, and the other nine are Z.
    EXPECT_EQ(far.substr(0, 10), "7ZZZZZZZZZ");
    // The two extremes are included because clamping and saturation must still give a valid
    // approval id.
    for (const std::int64_t now : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1718000000},
                                   std::numeric_limits<std::int64_t>::max()}) {
        const std::string id = new_ulid(now).value();
        EXPECT_EQ(id.size(), 26u);
        EXPECT_TRUE(ct::records::is_approval_id(id)) << id;
        // 26 characters could hold 130 bits and an id has 128, so the first character has two zero
        // bits on top and cannot exceed 7.
        EXPECT_LE(id[0], '7');
    }
}

}  // namespace
}  // namespace ct::remote::keys_and_ids_test
