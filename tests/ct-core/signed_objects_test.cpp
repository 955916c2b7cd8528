// The four signing calls: what they sign, the text they give back, the signer's faults passed
// on, and the records refused before the signer is asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/device_keys.hpp"
#include "support/key_signer.hpp"

namespace ct::core {
namespace {

using ct::base::Result;
using ct::base::json::Json;
using ct::records::SignatureAlgorithm;
namespace rec = ct::records;

// The first whole number out of range. From here on neighbouring integers share one double: 2^53 +
// 1 rounds to 2^53, so the text would no longer stand for a single value.
constexpr std::int64_t kTooLarge = 9007199254740992;   // 2^53
// The lowest number still accepted, used to show that the limit sits exactly there.
constexpr std::int64_t kSmallest = -9007199254740991;  // -(2^53 - 1)

// A text that does not parse marks the test as failed and yields an empty record, so the caller
// carries on without touching a missing value.
template <class R>
R read(const std::string& text) {
    auto r = rec::from_json<R>(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(*r) : R{};
}

// The extras land in extra_fields beside the record's own members, which lets a test add a second
// sas or a sig that collides with them.
rec::PairConfirm pair_confirm(const char* extras = "{}") {
    rec::PairConfirm out;
    out.sas = "123456";
    out.extra_fields = Json::parse(extras);
    return out;
}

rec::ApprovalDecision decision() {
    return read<rec::ApprovalDecision>(
        R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","digest":"3b5d5c3712955042212316173ccf37be800b0e6c7d4b2d2e8a8c3f0d4a9e1f20",)"
        R"("nonce":"n0nce","decision":"allow","level":"quick","scope":{"mode":"per_use","level":"credential","until":0},)"
        R"("approver":"Alpha","approver_kind":"device","issued_at":1718000000,"sig":""})");
}

// Has no sig member at all, as one test reads it as an unsigned grant. grant() adds an empty sig,
// because the ordinary reader is given a complete record.
const std::string kUnsignedGrant =
    R"({"kind":"grant","jti":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
    R"("aud":"Alpha","scope":{"level":"device","hosts":null,"max_tier":"T1"},"nbf":1718000000,"exp":null,)"
    R"("origin":"settings"})";

rec::Grant grant() {
    Json value = Json::parse(kUnsignedGrant);
    value["sig"] = "";
    return read<rec::Grant>(ct::base::json::to_std(ct::base::json::write_compact(value)));
}

rec::Directive directive() {
    // The args carry a sig of their own, which belongs to the signed content; only the outer one
    // is left out. Its text is not empty, so the search for an empty sig in the signing input does
    // not hit it.
    return read<rec::Directive>(
        R"({"kind":"directive","id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
        R"("aud":"Alpha","op":"lock","args":{"sig":"nested"},"nonce":"n0nce","exp":1718000600,"sig":""})");
}

// One signed record: its sign call and the signing input its receiver recomputes.
struct Signed {
    std::string name;
    std::function<Result<std::string>(SignatureAlgorithm, CanonicalSigner&)> sign;
    std::function<Result<std::string>()> input;
};

// Hides the record's type so that the different kinds fit in one list. Both functions share
// ownership of a single record, which keeps it alive after this call and ensures that what is
// signed and what is recomputed come from the same object.
template <class R>
Signed signed_record(std::string name, R record,
                     Result<std::string> (*sign)(const R&, SignatureAlgorithm, CanonicalSigner&),
                     Result<std::string> (*input)(const R&)) {
    auto shared = std::make_shared<const R>(std::move(record));
    return Signed{std::move(name),
                  [shared, sign](SignatureAlgorithm alg, CanonicalSigner& signer) { return sign(*shared, alg, signer); },
                  [shared, input] { return input(*shared); }};
}

// Each record is paired with the function its receiver uses for the signing input. A kind added
// here is covered both by the test of good signatures and by the test of signer faults.
std::vector<Signed> every_kind() {
    return {
        signed_record("pair confirmation", pair_confirm(), &sign_pair_confirm,
                      &rec::record_signing_input<rec::PairConfirm>),
        signed_record("decision", decision(), &sign_approval_decision, &rec::decision_signing_input),
        signed_record("directive", directive(), &sign_directive, &rec::directive_signing_input),
        signed_record("grant", grant(), &sign_grant, &rec::grant_signing_bytes),
    };
}

// A view without a copy: the string must outlive the span, so callers pass a named one.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An error that carries no code gives "no code", so it cannot be mistaken for success or for an
// expected code.
std::string code_of(const ct::base::Status& status) {
    return status ? "ok" : status.error().code.value_or("no code");
}

TEST(SignedObjects, EachCallSignsTheSigningInputWithEitherAlgorithm) {
    for (const auto& kind : every_kind()) {
        SCOPED_TRACE(kind.name);
        const std::string input = kind.input().value();
        // These records carry an empty sig, and the signing input must leave that member out;
        // otherwise filling it in later would change the signed bytes.
        EXPECT_EQ(input.find("\"sig\":\"\""), std::string::npos);

        ct::test::KeySigner es256;
        ct::test::RsaKeySigner rs256;
        // The lengths are those of unpadded base64url. An ES256 signature has 64 bytes: 21 groups
        // of three give 84 characters and the last byte two more, 86. For RS256, 256 bytes make 85
        // groups, 340 characters, plus two, 342.
        const struct {
            SignatureAlgorithm alg;
            CanonicalSigner& signer;
            rec::ApprovalKey key;
            std::size_t length;
        } signers[] = {{SignatureAlgorithm::ES256, es256, es256.record_key(), 86},
                       {SignatureAlgorithm::RS256, rs256, rs256.record_key(), 342}};
        for (const auto& s : signers) {
            const auto text = kind.sign(s.alg, s.signer);
            ASSERT_TRUE(text.ok()) << text.error().message;
            EXPECT_EQ(text->size(), s.length);
            EXPECT_EQ(text->find('='), std::string::npos);
            const auto raw = ct::base::base64url_decode(*text).value();
            // Checked twice, once on the decoded bytes with the bare public key and once on the
            // text with the whole key record, so both the signature and its encoding are covered.
            EXPECT_EQ(code_of(rec::verify_jwk_signature(s.alg, s.key.pub, bytes_of(input), raw)), "ok");
            EXPECT_EQ(code_of(rec::verify_signed_record(input, *text, s.key)), "ok");
        }
        // Both signers are new for each kind, so a total of two means one request per signature.
        EXPECT_EQ(es256.calls + rs256.calls, 2);
    }
}

TEST(SignedObjects, TheSignersFaultsComeBackAndNoTextIsMade) {
    const struct {
        const char* name;
        SignatureAlgorithm alg;
        // Either the error the signer reports or the bytes it hands back as its signature.
        Result<std::vector<std::uint8_t>> answer;
        const char* code;
    } cases[] = {
        {"key unavailable", SignatureAlgorithm::ES256,
         ct::base::protocol_error(ct::base::RemoteProtocolError::key_unavailable), "key_unavailable"},
        {"invalid key", SignatureAlgorithm::RS256, ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_key),
         "invalid_key"},
        // An ES256 signer must give r || s; anything else is our own fault and is never sent.
        {"ES256 of 63 bytes", SignatureAlgorithm::ES256, std::vector<std::uint8_t>(63, 1), "key_operation_failed"},
        {"ES256 in DER", SignatureAlgorithm::ES256, std::vector<std::uint8_t>(71, 0x30), "key_operation_failed"},
    };
    for (const auto& kind : every_kind()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind.name + ": " + c.name);
            ct::test::ScriptedSigner signer(c.answer);
            const auto text = kind.sign(c.alg, signer);
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error().code, c.code);
            // The signer is asked once in each case: its error is not retried, and bytes of the
            // wrong length are found only after it has answered.
            EXPECT_EQ(signer.calls, 1);
        }
        // A key asked for an algorithm it does not have says so, unchanged.
        ct::test::KeySigner es256;
        // The key signer has an ES256 key only, so the mismatch is reported by the signer and
        // passed on.
        const auto refused = kind.sign(SignatureAlgorithm::RS256, es256);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, "unsupported_algorithm");
    }

    // The record itself is only read: its `sig` stays as it was.
    rec::Grant signed_grant = grant();
    // A value that is not empty, so that blanking or replacing sig during the call would show in
    // the comparison.
    signed_grant.sig = "earlier";
    const rec::Grant before = signed_grant;
    ct::test::ScriptedSigner unavailable;
    EXPECT_FALSE(sign_grant(signed_grant, SignatureAlgorithm::ES256, unavailable).ok());
    EXPECT_EQ(signed_grant, before);
}

TEST(SignedObjects, RecordsWithoutACanonicalFormNeverReachTheSigner) {
    // Two grants and two directives, one of each just past the upper limit and one exactly on the
    // lower. The limit is on the number alone: a negative expiry makes no sense as a time and
    // still gets signed.
    rec::Grant late = grant();
    late.exp = kTooLarge;
    rec::Grant early = grant();
    early.exp = kSmallest;
    rec::Directive large_arg = directive();
    // The args are free-form JSON, so the range has to be checked inside them as well as in the
    // record's own fields.
    large_arg.args.value["n"] = kTooLarge;
    rec::Directive small_arg = directive();
    small_arg.args.value["n"] = kSmallest;
    const struct {
        const char* name;
        std::function<Result<std::string>(CanonicalSigner&)> sign;
        // Whether a signature is expected. It decides both the result and the number of signer
        // calls checked below.
        bool signs;
    } cases[] = {
        {"confirmation with an extra sig",
         [](CanonicalSigner& s) { return sign_pair_confirm(pair_confirm(R"({"sig":"x"})"), SignatureAlgorithm::ES256, s); },
         false},
        {"confirmation with an extra sas",
         [](CanonicalSigner& s) {
             // The record has its own sas, so this extra would put the same name into the object
             // twice, with two different values.
             return sign_pair_confirm(pair_confirm(R"({"sas":"654321"})"), SignatureAlgorithm::ES256, s);
         },
         false},
        {"grant exp 2^53", [&](CanonicalSigner& s) { return sign_grant(late, SignatureAlgorithm::ES256, s); }, false},
        {"directive arg 2^53", [&](CanonicalSigner& s) { return sign_directive(large_arg, SignatureAlgorithm::ES256, s); },
         false},
        {"grant exp -(2^53 - 1)", [&](CanonicalSigner& s) { return sign_grant(early, SignatureAlgorithm::ES256, s); },
         true},
        {"directive arg -(2^53 - 1)",
         [&](CanonicalSigner& s) { return sign_directive(small_arg, SignatureAlgorithm::ES256, s); }, true},
        {"any object with 2^53",
         [](CanonicalSigner& s) {
             // The rule lies in the canonical form and not in a record type: a bare object with
             // one number out of range is refused too.
             Json document = Json::object();
             document["n"] = kTooLarge;
             return sign_canonical_document(document, SignatureAlgorithm::ES256, s);
         },
         false},
    };
    for (const auto& c : cases) {
        // 64 bytes is a length ES256 accepts, so the outcome depends on the record alone.
        ct::test::ScriptedSigner signer(std::vector<std::uint8_t>(64, 7));
        const auto text = c.sign(signer);
        EXPECT_EQ(text.ok(), c.signs) << c.name;
        // No calls for a refused record: the canonical form is made first, and the key is not used
        // when that fails.
        EXPECT_EQ(signer.calls, c.signs ? 1 : 0) << c.name;
        if (!text.ok()) {
            EXPECT_EQ(text.error().code, "invalid_json") << c.name;
            EXPECT_EQ(text.error().message, "invalid_json") << c.name;  // no reason is told
        }
    }
}

TEST(SignedObjects, AnUnsignedGrantSignedAndStoredVerifiesUnderTheApprovalKey) {
    ct::test::KeySigner signer;
    // The plain reader gets the text without a sig member, and the grant comes back with sig
    // empty, ready to be signed.
    auto read = rec::unsigned_grant_from_json(Json::parse(kUnsignedGrant));
    ASSERT_TRUE(read.ok()) << read.error().message;
    rec::Grant issued = std::move(*read);
    ASSERT_EQ(issued.sig, "");
    const auto sig = sign_grant(issued, SignatureAlgorithm::ES256, signer);
    ASSERT_TRUE(sig.ok());
    // Filled in only after signing. The signing input leaves sig out, so the signature stays valid
    // for the completed record.
    issued.sig = *sig;

    // The receiver reads the sent text and recomputes the signing input.
    const auto received = rec::from_json<rec::Grant>(ct::base::json::to_std(rec::to_json(issued)));
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(code_of(rec::verify_signed_record(rec::grant_signing_bytes(*received).value(), received->sig,
                                                signer.record_key())),
              "ok");
    // The general document check, given the whole record as a JSON value and the signer's approval
    // key, has to agree with the check made for records above.
    EXPECT_EQ(code_of(verify_canonical_document(rec::to_value(*received), received->sig, signer.approval_key())), "ok");
    rec::Grant changed = *received;
    // One changed member is enough: the signing input now says Beta where the signature covers
    // Alpha, so the old signature fails.
    changed.aud = "Beta";
    EXPECT_EQ(code_of(rec::verify_signed_record(rec::grant_signing_bytes(changed).value(), changed.sig,
                                                signer.record_key())),
              "invalid_signature");
}

}  // namespace
}  // namespace ct::core
