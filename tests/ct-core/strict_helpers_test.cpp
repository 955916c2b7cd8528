// The typed strict readers of the store's rows and settings, the revocation proof's detached
// signature checked against signatures the OpenSSL command line made, and the edge cases of
// the strict and canonical helpers as one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/rsa.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-core/settings.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/strict_parsers.hpp"
#include "support/key_signer.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace ct::core {
namespace {

using ct::base::json::Json;
using ct::base::json::String;
namespace rec = ct::records;
using Bytes = std::vector<std::uint8_t>;

String strict_helpers_text(std::string_view s) { return String(s.data(), s.size()); }

// Flattens a result to one comparable string: "ok", or code and message joined by a colon. An
// error without a code starts with the colon, which is how the array case of `action` below reads.
template <class T>
std::string outcome(const ct::base::Result<T>& r) {
    return r.ok() ? std::string("ok") : r.error().code.value_or("") + ":" + r.error().message;
}

// Wraps a reader of any result type as a function from text to outcome, so that readers returning
// different types fit in one table.
template <class T>
std::function<std::string(std::string_view)> reader(ct::base::Result<T> (*read)(std::string_view)) {
    return [read](std::string_view bytes) { return outcome(read(bytes)); };
}

// One table case cuts off the last character to append members, so the text has to end with the
// closing brace.
const std::string kDevice =
    R"({"device_id":"d1","label":"L","os":"linux","key_kind":"tpm2","dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,)"
    R"("caps":[],"attestation":null})";
// Code and message are the same bare word: a refused text yields no parser position or detail, and
// a case fails if a reader lets one through.
const std::string kRefused = "invalid_json:invalid_json";

// The cases cover range (4294967295 is the largest u32, 4294967296 no longer fits), spelling
// (`1.0` does not count as an integer), trailing bytes and repeated members. Settings and the
// notify policy are also read from a second form, an array and a one-member map.
TEST(StrictTypedReaders, OneTable) {
    const struct {
        const char* name;
        std::function<std::string(std::string_view)> read;
        std::string input;
        std::string outcome;
    } cases[] = {
        {"u32", reader(&rec::parse_json_u32), "4294967295", "ok"},
        {"u32 2^32", reader(&rec::parse_json_u32), "4294967296", kRefused},
        {"u32 -1", reader(&rec::parse_json_u32), "-1", kRefused},
        {"u32 1.0", reader(&rec::parse_json_u32), "1.0", kRefused},
        {"u32 trailing", reader(&rec::parse_json_u32), "1 2", kRefused},
        {"string", reader(&rec::parse_json_string), R"("main" )", "ok"},
        {"string a number", reader(&rec::parse_json_string), "1", kRefused},
        {"string list", reader(&rec::parse_json_string_list), R"(["a","b"])", "ok"},
        {"string list an object", reader(&rec::parse_json_string_list), R"({"a":"b"})", kRefused},
        {"string list holding a number", reader(&rec::parse_json_string_list), R"(["a",1])", kRefused},
        {"device record", reader(&rec::parse_device_record_json), kDevice, "ok"},
        {"device record, a repeated member", reader(&rec::parse_device_record_json),
         kDevice.substr(0, kDevice.size() - 1) + R"(,"x":1,"x":1})", kRefused},
        {"stored device bytes", reader(&rec::load_device_record), "{\"device_id\":", kRefused},
        {"notify both", reader(&rec::parse_notify_policy_json), R"("both")", "ok"},
        {"notify both as a unit map", reader(&rec::parse_notify_policy_json), R"({"both":null})", "ok"},
        {"notify Both", reader(&rec::parse_notify_policy_json), R"("Both")", kRefused},
        {"notify trailing", reader(&rec::parse_notify_policy_json), R"("both"x)", kRefused},
        {"settings object", reader(&parse_settings_json),
         R"({"grant_mode":"per_session","remember_hours":8,"remember_until":null})", "ok"},
        {"settings array", reader(&parse_settings_json), R"(["per_session",8,null])", "ok"},
        {"settings repeated", reader(&parse_settings_json),
         R"({"grant_mode":"per_session","grant_mode":"per_use","remember_hours":8,"remember_until":null})", kRefused},
        {"settings trailing", reader(&parse_settings_json), R"(["per_session",8,null],)", kRefused},
        {"approval request", reader(&rec::parse_approval_request_json), R"({"approval_id":"a"})", kRefused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.input), c.outcome) << c.name;
        // Whatever reads, followed by another value, or beside a repeated member, does not.
        if (c.outcome == "ok") {
            EXPECT_EQ(c.read(c.input + " 0"), kRefused) << c.name;
            EXPECT_EQ(c.read("[" + c.input + R"(,{"a":1,"a":1}])"), kRefused) << c.name;
        }
    }

    // The table shows only that both forms read; this shows that they read as the same value.
    EXPECT_EQ(rec::parse_notify_policy_json(R"("both")").value(), rec::parse_notify_policy_json(R"({"both":null})").value());
    EXPECT_EQ(parse_settings_json(R"({"grant_mode":"per_session","remember_hours":8,"remember_until":null})").value(),
              parse_settings_json(R"(["per_session",8,null])").value());
    EXPECT_EQ(rec::load_device_record("[").error().message, "invalid_json");

    // Takes an already parsed value, so only the mapping to the action is tested. The parameter
    // has the name of the helper above and hides it inside the lambda.
    const auto action = [](const char* strict_helpers_text) { return outcome(rec::deserialize_device_action(Json::parse(strict_helpers_text))); };
    EXPECT_EQ(action(R"({"action":"revoke_device","account":"a","by":"d1","device_id":"d2","challenge":"c"})"), "ok");
    // The bare fields in order are refused here, unlike the settings, which may come as an array;
    // the error has a message and no code.
    EXPECT_EQ(action(R"(["revoke_device","a","d1","d2","c"])"), ":invalid type: sequence, expected struct DeviceDeleteProof");
    EXPECT_NE(action(R"({"action":"revoke","account":"a","by":"d1","device_id":"d2","challenge":"c"})"), "ok");
}

// r || s, each half 32 bytes, of a DER ECDSA signature.
Bytes raw_of_der(const Bytes& der) {
    Bytes out;
    // A one-byte length is enough for P-256: two integers of at most 33 bytes, each with a
    // two-byte header, make 70 bytes, below the 128 at which DER switches to longer lengths.
    std::size_t at = 2;  // SEQUENCE tag and a one-byte length
    for (int half = 0; half < 2; ++half) {
        // `at` stands on the INTEGER tag, so its length is one byte further. The checked access
        // throws if the input ends before it.
        const std::size_t length = der.at(at + 1);
        Bytes value(der.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    der.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        // DER puts a zero byte before a number whose top bit is set, so a 32-byte half may arrive
        // as 33 bytes; that byte is removed here.
        while (value.size() > 32 && value.front() == 0)
            value.erase(value.begin());
        // DER also drops leading zero bytes, so a 31-byte number gets one zero back; without it
        // the second half would begin at the wrong offset.
        out.insert(out.end(), 32 - value.size(), 0);
        out.insert(out.end(), value.begin(), value.end());
        at += 2 + length;
    }
    return out;
}

Bytes file_bytes(const std::filesystem::path& path) {
    const std::string s = ct::test::read_text(path);
    return Bytes(s.begin(), s.end());
}

// Keys and signatures are made outside this program's own signer, so the verifier is not merely
// checked against its counterpart.
TEST(DetachedSignature, ProofsSignedByTheOpensslCommandLineVerify) {
    ct::test::TempDir dir("ct-detached");
    rec::DeviceDeleteProof proof;
    proof.account = "acc";
    proof.by = "d1";
    proof.device_id = "d2";
    proof.challenge = "chal";
    proof.extra_fields["note"] = "x";
    const std::string input = rec::record_signing_input(proof).value();
    // The file must hold exactly the signing input; one further byte, such as a line break, would
    // change the digest and make the good signature fail.
    ct::test::write_bytes(dir.path() / "input", input);

    const struct {
        const char* name;
        std::vector<std::string> genpkey;
        bool ec;
    } keys[] = {
        {"ES256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, true},
        {"RS256", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, false},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        ct::test::write_bytes(dir.path() / "key.pem", ct::test::openssl_genpkey(k.genpkey));
        ASSERT_EQ(ct::test::openssl({"pkey", "-in", (dir.path() / "key.pem").string(), "-pubout", "-outform", "DER",
                                     "-out", (dir.path() / "pub.der").string()})
                      .exit_code(),
                  0);
        // OpenSSL writes an EC signature as DER and an RSA one as plain bytes as long as the
        // modulus, which is why only the first is converted below.
        ASSERT_EQ(ct::test::openssl({"dgst", "-sha256", "-sign", (dir.path() / "key.pem").string(), "-out",
                                     (dir.path() / "sig").string(), (dir.path() / "input").string()})
                      .exit_code(),
                  0);
        const Bytes spki = file_bytes(dir.path() / "pub.der");
        const Bytes signature = k.ec ? raw_of_der(file_bytes(dir.path() / "sig")) : file_bytes(dir.path() / "sig");
        Json jwk = Json::object();
        if (k.ec) {
            // The last 65 bytes of a P-256 SubjectPublicKeyInfo are the point 04 || x || y.
            const std::span point = std::span(spki).last(65);
            jwk["kty"] = "EC";
            jwk["crv"] = "P-256";
            // Offset 0 is the 04 byte, so x is bytes 1 to 32 and y bytes 33 to 64.
            jwk["x"] = strict_helpers_text(ct::base::base64url_encode(point.subspan(1, 32)));
            jwk["y"] = strict_helpers_text(ct::base::base64url_encode(point.subspan(33, 32)));
        } else {
            const auto numbers = ct::base::crypto::read_rsa_public_key(spki).value();
            jwk["kty"] = "RSA";
            jwk["n"] = strict_helpers_text(ct::base::base64url_encode(numbers.modulus));
            jwk["e"] = strict_helpers_text(ct::base::base64url_encode(numbers.exponent));
        }
        const rec::PublicJwk key = rec::from_value<rec::PublicJwk>(jwk).value();
        const std::string sig = ct::base::base64url_encode(signature);
        const auto code = [&](const rec::DeviceDeleteProof& p, const std::string& s) {
            const auto status = verify_detached_signature(p, s, key);
            return status ? std::string("ok") : status.error().code.value_or("");
        };
        EXPECT_EQ(code(proof, sig), "ok");
        rec::DeviceDeleteProof changed = proof;
        // The signature text is still well formed, so the refusal has to be about the signature,
        // not its encoding.
        changed.device_id = "d3";
        EXPECT_EQ(code(changed, sig), "invalid_signature");
        // Signatures of 64 and of 256 bytes both leave one byte after the last group of three,
        // written as two characters: 86 and 342 in all. The final character then holds two data
        // bits and four zero bits, so its index in the alphabet is a multiple of 16. Setting the
        // lowest bit, for example turning A into B, changes only unused bits: a lenient decoder
        // would return the same signature from a different text.
        std::string unused_bits = sig;
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        unused_bits.back() = alphabet[alphabet.find(unused_bits.back()) | 1];
        std::string with_plus = sig;
        with_plus[0] = '+';
        for (const std::string& bad : {sig + "=", with_plus, unused_bits})
            EXPECT_EQ(code(proof, bad), "invalid_encoding") << bad;
    }
}

// Returns the canonical text or an error code, so a case can expect either. A failure to parse and
// a failure to write both end as a code and can look the same, as a repeated name and 2^53 do.
std::string canonical_of(const std::string& strict_helpers_text) {
    const auto value = rec::parse_json_strict(strict_helpers_text);
    if (!value)
        return value.error().code.value_or("invalid_json");
    const auto bytes = rec::canonical_text_of(*value);
    return bytes ? *bytes : bytes.error().code.value_or("");
}

std::string signing_of(const std::string& strict_helpers_text) {
    const auto value = rec::parse_json_strict(strict_helpers_text);
    const auto bytes = rec::canonical_signing_bytes(*value);
    return bytes ? *bytes : bytes.error().code.value_or("");
}

// Names are compared after their escapes are decoded, so an escaped `a` repeats a plain one.
// Numbers are rewritten in one form: 1.0 becomes 1 and 1e21 becomes 1e+21. 2^53 - 1 and its
// negative are accepted, 2^53 is not.
TEST(StrictCanonicalEdges, OneTable) {
    // The two names in the UTF-16 case are U+FF5E and U+1F600. By bytes or code points U+FF5E
    // comes first; in UTF-16 the other starts with the surrogate D83D, which is below FF5E, so it
    // goes first.
    const struct {
        const char* name;
        std::function<std::string()> run;
        // Only the outermost `sig` is left out of the signing bytes; one inside a nested object is
        // signed like other data. An array at the top has no such member and is refused.
        std::string expected;
    } cases[] = {
        {"a member named twice by its escape", [] { return canonical_of(R"({"a":1,"\u0061":1})"); }, "invalid_json"},
        {"white space and line breaks after the value", [] { return canonical_of("{\"a\":1} \r\n\t\n"); },
         R"({"a":1})"},
        {"another byte after the value", [] { return canonical_of(R"({"a":1};)"); }, "invalid_json"},
        {"order, text and numbers", [] { return canonical_of("{\"b\":2,\"a\":\"\xc3\xa9\",\"c\":[1.0,1e21]}"); },
         "{\"a\":\"\xc3\xa9\",\"b\":2,\"c\":[1,1e+21]}"},
        {"UTF-16 order of names", [] { return canonical_of("{\"\xef\xbd\x9e\":1,\"\xf0\x9f\x98\x80\":2}"); },
         "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\x9e\":1}"},
        {"2^53", [] { return canonical_of(R"({"n":9007199254740992})"); }, "invalid_json"},
        {"2^53 - 1", [] { return canonical_of(R"({"n":9007199254740991})"); }, R"({"n":9007199254740991})"},
        {"-(2^53 - 1)", [] { return canonical_of(R"({"n":-9007199254740991})"); }, R"({"n":-9007199254740991})"},
        {"a nested sig stays", [] { return signing_of(R"({"sig":"x","a":{"sig":"y"}})"); }, R"({"a":{"sig":"y"}})"},
        {"a signed array", [] { return signing_of(R"([{"sig":"x"}])"); }, "invalid_json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.name;
}

// The decision check's edges that its own suite does not hold.
TEST(StrictCanonicalEdges, DecisionCheck) {
    ct::test::KeySigner signer;
    Json device = ct::test::device_record_value("dev-1");
    device["caps"] = Json::parse(R"(["approve_quick","approve_strong"])");
    // Both approval keys of the device are the signer's one key, so its signature fits a quick and
    // a strong decision alike.
    device["ak_q"] = signer.approval_key();
    device["ak_s"] = signer.approval_key();
    const Json canonical = Json::parse(
        R"({"v":1,"kind":"use","requester":"helper","action":{"kind":"get"},"query_keys":[],)"
        R"("agent":{"runtime":"codex","repo_or_cwd":"/w","uid":1,"pid":2,"exe_sha256":"e"},"purpose":"p",)"
        R"("nonce":"nc","exp":100})");
    // The request and the decision carry the digest of the canonical request with the
    // request's kind, so each case reaches the test it is about.
    const auto check = [&](const char* request_patch, const char* decision_patch, std::int64_t now = 50) {
        Json request = Json::parse(R"({"approval_id":"ap-1","kind":"use","nonce":"nc","exp":100,"tier":"T1",)"
                                   R"("min_level":"quick","requester":{"device_id":"helper"},)"
                                   R"("scope_options":["per_use","remember:1h","per_session","standing:device"]})");
        request.merge_patch(Json::parse(request_patch));
        Json canonical_request = canonical;
        canonical_request["kind"] = request["kind"];
        const std::string digest =
            rec::approval_digest(rec::from_value<rec::CanonicalRequest>(canonical_request).value()).value();
        request["digest"] = strict_helpers_text(digest);
        Json decision = Json::parse(R"({"approval_id":"ap-1","nonce":"nc","decision":"allow","level":"quick",)"
                                    R"("scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-1",)"
                                    R"("approver_kind":"device","issued_at":1})");
        decision["digest"] = strict_helpers_text(digest);
        decision.merge_patch(Json::parse(decision_patch));
        // Signing comes last, over the patched decision; otherwise a patch would break the
        // signature and hide the rule under test.
        decision["sig"] = strict_helpers_text(sign_canonical_document(decision, rec::SignatureAlgorithm::ES256, signer).value());
        const auto status = check_decision_matches_request(decision, request, canonical_request, device, now);
        return status ? std::string("ok") : status.error().code.value_or("");
    };
    // `check` runs while the table is built, so the loop compares finished codes. With now = 101
    // and exp = 100 the request has expired, and that is reported before the wrong approval id.
    // The hour counts from issued_at = 1: until = 3600 leaves 3599 seconds and is refused, 3601
    // gives exactly an hour.
    const struct {
        // T2 refuses per_session even though scope_options still offers it. At level quick, a
        // standing scope, an unlock and an admin request are each refused for their level.
        const char* name;
        std::string outcome;
        const char* expected;
    } cases[] = {
        {"expired and a wrong approval id", check("{}", R"({"approval_id":"ap-2"})", 101), "expired"},
        {"remember for 3,599 s",
         check("{}", R"({"scope":{"mode":"remember","level":"credential","until":3600}})"), "invalid_scope"},
        {"remember for an hour", check("{}", R"({"scope":{"mode":"remember","level":"credential","until":3601}})"),
         "ok"},
        {"T2 takes per_use", check(R"({"tier":"T2"})", R"({"level":"strong"})"), "ok"},
        {"T2 refuses per_session",
         check(R"({"tier":"T2"})", R"({"level":"strong","scope":{"mode":"per_session","level":"credential","until":0}})"),
         "invalid_scope"},
        {"quick for a T1 use with min_level quick", check("{}", "{}"), "ok"},
        {"quick standing", check("{}", R"({"scope":{"mode":"standing","level":"device","until":0}})"),
         "insufficient_level"},
        {"quick for an unlock", check(R"({"kind":"unlock"})", "{}"), "insufficient_level"},
        {"quick for an admin", check(R"({"kind":"admin"})", "{}"), "insufficient_level"},
        {"quorum null", check("{}", R"({"quorum":null})"), "ok"},
        {"quorum an object", check("{}", R"({"quorum":{"m":1,"n":1,"sigs":[]}})"), "unsupported_authority"},
        {"an empty scope_options", check(R"({"scope_options":[]})", "{}"), "invalid_scope"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.outcome, c.expected) << c.name;
}

}  // namespace
}  // namespace ct::core
