// The signature check every received signature goes through: published vectors, the refusals
// of keys and signatures with their codes, and the choice of a device's identity key.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/rsa.hpp"
#include "ct-records/device_keys.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;
using Bytes = std::vector<std::uint8_t>;
namespace crypto = ct::base::crypto;

// Checks signature verification from JWK and base64url text to the returned code, then the rules
// for which of a device's keys may sign or approve. Helpers turn text into bytes and bytes into
// JWKs, and device_keys_code_of folds the outcome into a string for the tables. Published vectors
// use fixed keys; the other tests generate new keys on each run and therefore compare codes and
// keys, never fixed signature bytes. bytes_of returns a view, so the text passed to it must
// outlive the result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads two digits per byte, so "FF" gives 255. A last odd digit is dropped by the loop's
// condition, and a pair such as "zz" makes stoi throw.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// A bad text is reported but does not stop the test, since ASSERT cannot be used in a function
// that returns a value. The empty result then goes on to the verification, where it fails too.
Bytes b64u(std::string_view text) {
    auto bytes = ct::base::base64url_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

// Converts to the JSON library's string type by pointer and length, so a NUL inside the text would
// not cut it short.
ct::base::json::String text(const std::string& s) { return ct::base::json::String(s.data(), s.size()); }

// Goes through the record reader, as a received key would. The reader must accept the value: a
// missing x or a null crv still reads, and it is the later key check that refuses it.
PublicJwk jwk(const Json& value) { return from_value<PublicJwk>(value).value(); }

// The coordinates are encoded as given, with no test of length or curve, so a wrong key can be
// built as easily as a right one.
Json ec_jwk(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    Json out = Json::object();
    out["kty"] = "EC";
    out["crv"] = "P-256";
    out["x"] = text(ct::base::base64url_encode(x));
    out["y"] = text(ct::base::base64url_encode(y));
    return out;
}

// Modulus and exponent are encoded byte for byte. A leading zero or a shortened modulus therefore
// reaches the check under test instead of being tidied here.
Json rsa_jwk(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    Json out = Json::object();
    out["kty"] = "RSA";
    out["n"] = text(ct::base::base64url_encode(n));
    out["e"] = text(ct::base::base64url_encode(e));
    return out;
}

// An error that carries no code becomes "no code", which matches no expected value and so cannot
// pass for a particular refusal.
std::string device_keys_code_of(const Status& status) { return status ? "ok" : status.error().code.value_or("no code"); }

// Takes the first part by value, so the caller's r or s is left as it was and can be used again in
// another row.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// r || s in DER: SEQUENCE of two INTEGERs, each without superfluous leading zeros.
Bytes der_of(std::span<const std::uint8_t> signature) {
    const auto integer = [](std::span<const std::uint8_t> half) {
        std::size_t i = 0;
        // Stops one byte before the end, so a half made up of zeros still keeps one byte, as an
        // INTEGER needs at least one.
        while (i + 1 < half.size() && half[i] == 0)
            ++i;
        Bytes value(half.begin() + static_cast<std::ptrdiff_t>(i), half.end());
        // DER integers are signed, so a value whose top bit is set would read as negative. A zero
        // byte goes in front: 32 bytes starting with 0x80 become 33.
        if (value[0] & 0x80)
            value.insert(value.begin(), 0x00);
        Bytes out{0x02, static_cast<std::uint8_t>(value.size())};
        return concat(out, value);
    };
    const Bytes body = concat(integer(signature.first(32)), integer(signature.subspan(32)));
    // One length byte is enough: each integer takes at most 2 + 33 = 35 bytes, so the body has at
    // most 70, below the 128 where the long form begins.
    return concat(Bytes{0x30, static_cast<std::uint8_t>(body.size())}, body);
}

// The order n of the P-256 group. Valid r and s run from 1 to n - 1, so n is the smallest value
// that is too large.
const Bytes kOrder = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
// Reduced modulo n this would be 1, a value in range, so it must be refused before any reduction
// takes place.
const Bytes kOrderPlusOne = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552");

// These signatures were made elsewhere. A mistake shared by this library's signer and verifier
// would cancel out in the tests that sign for themselves, but not here.
TEST(SignatureCheck, PublishedVectorsVerify) {
    // RFC 7515, appendix A.3 (ES256).
    const Json es256_key = tree(R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                                R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
    // The signed bytes are the ASCII text itself, header and payload joined by a dot, and not what
    // they decode to.
    std::string es256_input =
        "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const Bytes es256_sig =
        b64u("DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
    EXPECT_EQ(device_keys_code_of(verify_jwk_signature(SignatureAlgorithm::ES256, jwk(es256_key), bytes_of(es256_input), es256_sig)),
              "ok");
    // Flips one bit of the signed text and leaves key and signature alone, so the refusal can come
    // from nothing but the message.
    es256_input[10] ^= 0x01;
    EXPECT_EQ(device_keys_code_of(verify_jwk_signature(SignatureAlgorithm::ES256, jwk(es256_key), bytes_of(es256_input), es256_sig)),
              "invalid_signature");

    // RFC 7515, appendix A.2 (RS256).
    const Json rs256_key = tree(
        R"({"kty":"RSA","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ","e":"AQAB"})");
    std::string rs256_input =
        "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const Bytes rs256_sig = b64u(
        "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZ"
        "cAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-e"
        "OkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw");
    EXPECT_EQ(device_keys_code_of(verify_jwk_signature(SignatureAlgorithm::RS256, jwk(rs256_key), bytes_of(rs256_input), rs256_sig)),
              "ok");
    rs256_input[10] ^= 0x01;
    EXPECT_EQ(device_keys_code_of(verify_jwk_signature(SignatureAlgorithm::RS256, jwk(rs256_key), bytes_of(rs256_input), rs256_sig)),
              "invalid_signature");

    // RFC 6979, appendix A.2.5 (P-256 with SHA-256).
    const Json rfc6979_key = ec_jwk(hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"),
                                    hex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
    // The vectors give r and s apart as hex; joined they make the 64-byte form that ES256
    // verification takes.
    const struct {
        const char* message;
        const char* r;
        const char* s;
    } rfc6979[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& v : rfc6979)
        EXPECT_EQ(device_keys_code_of(verify_jwk_signature(SignatureAlgorithm::ES256, jwk(rfc6979_key), bytes_of(v.message),
                                               concat(hex(v.r), hex(v.s)))),
                  "ok")
            << v.message;
}

// Most rows change one thing against a good key and signature, so the code names that cause:
// invalid_encoding for text that is not strict base64url, invalid_key for a key of the wrong type,
// size or form, invalid_signature for the signature itself. Rows with an unusable key still carry
// a well-formed signature, which keeps the two causes apart.
TEST(SignatureCheck, RefusalsOfKeysAndSignaturesWithTheirCodes) {
    const std::string message = R"({"sas":"123456"})";
    const auto pair = crypto::P256KeyPair::generate().value();
    const auto es256 = pair.sign(bytes_of(message)).value();
    // Copied into a vector so that it can be sliced into r and s and joined again with
    // out-of-range halves.
    const Bytes sig(es256.begin(), es256.end());
    const Bytes r(sig.begin(), sig.begin() + 32);
    const Bytes s(sig.begin() + 32, sig.end());
    const Json ec = ec_jwk(pair.x(), pair.y());

    const auto rsa = crypto::Rsa2048Key::generate().value();
    const Bytes rs_sig = rsa.sign(bytes_of(message)).value();
    const Bytes n = rsa.modulus();
    const Bytes e = rsa.exponent();
    const Json rsa_key = rsa_jwk(n, e);

    const std::string sig_text = ct::base::base64url_encode(sig);
    // The last of 86 characters carries 4 unused bits, which must be zero.
    std::string unused_bits = sig_text;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The spare bits of a good text are zero, so its last character has an index divisible by 16,
    // and setting the low bit takes the next one: A becomes B, w becomes x. A lenient decoder
    // would return the same 64 bytes, giving one signature several texts.
    unused_bits.back() = alphabet[alphabet.find(unused_bits.back()) | 1];
    std::string with_plus = sig_text;
    // The plus sign belongs to the standard base64 alphabet; base64url has a hyphen in its place.
    with_plus[0] = '+';

    // Works on a copy of the key, so a change made for one row does not reach the rows after it.
    const auto with = [](Json key, const std::function<void(Json&)>& change) {
        change(key);
        return key;
    };
    Bytes off_curve_y(pair.y().begin(), pair.y().end());
    // For a given x just y and p - y lie on the curve, so changing the last bit of y moves the
    // point off it, except with negligible probability.
    off_curve_y[31] ^= 0x01;
    Bytes top_bit_clear = n;
    // The modulus still fills 256 bytes but is now a 2047-bit number, so counting bytes alone
    // would let it through.
    top_bit_clear[0] &= 0x7F;
    // Only the shape matters here: 512 bytes, odd and with the top bit set like a real modulus, so
    // that its size is what sets it apart from an accepted key.
    Bytes n4096(512, 0xC5);
    n4096.back() |= 1;

    const struct Case {
        const char* name;
        SignatureAlgorithm alg;
        Json key;
        // Holds base64url text, not bytes, so that faults in the encoding can be tested as well.
        std::string sig;
        const char* code;
    } cases[] = {
        {"ES256 signature", SignatureAlgorithm::ES256, ec, sig_text, "ok"},
        {"RS256 signature", SignatureAlgorithm::RS256, rsa_key, ct::base::base64url_encode(rs_sig), "ok"},
        {"EC key that also carries n and e", SignatureAlgorithm::ES256,
         with(ec, [&](Json& k) { k.update(rsa_key); k["kty"] = "EC"; }), sig_text, "ok"},
        // The text.
        {"padding", SignatureAlgorithm::ES256, ec, sig_text + "=", "invalid_encoding"},
        {"standard alphabet", SignatureAlgorithm::ES256, ec, with_plus, "invalid_encoding"},
        {"non-zero unused bits", SignatureAlgorithm::ES256, ec, unused_bits, "invalid_encoding"},
        // The ES256 signature.
        {"63 bytes", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(std::span(sig).first(63)),
         "invalid_signature"},
        {"65 bytes", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(concat(sig, {0})), "invalid_signature"},
        {"r = 0", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(concat(Bytes(32, 0), s)),
         "invalid_signature"},
        {"s = n", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(concat(r, kOrder)), "invalid_signature"},
        {"r = n + 1", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(concat(kOrderPlusOne, s)),
         "invalid_signature"},
        {"DER form", SignatureAlgorithm::ES256, ec, ct::base::base64url_encode(der_of(sig)), "invalid_signature"},
        // The EC key.
        {"kty ec", SignatureAlgorithm::ES256, with(ec, [](Json& k) { k["kty"] = "ec"; }), sig_text, "invalid_key"},
        {"crv P-384", SignatureAlgorithm::ES256, with(ec, [](Json& k) { k["crv"] = "P-384"; }), sig_text,
         "invalid_key"},
        {"crv null", SignatureAlgorithm::ES256, with(ec, [](Json& k) { k["crv"] = nullptr; }), sig_text,
         "invalid_key"},
        {"x missing", SignatureAlgorithm::ES256, with(ec, [](Json& k) { k.erase("x"); }), sig_text, "invalid_key"},
        {"y missing", SignatureAlgorithm::ES256, with(ec, [](Json& k) { k.erase("y"); }), sig_text, "invalid_key"},
        {"x of 31 bytes", SignatureAlgorithm::ES256,
         with(ec, [&](Json& k) { k["x"] = text(ct::base::base64url_encode(std::span(pair.x()).subspan(1))); }),
         sig_text, "invalid_key"},
        {"a point off the curve", SignatureAlgorithm::ES256,
         with(ec, [&](Json& k) { k["y"] = text(ct::base::base64url_encode(off_curve_y)); }), sig_text, "invalid_key"},
        {"x with padding", SignatureAlgorithm::ES256,
         with(ec, [](Json& k) { k["x"] = k["x"].get<ct::base::json::String>() + "="; }), sig_text,
         "invalid_encoding"},
        {"an RSA key for ES256", SignatureAlgorithm::ES256, rsa_key, sig_text, "invalid_key"},
        // The RSA key and signature.
        {"n of 255 bytes", SignatureAlgorithm::RS256, rsa_jwk(std::span(n).subspan(1), e),
         ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"n of 4096 bits", SignatureAlgorithm::RS256, rsa_jwk(n4096, e), ct::base::base64url_encode(rs_sig),
         "invalid_key"},
        {"n with its top bit clear", SignatureAlgorithm::RS256, rsa_jwk(top_bit_clear, e),
         ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"e of 5 bytes", SignatureAlgorithm::RS256, rsa_jwk(n, Bytes{1, 0, 0, 0, 1}),
         ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"e with a leading zero byte", SignatureAlgorithm::RS256, rsa_jwk(n, Bytes{0, 1, 0, 1}),
         ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"e missing", SignatureAlgorithm::RS256, with(rsa_key, [](Json& k) { k.erase("e"); }),
         ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"n with padding", SignatureAlgorithm::RS256,
         with(rsa_key, [](Json& k) { k["n"] = k["n"].get<ct::base::json::String>() + "="; }),
         ct::base::base64url_encode(rs_sig), "invalid_encoding"},
        {"an EC key for RS256", SignatureAlgorithm::RS256, ec, ct::base::base64url_encode(rs_sig), "invalid_key"},
        {"RS256 signature of 255 bytes", SignatureAlgorithm::RS256, rsa_key,
         ct::base::base64url_encode(std::span(rs_sig).first(255)), "invalid_signature"},
    };
    for (const auto& c : cases) {
        // The record check takes the signature as text and the algorithm from the key entry, so
        // this path covers decoding, the key check and verification together.
        const ApprovalKey key{jwk(c.key), c.alg, Json::object()};
        EXPECT_EQ(device_keys_code_of(verify_signed_record(message, c.sig, key)), c.code) << c.name;
    }

    // A private member refuses the key whatever else it holds.
    for (const char* member : {"d", "p", "q", "dp", "dq", "qi", "oth", "k"}) {
        // Each member name is tried on both key types, so RSA's p on an EC key, or the k of a
        // symmetric key, refuses as well.
        for (const auto& [alg, key, signature] :
             {std::tuple{SignatureAlgorithm::ES256, ec, sig}, std::tuple{SignatureAlgorithm::RS256, rsa_key, rs_sig}}) {
            Json with_private = key;
            // The signature is good for the key without this member, so the added member alone
            // causes the refusal.
            with_private[member] = "AQAB";
            EXPECT_EQ(device_keys_code_of(check_jwk_has_no_private_members(jwk(with_private))), "invalid_key") << member;
            EXPECT_EQ(device_keys_code_of(verify_jwk_signature(alg, jwk(with_private), bytes_of(message), signature)),
                      "invalid_key")
                << member;
        }
    }
    // 0x04 marks an uncompressed point, in which both coordinates follow the first byte.
    EXPECT_EQ(jwk_to_p256_point(jwk(ec)).value()[0], 0x04);
    EXPECT_TRUE(jwk_to_rsa_public_key(jwk(rsa_key)));
}

// The result depends on the three states of dk_sig: absent means dk_pub verifies, present means
// dk_sig alone verifies, and null means refusal. Two key pairs sign the same message, so a check
// against the wrong key cannot pass unnoticed.
TEST(SignatureCheck, IdentitySignaturesUseTheDevicesSigningKey) {
    const std::string message = "envelope bytes";
    const auto identity = crypto::P256KeyPair::generate().value();
    const auto signing = crypto::P256KeyPair::generate().value();
    const auto by_identity = identity.sign(bytes_of(message)).value();
    const auto by_signing = signing.sign(bytes_of(message)).value();
    const auto rsa = crypto::Rsa2048Key::generate().value();

    DeviceRecord device;
    device.device_id = "d1";
    device.dk_pub = jwk(ec_jwk(identity.x(), identity.y()));
    const auto check = [&](const DeviceRecord& d, const crypto::Es256Signature& sig) {
        return device_keys_code_of(verify_device_signature(d, bytes_of(message), sig));
    };
    EXPECT_EQ(check(device, by_identity), "ok");
    // Without a dk_sig, a signature by some other key must fail, even though it is well formed and
    // covers the same message.
    EXPECT_EQ(check(device, by_signing), "invalid_signature");

    DeviceRecord separate = device;
    // Once a separate signing key is set, it replaces the identity key instead of joining it: the
    // identity's own signature, accepted above, is refused below.
    separate.dk_sig = ApprovalKey{jwk(ec_jwk(signing.x(), signing.y())), SignatureAlgorithm::ES256, Json::object()};
    EXPECT_EQ(device_signing_jwk(separate).value(), separate.dk_sig->pub);
    EXPECT_EQ(check(separate, by_signing), "ok");
    EXPECT_EQ(check(separate, by_identity), "invalid_signature");

    DeviceRecord no_key = device;
    // Null is not the same as absent: the check must not fall back to dk_pub, although by_identity
    // would verify with it.
    no_key.dk_sig = Tristate<ApprovalKey>::null();
    EXPECT_EQ(check(no_key, by_identity), "invalid_key");

    DeviceRecord rsa_signing = device;
    // Key and declared algorithm agree here, yet device signatures accept ES256 alone, so the
    // refusal names the algorithm and not the key.
    rsa_signing.dk_sig = ApprovalKey{jwk(rsa_jwk(rsa.modulus(), rsa.exponent())), SignatureAlgorithm::RS256,
                                     Json::object()};
    EXPECT_EQ(check(rsa_signing, by_identity), "unsupported_algorithm");

    DeviceRecord rsa_identity = device;
    // dk_pub has no algorithm declared beside it, so an RSA key in its place is reported as a bad
    // key.
    rsa_identity.dk_pub = jwk(rsa_jwk(rsa.modulus(), rsa.exponent()));
    EXPECT_EQ(check(rsa_identity, by_identity), "invalid_key");
}

// A device's key set: whether its keys and capabilities agree, which key answers for a level,
// and when two JWKs are the same key.
namespace key_sets {

std::string device_keys_code_of(const Status& status) { return status ? "ok" : status.error().code.value_or("no code"); }
// A name declared in this namespace hides the outer functions of the same name, so the forms for
// Status and for Result both have to be declared here.
template <class T>
std::string device_keys_code_of(const Result<T>& result) {
    return result ? "ok" : result.error().code.value_or("no code");
}

ct::base::json::String text(const std::string& s) { return ct::base::json::String(s.data(), s.size()); }

// Makes a new pair on each call, so two calls give different keys in practice. The private half is
// dropped on return, so these keys can be compared and checked but cannot sign.
PublicJwk ec_key() {
    const auto pair = crypto::P256KeyPair::generate().value();
    Json out = Json::object();
    out["kty"] = "EC";
    out["crv"] = "P-256";
    out["x"] = text(ct::base::base64url_encode(pair.x()));
    out["y"] = text(ct::base::base64url_encode(pair.y()));
    return from_value<PublicJwk>(out).value();
}

// Takes raw bytes without testing them, which lets the 4096-bit row pass a number that was never
// generated as a key.
PublicJwk rsa_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    Json out = Json::object();
    out["kty"] = "RSA";
    out["n"] = text(ct::base::base64url_encode(n));
    out["e"] = text(ct::base::base64url_encode(e));
    return from_value<PublicJwk>(out).value();
}

// The algorithm is given separately from the key, so a row can declare RS256 for a P-256 key and
// have the mismatch refused.
ApprovalKey approval(PublicJwk pub, SignatureAlgorithm alg = SignatureAlgorithm::ES256) {
    return ApprovalKey{std::move(pub), alg, Json::object()};
}

// Keeps order, repeats and unknown words such as "fly", which one row below relies on.
Caps caps(std::initializer_list<std::string_view> texts) {
    Caps out;
    for (auto t : texts)
        out.push_back(DeviceCapability::parse(t));
    return out;
}

// A coherent device with both approval keys and a separate signing key.
struct KeySet {
    // Each member gets its own key. They must differ, because a key used in two roles is what
    // several rows are meant to have refused.
    PublicJwk identity = ec_key();
    PublicJwk signing = ec_key();
    PublicJwk quick = ec_key();
    PublicJwk strong = ec_key();
    // Builds a new record on each call while the keys stay the same, so a row can alter its record
    // and still put one of this set's keys into another role.
    DeviceRecord device() const {
        DeviceRecord d;
        d.device_id = "dev-1";
        d.dk_pub = identity;
        d.dk_sig = approval(signing);
        d.ak_q = approval(quick);
        d.ak_s = approval(strong);
        // Both approve capabilities are listed because both approval keys are set; a key without
        // its capability, or the reverse, is incoherent.
        d.caps = caps({"execute", "approve_quick", "approve_strong"});
        return d;
    }
};

TEST(DeviceKeySets, CheckStopsAtTheFirstIncoherence) {
    const KeySet k;
    const auto rsa = crypto::Rsa2048Key::generate().value();
    std::vector<std::uint8_t> n4096(512, 0xa5);
    // The first byte keeps its top bit set, so the number has the full 4096 bits and is refused
    // for its size.
    n4096[0] = 0xc1;

    struct Case {
        std::string name;
        std::function<void(DeviceRecord&)> change;
        std::string code;
    };
    // Rows start from the coherent device and mostly break one rule. A row that breaks two shows
    // which test comes first, so reordering the checks can change a code that callers see.
    const std::vector<Case> cases = {
        {"coherent", [](DeviceRecord&) {}, "ok"},
        {"no approval keys and no approval caps",
         [](DeviceRecord& d) {
             // Keys and capabilities are taken away together; removing one side alone is refused
             // in the rows further down.
             d.ak_q.reset();
             d.ak_s.reset();
             d.caps = caps({"execute"});
         },
         "ok"},
        {"dk_sig absent", [](DeviceRecord& d) { d.dk_sig = Tristate<ApprovalKey>(); }, "ok"},
        {"dk_pub not a P-256 key", [](DeviceRecord& d) { d.dk_pub.crv = std::string("P-384"); }, "invalid_key"},
        {"dk_sig null", [](DeviceRecord& d) { d.dk_sig = Tristate<ApprovalKey>::null(); }, "invalid_key"},
        {"dk_sig RS256",
         [&](DeviceRecord& d) { d.dk_sig = approval(rsa_key(rsa.modulus(), rsa.exponent()), SignatureAlgorithm::RS256); },
         "unsupported_algorithm"},
        {"ak_s without approve_strong", [](DeviceRecord& d) { d.caps = caps({"approve_quick"}); },
         "invalid_device_capabilities"},
        {"approve_quick without ak_q", [](DeviceRecord& d) { d.ak_q.reset(); }, "invalid_device_capabilities"},
        {"approve_strong without ak_s", [](DeviceRecord& d) { d.ak_s.reset(); }, "invalid_device_capabilities"},
        {"ak_q is dk_pub", [&](DeviceRecord& d) { d.ak_q = approval(k.identity); }, "identity_cannot_approve"},
        {"ak_q is dk_sig.pub", [&](DeviceRecord& d) { d.ak_q = approval(k.signing); }, "identity_cannot_approve"},
        {"ak_s is dk_pub", [&](DeviceRecord& d) { d.ak_s = approval(k.identity); }, "identity_cannot_approve"},
        // The quick key's test comes before the strong capability's.
        {"ak_q is dk_pub and ak_s uncapped",
         [&](DeviceRecord& d) {
             // The capabilities below leave out approve_strong while ak_s stays set. That alone
             // would give invalid_device_capabilities, so the expected code shows which test ran
             // first.
             d.ak_q = approval(k.identity);
             d.caps = caps({"approve_quick"});
         },
         "identity_cannot_approve"},
        {"the same key twice", [&](DeviceRecord& d) { d.ak_s = approval(k.quick); }, "approval_keys_not_distinct"},
        {"RS256 strong key of 2048 bits",
         [&](DeviceRecord& d) { d.ak_s = approval(rsa_key(rsa.modulus(), rsa.exponent()), SignatureAlgorithm::RS256); },
         "ok"},
        {"RS256 strong key of 4096 bits",
         [&](DeviceRecord& d) { d.ak_s = approval(rsa_key(n4096, rsa.exponent()), SignatureAlgorithm::RS256); },
         "invalid_key"},
        {"P-256 key declared RS256", [&](DeviceRecord& d) { d.ak_q = approval(k.quick, SignatureAlgorithm::RS256); },
         "invalid_key"},
        {"quick key with a bad coordinate",
         [&](DeviceRecord& d) {
             // The padding makes the text undecodable, so the refusal concerns the encoding and
             // comes before the coordinate's length can matter.
             d.ak_q->pub.x = std::string("AA=");
         },
         "invalid_encoding"},
        {"repeated and unknown caps are kept as read",
         [](DeviceRecord& d) { d.caps = caps({"approve_strong", "fly", "approve_quick", "approve_strong"}); }, "ok"},
    };
    for (const auto& c : cases) {
        DeviceRecord d = k.device();
        c.change(d);
        EXPECT_EQ(device_keys_code_of(check_device_approval_keys(d)), c.code) << c.name;
    }
}

// The level picks both the key and the capability that has to be listed for it, and the two ways
// to fail have separate codes.
TEST(DeviceKeySets, ApprovalKeyByTheLevelsCapability) {
    const KeySet k;
    DeviceRecord d = k.device();
    EXPECT_EQ(device_approval_key(d, ApprovalLevel::quick).value().pub, k.quick);
    EXPECT_EQ(device_approval_key(d, ApprovalLevel::strong).value().pub, k.strong);

    DeviceRecord strong_null = d;
    // The capability is still listed but its key is gone, so the device is allowed to approve yet
    // has nothing to verify with: invalid_key.
    strong_null.ak_s.reset();
    EXPECT_EQ(device_keys_code_of(device_approval_key(strong_null, ApprovalLevel::strong)), "invalid_key");
    DeviceRecord no_caps = d;
    // The reverse case: both keys are present, but without the capability they carry no authority
    // at either level.
    no_caps.caps = caps({"execute", "sync"});
    EXPECT_EQ(device_keys_code_of(device_approval_key(no_caps, ApprovalLevel::strong)), "unsupported_authority");
    EXPECT_EQ(device_keys_code_of(device_approval_key(no_caps, ApprovalLevel::quick)), "unsupported_authority");
    // The key is handed back as it is; its own check comes with the signature.
    DeviceRecord bad_key = d;
    // A curve that the signature check refuses, as its crv P-384 row shows, and still the lookup
    // answers ok.
    bad_key.ak_q->pub.crv = std::string("P-384");
    EXPECT_EQ(device_keys_code_of(device_approval_key(bad_key, ApprovalLevel::quick)), "ok");
}

// Members are compared as they were read, so kty "ec" differs from "EC". For crv, null and absent
// count as equal, and extras are compared by value and number type, so 1 differs from 1.0.
TEST(DeviceKeySets, JwkEqualityIsByTextAndValue) {
    const PublicJwk key = ec_key();
    // Each variant starts from a copy of the same key, so a pair differs just where its row says.
    const auto with = [&](const std::function<void(PublicJwk&)>& change) {
        PublicJwk out = key;
        change(out);
        return out;
    };
    struct Case {
        std::string name;
        PublicJwk a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"itself", key, key, true},
        {"crv absent against present", with([](PublicJwk& j) { j.crv = Tristate<std::string>(); }), key, false},
        {"crv null against absent", with([](PublicJwk& j) { j.crv = Tristate<std::string>::null(); }),
         with([](PublicJwk& j) { j.crv = Tristate<std::string>(); }), true},
        {"another x", with([](PublicJwk& j) { j.x = std::string("AAAA"); }), key, false},
        {"n present on one", with([](PublicJwk& j) { j.n = std::string("AQAB"); }), key, false},
        {"kty case", with([](PublicJwk& j) { j.kty = "ec"; }), key, false},
        {"extras equal", with([](PublicJwk& j) { j.extra_fields["a"] = 1; }),
         with([](PublicJwk& j) { j.extra_fields["a"] = 1; }), true},
        {"extras 1 against 1.0", with([](PublicJwk& j) { j.extra_fields["a"] = 1; }),
         with([](PublicJwk& j) { j.extra_fields["a"] = 1.0; }), false},
        {"an extra on one side", with([](PublicJwk& j) { j.extra_fields["kid"] = "k"; }), key, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(public_jwk_equal(c.a, c.b), c.equal) << c.name;
        // Compared in both directions, because a test that walked the extras of one side alone
        // would miss a member found only on the other.
        EXPECT_EQ(public_jwk_equal(c.b, c.a), c.equal) << c.name;
    }
}

}  // namespace key_sets

}  // namespace
}  // namespace ct::records
