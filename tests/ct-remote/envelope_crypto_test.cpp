// Envelopes between two devices held in the test: sealing on A for B and opening on B, the
// order of the refusals on both sides, and the production identity key over the fake store.
#include "ct-remote/envelopes/crypto.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/rsa.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-records/device_keys.hpp"
#include "support/fake_key_store.hpp"
#include "support/staged_root.hpp"
#include "envelope_fixtures.hpp"

namespace ct::remote::envelope_test {
namespace {

namespace crypto = ct::base::crypto;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::test::all_zero;
using ct::test::code_of;
using ct::test::TestIdentityKey;
using Json = ct::base::json::Json;

// Every header, expiry and opening is measured from this one fixed second, so the expiry cases hit
// their exact edge and no result depends on the real clock.
constexpr std::int64_t kNow = 1'750'000'000;


// A repeatable pattern, so two calls with the same length and seed compare equal. With seed 7 it
// runs 7, 38, 69 and so on; at i = 9 the sum 286 wraps to 30. Since 31 is odd, a value repeats
// only after 256 bytes.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

// The span points into the caller's text without copying it, so the string must outlive every use
// of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


// An envelope ready to be sealed: `enc`, `ct` and `sig` are left for sealing to fill. The type
// goes through parse(), which also carries names nobody knows, so a test can hand "other_thing" to
// sealing and see it refused there.
Envelope header(std::string from = "dev-a", std::string to = "dev-b", std::string_view type = "approval_request") {
    Envelope h;
    h.type = ct::records::EnvelopeType::parse(type);
    h.id = "01J00CF7000000000000000000";
    h.account = "acct-1";
    h.from = std::move(from);
    h.to = std::move(to);
    h.created_at = kNow;
    h.exp = kNow + 300;
    return h;
}

// Two devices: A seals for B.
struct Pair {
    // The keys stand before the records because members are initialised in the order of their
    // declaration, and each record is built from its key.
    TestIdentityKey a, b;
    DeviceRecord a_record = a.record("dev-a");
    DeviceRecord b_record = b.record("dev-b");

    ct::base::Result<Envelope> seal(const Envelope& h, std::span<const std::uint8_t> plaintext) {
        // Each seal needs a key of its own, since seal_envelope leaves the scalar zeroed.
        auto ephemeral = crypto::generate_p256_secret_key().value();
        return seal_envelope(h, plaintext, b_record.dk_pub, a, ephemeral);
    }
    Envelope sealed(std::span<const std::uint8_t> plaintext, const Envelope& h = header()) {
        auto out = seal(h, plaintext);
        // A function that returns a value cannot use ASSERT, so a failed seal is recorded here and
        // an empty envelope goes back, which keeps the caller from reading a result that is not
        // there.
        EXPECT_TRUE(out) << code_of(out);
        return out ? *out : Envelope{};
    }
    // Signs the envelope again as A, over whatever it now holds.
    void resign(Envelope& e) {
        // With a fresh signature a changed envelope gets past the signature check, so a test can
        // see what the later steps say about it. The signature already in `e` is simply replaced.
        const auto signed_bytes = envelope_signed_bytes(e).value();
        e.sig = ct::base::base64url_encode(a.sign(ct::platform::SignatureAlgorithm::of(
                                                      ct::platform::SignatureAlgorithm::es256),
                                                  signed_bytes)
                                               .value());
    }
    // Opens as B would: B's own id and key, with A's record as the expected sender. Only the time
    // can be varied.
    ct::base::Result<ct::base::SecretBuffer> open(const Envelope& e, std::int64_t now = kNow) {
        return open_envelope(e, "dev-b", b, a_record, now);
    }
};

TEST(EnvelopeCrypto, SealsForOneDeviceAndOpensThere) {
    Pair p;
    const auto plaintext = bytes(100);
    const Envelope e = p.sealed(plaintext);
    // Unpadded base64url needs 8/6 characters a byte, rounded up: the 65-byte uncompressed point
    // gives 87, the 64-byte ES256 signature 86. The ciphertext is the 100 bytes of plaintext and a
    // 16-byte tag, hence 116.
    EXPECT_EQ(e.enc.size(), 87u);
    EXPECT_EQ(e.sig.size(), 86u);
    EXPECT_EQ(e.ct.size(), ct::base::base64url_encode(bytes(116)).size());
    EXPECT_EQ(p.a.sign_calls, 1);

    auto opened = p.open(e);
    ASSERT_TRUE(opened) << code_of(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plaintext);
    EXPECT_EQ(p.b.agree_calls, 1);
    // The ephemeral point is what travels as `enc`, and the signature is A's over AAD || ct.
    EXPECT_TRUE(crypto::parse_p256_point(ct::base::base64url_decode(e.enc).value()));
    // Checks the signature from A's public record alone, apart from open_envelope, so a mistake
    // shared by sealing and opening would still show.
    EXPECT_EQ(code_of(ct::records::verify_device_signature(p.a_record, envelope_signed_bytes(e).value(),
                                                           ct::base::base64url_decode(e.sig).value())),
              "ok");

    // A second seal of the same input draws a new ephemeral key.
    const Envelope again = p.sealed(plaintext);
    // Header and plaintext are the same as before, so only the new ephemeral key can make these
    // two differ.
    EXPECT_NE(again.enc, e.enc);
    EXPECT_NE(again.ct, e.ct);

    // The AAD is the canonical header: members in another order, with white space, and the
    // text read back, give the same bytes and the envelope still opens.
    Envelope with_push = header();
    with_push.extra_fields["push"] = Json::object();
    with_push.extra_fields["push"]["mode"] = "banner";
    with_push.extra_fields["zz"] = Json::array({1, 2});
    const Envelope pushed = p.sealed(plaintext, with_push);
    const auto wire = envelope_wire_bytes(pushed);
    // The plain nlohmann::json keeps its members sorted by name, so passing through it can change
    // their order, and the indented writer adds the white space.
    const std::string shuffled = ct::base::json::to_std(ct::base::json::write_indented(
        nlohmann::json::parse(std::string_view(wire.data(), wire.size())).get<Json>()));
    // Guards the check itself: if the text came back unchanged, equal AADs below would prove
    // nothing.
    ASSERT_NE(shuffled, ct::base::json::to_std(wire));
    const auto reread = ct::records::from_json<Envelope>(shuffled);
    ASSERT_TRUE(reread);
    EXPECT_EQ(envelope_aad(*reread).value(), envelope_aad(pushed).value());
    // No value in this header holds a space, so one found here could only come from formatting.
    EXPECT_EQ(envelope_aad(pushed).value().find(' '), std::string::npos);
    EXPECT_TRUE(p.open(*reread));

    // An empty plaintext is the tag alone and opens.
    const Envelope empty = p.sealed({});
    EXPECT_EQ(ct::base::base64url_decode(empty.ct)->size(), 16u);
    auto nothing = p.open(empty);
    ASSERT_TRUE(nothing) << code_of(nothing);
    EXPECT_TRUE(nothing->empty());
}

// Where the order matters a case breaks two rules at once, and the code shows which is checked
// first: version 2 comes with an unknown type, and the P-384 key with a plaintext that is too
// long. The count of signatures shows that a refusal came before the signing key was asked.
TEST(EnvelopeCrypto, SealingRefusesInItsOrder) {
    Pair p;
    ct::records::PublicJwk p384 = p.b_record.dk_pub;
    // Only the curve's name changes; the coordinates stay B's, so the name alone must bring the
    // refusal.
    p384.crv = std::string("P-384");
    // Puts a member in the extra map under any name, including `sig` and `exp`, which the envelope
    // already has as members of its own and which the extras may not repeat.
    const auto with_extra = [](const char* name, Json value) {
        Envelope h = header();
        h.extra_fields[name] = std::move(value);
        return h;
    };
    Envelope v2 = header("dev-a", "dev-b", "other_thing");
    v2.v = 2;
    Envelope big_exp = header();
    // One past the largest integer allowed, 9,007,199,254,740,991. It still fits std::int64_t, so
    // the limit has to be checked explicitly.
    big_exp.exp = std::int64_t{1} << 53;
    // The 81920 limit counts the whole wire text, so short ids leave more room for ciphertext.
    Envelope short_members = header("a", "b", "grant");
    short_members.id = "1";
    short_members.account = "c";

    // An empty `recipient` means B's real key, and an empty `signer_error` means that signing
    // works.
    struct Case {
        std::string name;
        Envelope header;
        std::size_t plaintext;
        std::optional<ct::records::PublicJwk> recipient;
        std::optional<ct::base::Error> signer_error;
        std::string code;
        int sign_calls;
    };
    // Two limits apply, 65536 bytes of plaintext and 81920 bytes of text. A plaintext of 65536
    // meets the first, but with its tag it is 65552 bytes, or 87403 characters of base64url, and
    // breaks the second. At 60000 the ciphertext takes 80022 characters and leaves 1898 for
    // everything else. The unavailable signer is the one refusal that counts a signature call,
    // because the key was asked and failed.
    const std::vector<Case> cases = {
        {"version before type", v2, 10, {}, {}, "unsupported_version", 0},
        {"unknown type", header("dev-a", "dev-b", "other_thing"), 10, {}, {}, "unsupported_type", 0},
        {"exp beyond 2^53 - 1", big_exp, 10, {}, {}, "invalid_json", 0},
        {"extra named sig", with_extra("sig", "x"), 10, {}, {}, "invalid_json", 0},
        {"extra named exp", with_extra("exp", 5), 10, {}, {}, "invalid_json", 0},
        {"P-384 before the size", header(), 65537, p384, {}, "invalid_key", 0},
        {"plaintext over 65536", header(), 65537, {}, {}, "payload_too_large", 0},
        {"65536 seals past 81920", header(), 65536, {}, {}, "payload_too_large", 0},
        {"60000 with short members", short_members, 60000, {}, {}, "ok", 1},
        {"extra map past 81920", with_extra("pad", Json(std::string(82000, 'p'))), 100, {}, {}, "payload_too_large", 0},
        {"signer unavailable", header(), 100, {}, ct::base::protocol_error(ct::base::RemoteProtocolError::key_unavailable),
         "key_unavailable", 1},
    };
    for (const auto& c : cases) {
        // The cases share one key, so the counter and the scripted failure are set anew each time;
        // an empty error clears the one before.
        p.a.sign_calls = 0;
        p.a.sign_error = c.signer_error;
        auto ephemeral = crypto::generate_p256_secret_key().value();
        const auto plaintext = bytes(c.plaintext);
        const auto sealed = seal_envelope(c.header, plaintext, c.recipient.value_or(p.b_record.dk_pub), p.a, ephemeral);
        EXPECT_EQ(code_of(sealed), c.code) << c.name;
        EXPECT_EQ(p.a.sign_calls, c.sign_calls) << c.name;
        // Holds for refusals as well as for successes: whichever check stops the seal, the
        // ephemeral scalar must be gone afterwards.
        EXPECT_TRUE(all_zero(ephemeral.scalar())) << c.name;
        if (sealed) {
            EXPECT_LE(envelope_wire_bytes(*sealed).size(), kEnvelopeTextLimit) << c.name;
        }
    }
    // The last case leaves the signer failing. Without this reset every trial below would be
    // refused and the search would end at 60000.
    p.a.sign_error.reset();

    // The largest plaintext that seals depends on the header: a little over 61,000 bytes.
    const auto seals = [&](std::size_t n) {
        auto ephemeral = crypto::generate_p256_secret_key().value();
        return seal_envelope(short_members, bytes(n), p.b_record.dk_pub, p.a, ephemeral).ok();
    };
    std::size_t fits = 60000, refused = 65536;
    // Halves the gap while keeping two facts true: `fits` seals and `refused` does not. Both
    // starting values come from the table above. The first trial is 62768, and a gap of 5536
    // closes in at most 13 steps.
    while (refused - fits > 1) {
        const std::size_t mid = fits + (refused - fits) / 2;
        (seals(mid) ? fits : refused) = mid;
    }
    // At 61000 bytes the ciphertext takes 81355 characters and leaves 565 for the rest. At 61400
    // it takes 81888 and leaves 32, fewer than `enc` or `sig` needs alone, so a correct limit must
    // fall between.
    EXPECT_GT(fits, 61000u);
    EXPECT_LT(fits, 61400u);
}

TEST(EnvelopeCrypto, OpeningRefusesInItsOrder) {
    Pair p;
    const Envelope good = p.sealed(bytes(40));
    // This variable does not hide the namespace: a name before `::` is looked up only among
    // namespaces, types and templates, so `ct::base` still works below.
    const auto ct = ct::base::base64url_decode(good.ct).value();

    Envelope pushed_header = header();
    pushed_header.extra_fields["push"] = Json::object();
    pushed_header.extra_fields["push"]["mode"] = "banner";
    const Envelope pushed = p.sealed(bytes(40), pushed_header);

    // Works on a copy, so the same good envelope serves every case. Without `resign` the old
    // signature stays and a change to signed content shows as a bad signature; with it, the change
    // has to be caught by a later step.
    const auto changed = [&](const Envelope& from, const std::function<void(Envelope&)>& change, bool resign = false) {
        Envelope e = from;
        change(e);
        if (resign)
            p.resign(e);
        return e;
    };
    DeviceRecord other_sender = p.a_record;
    // Same key, other id: the signature would verify, so only the comparison with the envelope's
    // `from` can refuse it.
    other_sender.device_id = "dev-c";
    DeviceRecord null_sig = p.a_record;
    // An explicit null is not the same as an absent `dk_sig`. A's usual record has none and
    // verifies through `dk_pub`, while null is refused as an invalid key.
    null_sig.dk_sig = ct::records::Tristate<ct::records::ApprovalKey>::null();
    DeviceRecord rsa_sig = p.a_record;
    {
        const auto rsa = crypto::Rsa2048Key::generate().value();
        Json jwk = Json::object();
        jwk["kty"] = "RSA";
        jwk["n"] = ct::base::json::text(ct::base::base64url_encode(rsa.modulus()));
        jwk["e"] = ct::base::json::text(ct::base::base64url_encode(rsa.exponent()));
        rsa_sig.dk_sig = ct::records::ApprovalKey{ct::records::from_value<ct::records::PublicJwk>(jwk).value(),
                                                  ct::records::SignatureAlgorithm::RS256, Json::object()};
    }
    auto off_curve = ct::base::base64url_decode(good.enc).value();
    // Byte 64 is the last of Y, after the 0x04 prefix and the 32 bytes of X. Changing its lowest
    // bit moves Y by one, off the curve for that X.
    off_curve[64] ^= 1;
    auto compressed = ct::base::base64url_decode(good.enc).value();
    compressed.resize(33);
    // Prefix 0x02 names the point with this X and an even Y, which exists for any X on the curve.
    // The encoding is therefore a proper one, refused because only the 65-byte form is accepted.
    compressed[0] = 0x02;

    struct Case {
        std::string name;
        Envelope envelope;
        std::string code;
        DeviceRecord sender;
        std::int64_t now = kNow;
        bool key_used = true;  // whether B's key may be asked anything
    };
    // The cases signed again still fail to decrypt, because the tag was computed over the header
    // as it was at sealing. Fifteen bytes of ciphertext cannot hold even the 16-byte tag, so that
    // case is refused without the key although its signature is right.
    std::vector<Case> cases = {
        {"another recipient, bad signature",
         changed(good, [](Envelope& e) { e.to = "dev-x"; e.sig = std::string(86, 'A'); }), "wrong_recipient",
         p.a_record, kNow, false},
        {"another sender", good, "wrong_sender", other_sender, kNow, false},
        {"one second past exp", good, "expired", p.a_record, good.exp + 1, false},
        {"exp equal to now", good, "ok", p.a_record, good.exp},
        {"envelope over 81920",
         changed(good, [](Envelope& e) { e.extra_fields["pad"] = std::string(82000, 'p'); }), "payload_too_large",
         p.a_record, kNow, false},
        {"push changed", changed(pushed, [](Envelope& e) { e.extra_fields["push"]["mode"] = "silent"; }),
         "invalid_signature", p.a_record, kNow, false},
        {"a byte of ct changed",
         changed(good, [&](Envelope& e) {
             auto flipped = ct;
             flipped[3] ^= 0x40;
             e.ct = ct::base::base64url_encode(flipped);
         }),
         "invalid_signature", p.a_record, kNow, false},
        {"header changed and signed again", changed(good, [](Envelope& e) { e.id = "another"; }, true),
         "decryption_failed", p.a_record},
        {"extra added and signed again", changed(good, [](Envelope& e) { e.extra_fields["more"] = 1; }, true),
         "decryption_failed", p.a_record},
        {"extra named exp", changed(good, [](Envelope& e) { e.extra_fields["exp"] = 1; }), "invalid_json",
         p.a_record, kNow, false},
        {"sig padded", changed(good, [](Envelope& e) { e.sig += "="; }), "invalid_encoding", p.a_record, kNow, false},
        {"ct padded", changed(good, [](Envelope& e) { e.ct += "="; }), "invalid_encoding", p.a_record, kNow, false},
        {"enc padded", changed(good, [](Envelope& e) { e.enc += "="; }), "invalid_encoding", p.a_record, kNow, false},
        {"signature of 63 bytes",
         changed(good, [](Envelope& e) { e.sig = ct::base::base64url_encode(bytes(63)); }), "invalid_signature",
         p.a_record, kNow, false},
        {"ct of 15 bytes, signed",
         changed(good, [](Envelope& e) { e.ct = ct::base::base64url_encode(bytes(15)); }, true), "decryption_failed",
         p.a_record, kNow, false},
        {"sender dk_sig null", good, "invalid_key", null_sig, kNow, false},
        {"sender dk_sig RS256", good, "unsupported_algorithm", rsa_sig, kNow, false},
        {"enc of 33 bytes", changed(good, [&](Envelope& e) { e.enc = ct::base::base64url_encode(compressed); }),
         "invalid_key", p.a_record},
        {"enc off the curve", changed(good, [&](Envelope& e) { e.enc = ct::base::base64url_encode(off_curve); }),
         "invalid_key", p.a_record},
        {"version 2", changed(good, [](Envelope& e) { e.v = 2; }), "unsupported_version", p.a_record, kNow, false},
        {"unknown type", changed(good, [](Envelope& e) { e.type = ct::records::EnvelopeType::parse("x"); }),
         "unsupported_type", p.a_record, kNow, false},
    };
    for (const auto& c : cases) {
        p.b.agree_calls = p.b.sign_calls = p.b.public_calls = 0;
        const auto opened = open_envelope(c.envelope, "dev-b", p.b, c.sender, c.now);
        EXPECT_EQ(code_of(opened), c.code) << c.name;
        // Only a correctly signed envelope reaches the agreement, and nothing is ever signed.
        EXPECT_EQ(p.b.sign_calls, 0) << c.name;
        // A true `key_used` only permits calls and does not require them; false demands that
        // signing, agreement and the public key were all left alone.
        if (!c.key_used) {
            EXPECT_EQ(p.b.calls(), 0) << c.name;
        }
        // The test key counts a call before it parses the point, so zero shows that open_envelope
        // itself refused the point.
        if (c.code == "invalid_key" && c.key_used) {
            EXPECT_EQ(p.b.agree_calls, 0) << c.name;
        }
    }
}

// Tests the encryption step below the envelope, with no header, signature, expiry or text limit.
// That is why 65536 bytes pass here although a whole envelope cannot carry them.
TEST(EnvelopeCrypto, HpkeHalvesKeepTheirLimits) {
    Pair p;
    const auto recipient = p.b.point();
    const std::string aad = R"({"a":1})";
    auto ephemeral = crypto::generate_p256_secret_key().value();

    // Sealing: 65536 bytes is the largest plaintext, and what it seals opens through B's key.
    auto largest = envelope_seal(ephemeral, recipient, bytes_of(aad), bytes(65536));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->ct.size(), 65552u);
    auto opened = open_envelope_hpke(p.b, largest->enc, bytes_of(aad), largest->ct);
    ASSERT_TRUE(opened) << code_of(opened);
    EXPECT_EQ(opened->size(), 65536u);
    EXPECT_EQ(code_of(envelope_seal(ephemeral, recipient, bytes_of(aad), bytes(65537))), "payload_too_large");
    auto compressed = std::vector<std::uint8_t>(recipient.begin(), recipient.begin() + 33);
    // The prefix takes its parity from the last byte of Y, so this is a correct compressed form of
    // B's own point, and only the form can be at fault.
    compressed[0] = 0x02 | (recipient[64] & 1);
    EXPECT_EQ(code_of(envelope_seal(ephemeral, compressed, bytes_of(aad), bytes(5))), "invalid_key");

    // Opening: the length checks come before the key is asked anything.
    struct Case {
        std::string name;
        std::vector<std::uint8_t> enc, ct;
        std::string aad;
        std::string code;
        int agree_calls;
    };
    auto flipped = largest->ct;
    flipped[100] ^= 1;
    const std::vector<std::uint8_t> enc(largest->enc.begin(), largest->enc.end());
    // The length limits are exact: 65552 is the largest plaintext and its tag, and one byte more
    // is refused before the key is used. B's own point as `enc` is a valid point, so the agreement
    // runs, but it yields another secret and the tag fails.
    const std::vector<Case> cases = {
        {"65553 bytes", enc, bytes(65553), aad, "payload_too_large", 0},
        {"65552 bytes pass the length check", enc, bytes(65552), aad, "decryption_failed", 1},
        {"15 bytes", enc, bytes(15), aad, "decryption_failed", 0},
        {"a changed byte", enc, flipped, aad, "decryption_failed", 1},
        {"another AAD", enc, largest->ct, R"({"a":2})", "decryption_failed", 1},
        {"33-byte enc", std::vector<std::uint8_t>(enc.begin(), enc.begin() + 33), largest->ct, aad, "invalid_key", 0},
        {"enc is B's own point", std::vector<std::uint8_t>(recipient.begin(), recipient.end()), largest->ct, aad,
         "decryption_failed", 1},
    };
    for (const auto& c : cases) {
        p.b.agree_calls = 0;
        EXPECT_EQ(code_of(open_envelope_hpke(p.b, c.enc, bytes_of(c.aad), c.ct)), c.code) << c.name;
        EXPECT_EQ(p.b.agree_calls, c.agree_calls) << c.name;
    }
}

TEST(EnvelopeCrypto, PairAcceptParametersReadStrictly) {
    TestIdentityKey joiner;
    ct::records::PairCompleteRequest request;
    request.token = "dG9rZW4";
    request.joiner = joiner.record("dev-j", "ios");
    const std::string text = ct::records::to_canonical_json(request).value();
    const auto accepted = parse_pair_accept_params(text);
    ASSERT_TRUE(accepted) << code_of(accepted);
    EXPECT_EQ(accepted->token, "dG9rZW4");
    EXPECT_EQ(accepted->joiner, request.joiner);
    // In turn: not an object, cut short, text after the end, a repeated member, and a missing
    // `joiner`. A lenient parser could take the last value of a repeated `token` without a word.
    const std::vector<std::string> refused = {"[]", "{", text + " x", R"({"token":"a","token":"b","joiner":{}})",
                                              R"({"token":"a"})"};
    for (const std::string& bad : refused) {
        EXPECT_EQ(code_of(parse_pair_accept_params(bad)), "invalid_json") << bad;
    }
}

bool is_local_system() { return ct::platform::require_local_system().ok(); }

TEST(DeviceSignature, TheTpmIdentityKeyOpensAndSignsEnvelopes) {
    // Without that identity the test is skipped, not failed, so an ordinary user's run stays green
    // but does not cover this key.
    if (!is_local_system())
        GTEST_SKIP() << "the device keys need the service identity (root without a login uid)";
    // Declared before the store and the key so that it is destroyed after them; their files live
    // in this directory.
    ct::test::TempDir scratch("ct-envelope-key");
    auto settings = std::make_shared<ct::test::FakeKeyStoreSettings>();
    settings->dir = scratch.path() / "keys";
    const auto store = ct::test::fake_key_store(settings);
    auto created = ct::platform::create_pcp_device_key(store, ct::platform::DeviceKeyRole::identity);
    ASSERT_TRUE(created) << created.error().message;
    // Refers to the key that `created` owns, so `created` has to stay in scope for the rest of the
    // test.
    const ct::platform::PcpDeviceKey& tpm = **created;

    // The record peers hold of this device, from the key's metadata.
    DeviceRecord tpm_record;
    tpm_record.device_id = "dev-tpm";
    tpm_record.dk_pub = ct::records::from_value<ct::records::PublicJwk>(tpm.metadata()["public_jwk"]).value();
    // Unlike TestIdentityKey, this device has two keys: peers seal to `dk_pub` and check
    // signatures with `dk_sig`.
    tpm_record.dk_sig = ct::records::ApprovalKey{
        ct::records::from_value<ct::records::PublicJwk>(tpm.metadata()["identity_sign_jwk"]).value(),
        ct::records::SignatureAlgorithm::ES256, Json::object()};

    // A peer seals for it; it opens with its key-agreement key.
    TestIdentityKey peer;
    const auto plaintext = bytes(300);
    auto ephemeral = crypto::generate_p256_secret_key().value();
    const auto to_tpm = seal_envelope(header("dev-p", "dev-tpm"), plaintext, tpm_record.dk_pub, peer, ephemeral);
    ASSERT_TRUE(to_tpm) << code_of(to_tpm);
    auto opened = open_envelope(*to_tpm, "dev-tpm", tpm, peer.record("dev-p"), kNow);
    ASSERT_TRUE(opened) << code_of(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plaintext);

    // It seals for the peer; the signature is its separate signing key's, so the record with
    // `dk_sig` verifies it and one that names `dk_pub` alone does not.
    auto second = crypto::generate_p256_secret_key().value();
    // Now the device is the sender, so `tpm` signs, and a second ephemeral key is needed because
    // the first was used up by the peer's seal.
    const auto from_tpm = seal_envelope(header("dev-tpm", "dev-p"), plaintext, peer.record_jwk(), tpm, second);
    ASSERT_TRUE(from_tpm) << code_of(from_tpm);
    const auto signed_bytes = envelope_signed_bytes(*from_tpm).value();
    const auto sig = ct::base::base64url_decode(from_tpm->sig).value();
    EXPECT_EQ(code_of(ct::records::verify_device_signature(tpm_record, signed_bytes, sig)), "ok");
    DeviceRecord without_sig = tpm_record;
    // A default Tristate is absent, not null, so verification falls back to `dk_pub` and reports a
    // wrong signature instead of an invalid key.
    without_sig.dk_sig = ct::records::Tristate<ct::records::ApprovalKey>();
    EXPECT_EQ(code_of(ct::records::verify_device_signature(without_sig, signed_bytes, sig)), "invalid_signature");
    auto back = open_envelope(*from_tpm, "dev-p", peer, tpm_record, kNow);
    ASSERT_TRUE(back) << code_of(back);
    EXPECT_EQ(back->size(), plaintext.size());
}

}  // namespace
}  // namespace ct::remote::envelope_test
