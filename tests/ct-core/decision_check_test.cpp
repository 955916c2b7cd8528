#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "support/key_signer.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::String;
using ct::core::ApprovalLevel;

constexpr std::int64_t kNow = 1'800'000'000;

std::string code_of(const ct::base::Status& status) {
    return status ? "ok" : status.error().code.value_or(status.error().message);
}

String text(std::string_view s) { return String(s.data(), s.size()); }

// A device key held in this process, signing as the helper's key interface would.
using ct::test::KeySigner;

Json sign_into(Json document, ct::core::CanonicalSigner& signer,
               ct::records::SignatureAlgorithm alg = ct::records::SignatureAlgorithm::ES256) {
    const auto sig = ct::core::sign_canonical_document(document, alg, signer);
    EXPECT_TRUE(sig);
    document["sig"] = text(sig ? *sig : std::string());
    return document;
}

TEST(CanonicalSignature, SignsTheCanonicalFormWithoutSig) {
    KeySigner signer;
    const Json key = signer.approval_key();
    Json document = Json::parse(R"({"action":"local_settings","settings":{"grant_mode":"per_session"},"nonce":"n"})");
    const Json signed_document = sign_into(document, signer);
    const std::string sig = ct::base::json::to_std(signed_document.at("sig").get_ref<const String&>());
    EXPECT_EQ(sig.size(), 86u);  // 64 bytes, unpadded
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, key)), "ok");
    // The `sig` member itself is not covered, whatever it holds.
    Json other_sig = signed_document;
    other_sig["sig"] = "anything";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(other_sig, sig, key)), "ok");

    Json changed = signed_document;
    changed["nonce"] = "m";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(changed, sig, key)), "invalid_signature");
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig + "=", key)), "invalid_encoding");
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, "ab+/", key)), "invalid_encoding");
    // A P-256 key declared RS256 is no RSA key.
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, signer.approval_key("RS256"))),
              "invalid_key");
    KeySigner stranger;
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, stranger.approval_key())),
              "invalid_signature");

    for (const char* patch : {R"({"pub":{"crv":"P-384"}})", R"({"pub":{"kty":"RSA"}})", R"({"pub":{"crv":null}})",
                              R"({"pub":{"x":"AAAA"}})", R"({"pub":null})", R"({"alg":null})"}) {
        Json malformed = key;
        malformed.merge_patch(Json::parse(patch));
        EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, malformed)), "invalid_key") << patch;
    }
    Json off_curve = key;
    off_curve["pub"]["y"] = text(ct::base::base64url_encode(std::vector<std::uint8_t>(32, 1)));
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, off_curve)), "invalid_key");

    // A document with a value the canonical form cannot carry is not signed at all.
    Json huge = document;
    huge["n"] = std::uint64_t{1} << 60;
    int before = signer.calls;
    const auto refused = ct::core::sign_canonical_document(huge, ct::records::SignatureAlgorithm::ES256, signer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_json");
    EXPECT_EQ(signer.calls, before);
}

TEST(CanonicalSignature, RsaApprovalKeysVerify) {
    ct::test::RsaKeySigner signer;
    const Json key = signer.approval_key();
    const Json document = Json::parse(R"({"action":"local_settings","nonce":"n"})");
    const Json signed_document = sign_into(document, signer, ct::records::SignatureAlgorithm::RS256);
    const std::string sig = ct::base::json::to_std(signed_document.at("sig").get_ref<const String&>());
    EXPECT_EQ(sig.size(), 342u);  // 256 bytes, unpadded
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, key)), "ok");
    Json changed = signed_document;
    changed["nonce"] = "m";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(changed, sig, key)), "invalid_signature");
    Json declared_es256 = key;
    declared_es256["alg"] = "ES256";
    EXPECT_EQ(code_of(ct::core::verify_canonical_document(signed_document, sig, declared_es256)), "invalid_key");
}

struct DecisionCase {
    KeySigner signer;
    Json device;
    Json request;
    Json decision;

    DecisionCase() {
        device = Json::object();
        device["device_id"] = "dev-1";
        device["caps"] = Json::parse(R"(["approve_quick","approve_strong"])");
        device["ak_q"] = signer.approval_key();
        device["ak_s"] = signer.approval_key();
        request = Json::parse(R"({"approval_id":"ap-1","kind":"use","digest":"dg","nonce":"nc","tier":"T1",
                                  "min_level":"quick","requester":{"device_id":"helper"}})");
        request["exp"] = kNow + 60;
        decision = Json::parse(R"({"approval_id":"ap-1","digest":"dg","nonce":"nc","decision":"allow",
                                   "level":"quick","scope":{"mode":"per_use","level":"credential","until":0},
                                   "approver":"dev-1","approver_kind":"device","issued_at":1})");
    }
    std::string check(Json changed_decision, std::int64_t now = kNow) {
        const Json signed_decision = sign_into(std::move(changed_decision), signer);
        return code_of(
            ct::core::check_decision_matches_request(signed_decision, request, Json::object(), device, now));
    }
};

TEST(DecisionCheck, FirstFailingTestDecides) {
    DecisionCase c;
    EXPECT_EQ(c.check(c.decision), "ok");
    EXPECT_EQ(c.check(c.decision, kNow + 60), "ok");  // `exp` equal to now passes
    EXPECT_EQ(c.check(c.decision, kNow + 61), "expired");

    const auto with = [&](const char* patch) {
        Json changed = c.decision;
        changed.merge_patch(Json::parse(patch));
        return c.check(changed);
    };
    EXPECT_EQ(with(R"({"approval_id":"ap-2","digest":"x"})"), "not_waiting");
    EXPECT_EQ(with(R"({"digest":"x","nonce":"y"})"), "digest_mismatch");
    EXPECT_EQ(with(R"({"nonce":"y","approver":"dev-2"})"), "nonce_mismatch");
    EXPECT_EQ(with(R"({"scope":{"mode":"standing"}})"), "insufficient_level");
    Json strong_standing = c.decision;
    strong_standing["level"] = Json::parse(R"({"strong":null})");  // the one-member map form
    strong_standing["scope"]["mode"] = "standing";
    EXPECT_EQ(c.check(strong_standing), "ok");
    EXPECT_EQ(with(R"({"approver_kind":"service","approver":"dev-2"})"), "unsupported_authority");
    EXPECT_EQ(with(R"({"quorum":{"n":2}})"), "unsupported_authority");
    EXPECT_EQ(with(R"({"approver":"dev-2"})"), "wrong_sender");

    // The request's own level rule: unlock and admin, and tier T2, need strong.
    for (const char* request_patch : {R"({"kind":"unlock"})", R"({"kind":"admin"})", R"({"tier":"T2"})",
                                      R"({"min_level":"strong"})"}) {
        DecisionCase strict;
        strict.request.merge_patch(Json::parse(request_patch));
        EXPECT_EQ(strict.check(strict.decision), "insufficient_level") << request_patch;
    }

    // The key of the decided level, then the signature made with it.
    DecisionCase no_quick;
    no_quick.device["caps"] = Json::parse(R"(["approve_strong"])");
    EXPECT_EQ(no_quick.check(no_quick.decision), "unsupported_authority");
    DecisionCase null_key;
    null_key.device["ak_q"] = nullptr;
    EXPECT_EQ(null_key.check(null_key.decision), "invalid_key");
    DecisionCase other_key;
    KeySigner stranger;
    other_key.device["ak_q"] = stranger.approval_key();
    EXPECT_EQ(other_key.check(other_key.decision), "invalid_signature");
    Json tampered = sign_into(c.decision, c.signer);
    tampered["issued_at"] = 2;
    EXPECT_EQ(code_of(ct::core::check_decision_matches_request(tampered, c.request, Json::object(), c.device, kNow)),
              "invalid_signature");
}

TEST(DecisionCheck, DeviceApprovalKeyByLevel) {
    DecisionCase c;
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::strong).value(), c.device.at("ak_s"));
    c.device["caps"] = Json::parse(R"(["approve_quick"])");
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::strong).error().code, "unsupported_authority");
    c.device.erase("ak_q");
    EXPECT_EQ(ct::core::device_approval_key(c.device, ApprovalLevel::quick).error().code, "invalid_key");
}

}  // namespace
