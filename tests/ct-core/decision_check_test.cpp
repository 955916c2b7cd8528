/*
 * Tests signing and verifying canonical JSON documents, then the check that a signed decision
 * answers a given approval request. Signatures are made by keys held in the process, so a test can
 * sign a document, alter it or its key, and compare the resulting error code. For the decision
 * check, `DecisionCase` starts from a request, decision, canonical request and device that agree
 * with each other; a test changes some of them, and `check` signs the decision last. Digests must
 * be renewed after a change to the canonical request, or the digest comparison would hide the
 * fault being tested.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-records/canonical_request.hpp"
#include "support/key_signer.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::String;
using ct::core::ApprovalLevel;

// The fixed present for the checks. The canonical request's `exp` of 1800000060 lies 60 seconds
// after it.
constexpr std::int64_t kNow = 1'800'000'000;

// Reduces a status to one comparable text: `ok`, else the error's code, else its message when the
// error carries no code.
std::string code_of(const ct::base::Status& status) {
    return status ? "ok" : status.error().code.value_or(status.error().message);
}

// JSON values here use their own string type, so a `std::string` must be copied over before it is
// stored in one.
String text(std::string_view s) { return String(s.data(), s.size()); }

// A device key held in this process, signing as the helper's key interface would.
using ct::test::KeySigner;

// Works on its own copy, so the caller's document stays unsigned and can be signed again after
// another change.
Json sign_into(Json document, ct::core::CanonicalSigner& signer,
               ct::records::SignatureAlgorithm alg = ct::records::SignatureAlgorithm::ES256) {
    const auto sig = ct::core::sign_canonical_document(document, alg, signer);
    EXPECT_TRUE(sig);
    // Added after signing, as the signature covers the document without this member. If signing
    // failed, an empty text is stored, and the expectation above has already reported it.
    document["sig"] = text(sig ? *sig : std::string());
    return document;
}

TEST(CanonicalSignature, SignsTheCanonicalFormWithoutSig) {
    KeySigner signer;
    const Json key = signer.approval_key();
    Json document = Json::parse(R"({"action":"local_settings","settings":{"grant_mode":"per_session"},"nonce":"n"})");
    const Json signed_document = sign_into(document, signer);
    const std::string sig = ct::base::json::to_std(signed_document.at("sig").get_ref<const String&>());
    // 64 bytes are 512 bits; at 6 bits a character that takes 85.3, rounded up to 86.
    EXPECT_EQ(sig.size(), 86u);  // 64 bytes, unpadded
    // The document passed in already contains `sig`, so verification has to leave that member out
    // to arrive at the bytes that were signed.
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, key)), "ok");
    // The `sig` member itself is not covered, whatever it holds.
    Json other_sig = signed_document;
    other_sig["sig"] = "anything";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(other_sig, sig, key)), "ok");

    Json changed = signed_document;
    changed["nonce"] = "m";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(changed, sig, key)), "invalid_signature");
    // Padding is refused as a fault of encoding, even though the characters before it are a valid
    // signature. The next line does the same for `+` and `/`, which belong to plain base64 and not
    // to the URL alphabet.
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig + "=", key)), "invalid_encoding");
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, "ab+/", key)), "invalid_encoding");
    // A P-256 key declared RS256 is no RSA key.
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, signer.approval_key("RS256"))),
              "invalid_key");
    // A well-formed key of another signer passes the key tests and fails only at the signature.
    KeySigner stranger;
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, stranger.approval_key())),
              "invalid_signature");

    // In a merge patch null removes a member, so the patches with null test a missing `crv`, `pub`
    // or `alg`. `AAAA` decodes to three bytes, too short for a P-256 coordinate, which has 32.
    for (const char* patch : {R"({"pub":{"crv":"P-384"}})", R"({"pub":{"kty":"RSA"}})", R"({"pub":{"crv":null}})",
                              R"({"pub":{"x":"AAAA"}})", R"({"pub":null})", R"({"alg":null})"}) {
        Json malformed = key;
        malformed.merge_patch(Json::parse(patch));
        EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, malformed)), "invalid_key") << patch;
    }
    Json off_curve = key;
    // 32 bytes of value 1 have the right length for a coordinate, so the key is refused because
    // the point does not lie on the curve.
    off_curve["pub"]["y"] = text(ct::base::base64url_encode(std::vector<std::uint8_t>(32, 1)));
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, off_curve)), "invalid_key");

    // A document with a value the canonical form cannot carry is not signed at all.
    Json huge = document;
    // 2^60 is beyond 2^53 - 1, the largest integer the canonical form accepts.
    huge["n"] = std::uint64_t{1} << 60;
    // The signer has been used above, so its count is compared with this snapshot and not with
    // zero. An unchanged count shows that the canonical form is made before the key is asked to
    // sign.
    int before = signer.calls;
    const auto refused = ct::core::sign_canonical_document(huge, ct::records::SignatureAlgorithm::ES256, signer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_json");
    EXPECT_EQ(signer.calls, before);
}

// The same path with an RSA key, where the algorithm given to `sign_into` must fit the signer.
TEST(CanonicalSignature, RsaApprovalKeysVerify) {
    ct::test::RsaKeySigner signer;
    const Json key = signer.approval_key();
    const Json document = Json::parse(R"({"action":"local_settings","nonce":"n"})");
    const Json signed_document = sign_into(document, signer, ct::records::SignatureAlgorithm::RS256);
    const std::string sig = ct::base::json::to_std(signed_document.at("sig").get_ref<const String&>());
    // 2048 bits at 6 bits a character take 341.3, rounded up to 342.
    EXPECT_EQ(sig.size(), 342u);  // 256 bytes, unpadded
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, key)), "ok");
    Json changed = signed_document;
    changed["nonce"] = "m";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(changed, sig, key)), "invalid_signature");
    Json declared_es256 = key;
    // The reverse of the earlier mismatch: an RSA key declared ES256 is refused as a key, before
    // its signature counts.
    declared_es256["alg"] = "ES256";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, declared_es256)), "invalid_key");
}

// A canonical request of the case's nonce, expiry, kind and requester.
const std::string kCanonical =
    R"({"v":1,"kind":"use","requester":"helper","credential":"github/main","action":{"kind":"get"},)"
    R"("query_keys":[],"agent":{"runtime":"codex","repo_or_cwd":"/w","uid":1000,"pid":42,"exe_sha256":"e3"},)"
    R"("purpose":"p","nonce":"nc","exp":1800000060})";

// Reads the value as a typed record before hashing. A value that does not read has no digest, so
// cases with a broken canonical request set `canonical` directly and do not come through here.
std::string digest_of(const Json& canonical) {
    return ct::records::approval_digest(ct::records::from_value<ct::records::CanonicalRequest>(canonical).value())
        .value();
}

// One consistent set of inputs that passes the check unchanged. Tests edit the public members and
// then call `check`, so an error can be traced to the edit.
struct DecisionCase {
    KeySigner signer;
    Json device;
    Json request;
    Json decision;
    Json canonical = Json::parse(kCanonical);

    // The request and the decision carry the digest of `changed`, which becomes the case's
    // canonical request.
    void use_canonical(Json changed) {
        // Renewing both digests keeps them true to the new canonical request. A changed nonce, for
        // example, is then reported as `nonce_mismatch` and not as a digest that no longer fits.
        canonical = std::move(changed);
        request["digest"] = text(digest_of(canonical));
        decision["digest"] = request["digest"];
    }

    DecisionCase() {
        device = ct::test::device_record_value("dev-1");
        device["caps"] = Json::parse(R"(["approve_quick","approve_strong"])");
        // One signer stands behind both approval keys, so a case can switch the decision between
        // quick and strong without changing who signs.
        device["ak_q"] = signer.approval_key();
        device["ak_s"] = signer.approval_key();
        // The `dg` digests here and in the decision are fillers, replaced by the call to
        // `use_canonical` at the end.
        request = Json::parse(R"({"approval_id":"ap-1","kind":"use","digest":"dg","nonce":"nc","tier":"T1",
                                  "min_level":"quick","requester":{"device_id":"helper"}})");
        // Gives 1800000060, which must equal the `exp` in `kCanonical`, since the check compares
        // the two.
        request["exp"] = kNow + 60;
        decision = Json::parse(R"({"approval_id":"ap-1","digest":"dg","nonce":"nc","decision":"allow",
                                   "level":"quick","scope":{"mode":"per_use","level":"credential","until":0},
                                   "approver":"dev-1","approver_kind":"device","issued_at":1})");
        request["scope_options"] = Json::parse(R"(["per_use","standing:credential"])");
        // Has to come after both objects are assigned, because assigning them would overwrite the
        // digests it sets.
        use_canonical(canonical);
    }
    // Signs after the change, so the signature fits the altered decision and the reported code
    // comes from the altered content. The request, canonical request and device are used as the
    // case left them.
    std::string check(Json changed_decision, std::int64_t now = kNow) {
        const Json signed_decision = sign_into(std::move(changed_decision), signer);
        return code_of(ct::core::check_decision_matches_request(signed_decision, request, canonical, device, now));
    }
};

// Several patches carry two faults, and the expected code names the one tested first. This fixes
// the order approval id, digest, nonce, then approver, which callers see through the code they
// get.
TEST(DecisionCheck, FirstFailingTestDecides) {
    DecisionCase c;
    EXPECT_EQ(c.check(c.decision), "ok");
    EXPECT_EQ(c.check(c.decision, kNow + 60), "ok");  // `exp` equal to now passes
    EXPECT_EQ(c.check(c.decision, kNow + 61), "expired");

    // A merge patch goes into nested objects, so a patch of `scope.mode` keeps the scope's `level`
    // and `until`. Each call starts again from the unchanged decision.
    const auto with = [&](const char* patch) {
        Json changed = c.decision;
        changed.merge_patch(Json::parse(patch));
        return c.check(changed);
    };
    EXPECT_EQ(with(R"({"approval_id":"ap-2","digest":"x"})"), "not_waiting");
    EXPECT_EQ(with(R"({"digest":"x","nonce":"y"})"), "digest_mismatch");
    EXPECT_EQ(with(R"({"nonce":"y","approver":"dev-2"})"), "nonce_mismatch");
    // The request offers `standing:credential`, so the mode is allowed; what fails is that a
    // standing scope needs a strong decision and this one is quick. The strong version below
    // passes.
    EXPECT_EQ(with(R"({"scope":{"mode":"standing"}})"), "insufficient_level");
    Json strong_standing = c.decision;
    strong_standing["level"] = Json::parse(R"({"strong":null})");  // the one-member map form
    strong_standing["scope"]["mode"] = "standing";
    EXPECT_EQ(c.check(strong_standing), "ok");
    // The approver is wrong too, but the kind of authority is judged first; the same approver
    // alone gives `wrong_sender` two lines on.
    EXPECT_EQ(with(R"({"approver_kind":"service","approver":"dev-2"})"), "unsupported_authority");
    EXPECT_EQ(with(R"({"quorum":{"n":2}})"), "unsupported_authority");
    EXPECT_EQ(with(R"({"approver":"dev-2"})"), "wrong_sender");

    // The request's own level rule: unlock and admin, and tier T2, need strong.
    for (const char* request_patch : {R"({"kind":"unlock"})", R"({"kind":"admin"})", R"({"tier":"T2"})",
                                      R"({"min_level":"strong"})"}) {
        // A fresh case for each patch, as one raised requirement left in place would make the
        // later ones fail regardless.
        DecisionCase strict;
        strict.request.merge_patch(Json::parse(request_patch));
        // The canonical request says the same kind as the request.
        Json canonical = strict.canonical;
        // The kind is part of the canonical request and its digest. Copying it and renewing the
        // digests leaves the quick level as the only fault; for the tier and `min_level` patches
        // the kind stays `use`.
        canonical["kind"] = strict.request["kind"];
        strict.use_canonical(canonical);
        EXPECT_EQ(strict.check(strict.decision), "insufficient_level") << request_patch;
    }

    // The key of the decided level, then the signature made with it.
    DecisionCase no_quick;
    // The quick key is still in the device record, but without the `approve_quick` capability it
    // may not be used.
    no_quick.device["caps"] = Json::parse(R"(["approve_strong"])");
    EXPECT_EQ(no_quick.check(no_quick.decision), "unsupported_authority");
    DecisionCase null_key;
    // Here the capability is present and the key is null, which gives a different code from a
    // missing capability.
    null_key.device["ak_q"] = nullptr;
    EXPECT_EQ(null_key.check(null_key.decision), "invalid_key");
    DecisionCase other_key;
    KeySigner stranger;
    other_key.device["ak_q"] = stranger.approval_key();
    EXPECT_EQ(other_key.check(other_key.decision), "invalid_signature");
    // Signed first and altered afterwards, so `check` cannot be used: it would sign the altered
    // decision anew and the signature would fit.
    Json tampered = sign_into(c.decision, c.signer);
    tampered["issued_at"] = 2;
    EXPECT_EQ(code_of(ct::core::check_decision_matches_request(tampered, c.request, c.canonical, c.device, kNow)),
              "invalid_signature");
}

// Each row changes a passing case and names the expected code. Rows about a canonical field renew
// the digests through `use_canonical`, so the mismatch with the request itself has to be found.
TEST(DecisionCheck, TheCanonicalRequestAndTheScopeDecideToo) {
    // The stored canonical text as the requester wrote it, before normalising.
    const Json golden = Json::parse(
        R"({"v":1,"kind":"use","requester":"dev-A","credential":"github/main","action":{"kind":"httpRequest"},
            "method":"GET","host":"API.Example.COM","path":"/repos/./x","query_keys":["b","a","b"],
            "agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,
                     "exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            "purpose":"list repos","nonce":"n1","exp":1718000300})");
    constexpr std::int64_t kGoldenNow = 1718000000;
    // Written out and not computed with `digest_of`, so a change in how requests are normalised or
    // hashed shows up here instead of altering both sides alike.
    const std::string kGoldenDigest = "2669d1f4464adf4c606a49503a95fc8a0467cb1bea58da2541982801ffcc0602";
    const auto canonical_with = [&](const char* patch) {
        Json out = Json::parse(kCanonical);
        out.merge_patch(Json::parse(patch));
        return out;
    };
    // `now` comes last with a default, so only the golden row, whose expiry lies in another
    // period, has to give its own time.
    const struct {
        const char* name;
        std::function<void(DecisionCase&)> change;
        const char* code;
        std::int64_t now = kNow;
    } cases[] = {
        {"the golden request, normalised by the check",
         [&](DecisionCase& c) {
             // Set directly, without `use_canonical`, so that the fixed digest is what gets
             // compared. The nonce, expiry and requester follow because the request must agree
             // with the canonical text on them.
             c.canonical = golden;
             c.request["digest"] = text(kGoldenDigest);
             c.decision["digest"] = text(kGoldenDigest);
             c.request["nonce"] = "n1";
             c.decision["nonce"] = "n1";
             c.request["exp"] = 1718000300;
             c.request["requester"]["device_id"] = "dev-A";
         },
         "ok", kGoldenNow},
        {"a request digest that is not the rebuilt one",
         [](DecisionCase& c) {
             // Request and decision agree on this digest, so comparing those two finds nothing;
             // only the digest computed from the canonical request exposes it.
             c.request["digest"] = text(std::string(64, 'a'));
             c.decision["digest"] = c.request["digest"];
         },
         "digest_mismatch"},
        {"a canonical request that cannot be rebuilt", [&](DecisionCase& c) { c.canonical["v"] = Json::parse("2"); },
         "unsupported_version"},
        {"a canonical request that does not read", [&](DecisionCase& c) { c.canonical.erase("agent"); },
         "invalid_json"},
        {"another canonical nonce", [&](DecisionCase& c) { c.use_canonical(canonical_with(R"({"nonce":"other"})")); },
         "nonce_mismatch"},
        {"another canonical exp", [&](DecisionCase& c) { c.use_canonical(canonical_with(R"({"exp":1800000061})")); },
         "digest_mismatch"},
        {"another canonical kind", [&](DecisionCase& c) { c.use_canonical(canonical_with(R"({"kind":"admin"})")); },
         "digest_mismatch"},
        {"another canonical requester",
         [&](DecisionCase& c) { c.use_canonical(canonical_with(R"({"requester":"helper-2"})")); }, "digest_mismatch"},
        {"remember for one hour",
         [](DecisionCase& c) {
             // The decision is issued at 1, so one hour ends at 1 + 3600 = 3601, the last value
             // accepted. The next row's 3602 is one second too long.
             c.request["scope_options"].push_back("remember:1h");
             c.decision["scope"] = Json::parse(R"({"mode":"remember","level":"credential","until":3601})");
         },
         "ok"},
        {"remember for an hour and a second",
         [](DecisionCase& c) {
             c.request["scope_options"].push_back("remember:1h");
             c.decision["scope"] = Json::parse(R"({"mode":"remember","level":"credential","until":3602})");
         },
         "invalid_scope"},
        {"a scope not offered",
         [](DecisionCase& c) { c.decision["scope"] = Json::parse(R"({"mode":"per_session","level":"credential","until":0})"); },
         "invalid_scope"},
        {"per_credential at device level",
         [](DecisionCase& c) {
             // The mode is offered here, so the refusal comes from the `device` level and not from
             // a missing option.
             c.request["scope_options"].push_back("per_credential");
             c.decision["scope"] = Json::parse(R"({"mode":"per_credential","level":"device","until":0})");
         },
         "invalid_scope"},
        {"per_session on a T2 request",
         [](DecisionCase& c) {
             // The scope is offered and the level raised to strong, as T2 requires, which leaves
             // the session mode on a T2 request as the reason for refusal. The next row shows that
             // `per_use` still passes there.
             c.request["tier"] = "T2";
             c.request["scope_options"].push_back("per_session");
             c.decision["level"] = "strong";
             c.decision["scope"] = Json::parse(R"({"mode":"per_session","level":"credential","until":0})");
         },
         "invalid_scope"},
        {"per_use on a T2 request",
         [](DecisionCase& c) {
             c.request["tier"] = "T2";
             c.decision["level"] = "strong";
         },
         "ok"},
        {"a listed standing scope",
         [](DecisionCase& c) {
             // The offered option names both mode and level, `standing:credential`, and the
             // decision has to match the two. It also has to be strong, or the level test would
             // fail first.
             c.decision["level"] = "strong";
             c.decision["scope"] = Json::parse(R"({"mode":"standing","level":"credential","until":0})");
         },
         "ok"},
    };
    for (const auto& t : cases) {
        // A new case for each row, so no change carries over; the change runs before `check`,
        // which then signs the result.
        DecisionCase c;
        t.change(c);
        EXPECT_EQ(c.check(c.decision, t.now), t.code) << t.name;
    }
}

TEST(DecisionCheck, DeviceApprovalKeyByLevel) {
    DecisionCase c;
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::strong).value(), c.device.at("ak_s"));
    // `ak_s` is still in the record, so the missing capability alone withholds the key.
    c.device["caps"] = Json::parse(R"(["approve_quick"])");
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::strong).error().code, "unsupported_authority");
    c.device["ak_q"] = nullptr;
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::quick).error().code, "invalid_key");
    // A device value that is no device record answers for itself.
    c.device.erase("ak_q");
    // A null key is a readable record without a usable key, while a missing member means the value
    // does not read as a device record at all, hence the different code.
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::quick).error().code, "invalid_json");
}

}  // namespace
