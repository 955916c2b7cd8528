// The JWS signer and the key reader: token layout, every algorithm family checked by the
// openssl command line, and the refusals with their exact texts.
#include "ct-protocols/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/random.hpp"
#include "ct-i18n/language.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace ct::protocols {
namespace {

using ct::base::json::Json;

// Reads key files kept with the ct-base tests, so a change to one of them affects both groups of
// tests.
std::string fixture(std::string_view name) { return ct::test::source_file("tests/ct-base/data/" + std::string(name)); }

// Bad base64url records a failure but does not stop the test: the caller gets an empty string and
// goes on.
std::string decoded(std::string_view part) {
    const auto raw = ct::base::base64url_decode(part);
    EXPECT_TRUE(raw.has_value()) << part;
    return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// The header and claims are decoded text, while signing_input keeps the encoded form, because the
// signature covers those exact bytes.
struct Token {
    std::string header, claims, signing_input;
    std::vector<std::uint8_t> signature;
};

// Cuts at the first and last dot, so the token needs both. For "aa.bbb.cc" they are at 2 and 6:
// the claims are the 3 characters from 3, and the signing input is "aa.bbb".
Token split(std::string_view token) {
    const auto first = token.find('.');
    const auto second = token.rfind('.');
    Token out;
    out.header = decoded(token.substr(0, first));
    out.claims = decoded(token.substr(first + 1, second - first - 1));
    out.signing_input = std::string(token.substr(0, second));
    // A signature that does not decode becomes an empty one, which the callers' size or
    // verification checks then reject.
    out.signature = ct::base::base64url_decode(token.substr(second + 1)).value_or(std::vector<std::uint8_t>{});
    return out;
}

// Returns the token as an ordinary string, copied because the signer's result ends with this
// function. A refusal is recorded as a failure and gives an empty string.
std::string sign(std::string_view alg, std::string_view key, const Json& claims, const Json& header = Json::object()) {
    auto token = sign_jwt(alg, key, claims, header);
    EXPECT_TRUE(token.ok()) << (token.ok() ? "" : token.error().message);
    return token.ok() ? std::string(token->view()) : std::string();
}

std::string message_of(const ct::base::Error& error) { return error.message; }

class JwtSigner : public ::testing::Test {
  protected:
    // Set before each test, so the Chinese left behind by an earlier test in this suite does no
    // harm.
    void SetUp() override { ct::i18n::set_language("en"); }
    ct::test::TempDir dir{"ct-jwt"};

    // Whether openssl verifies the token's signature with the public half of `pem`.
    void expect_verifies(const std::string& token, const std::string& pem, std::vector<std::string> how) {
        // The argument list in how must end with -verify, since the public key path is appended
        // right after it, followed by the signature and the input file.
        const Token t = split(token);
        ct::test::write_bytes(dir.path() / "key.pem", pem);
        // Verifying with an extracted public key shows that the token can be checked without the
        // private one. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(ct::test::openssl({"pkey", "-in", (dir.path() / "key.pem").string(), "-pubout", "-out",
                                     (dir.path() / "pub.pem").string()})
                      .exit_code(),
                  0);
        ct::test::write_bytes(dir.path() / "input", t.signing_input);
        ct::test::write_bytes(dir.path() / "sig", t.signature);
        how.insert(how.end(), {(dir.path() / "pub.pem").string(), "-signature", (dir.path() / "sig").string(),
                               (dir.path() / "input").string()});
        const auto verified = ct::test::openssl(how);
        EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
    }
};

TEST_F(JwtSigner, HeaderAndClaimsAreCompactSortedAndAlgTypWin) {
    // The keys are out of order on purpose, also inside the nested object. Keys must come out
    // sorted at both levels, while the array keeps its order.
    const Json claims = Json::parse(R"({"sub":"me","iat":1700000000,"aud":["a","b"],"nested":{"z":1,"a":2}})");
    // The caller's alg and typ must lose to the signer's own values, while kid, which the signer
    // does not set, is kept.
    const Json extra = Json::parse(R"({"typ":"X","kid":"k","alg":"none"})");
    const std::string token = sign("ES256", fixture("rfc6979-p256.pem"), claims, extra);
    const Token t = split(token);
    EXPECT_EQ(t.header, R"({"alg":"ES256","kid":"k","typ":"JWT"})");
    EXPECT_EQ(t.claims, R"({"aud":["a","b"],"iat":1700000000,"nested":{"a":2,"z":1},"sub":"me"})");
    // The signature is the two 32-byte numbers r and s side by side, as JWS requires, not the DER
    // form.
    EXPECT_EQ(t.signature.size(), 64u);
    // 64 bytes make 86 base64url characters, which would need two padding signs, so a padding
    // encoder would be caught here.
    EXPECT_EQ(token.find('='), std::string::npos);
}

TEST_F(JwtSigner, EcdsaTokensAreDeterministicAndVerify) {
    const Json claims = Json::parse(R"({"iss":"corsanth","exp":1900000000})");
    struct Case {
        const char* alg;
        std::string pem;
        const char* digest;
        std::size_t size;
    };
    // The P-256 key is a fixture and the P-384 key is made afresh on each run. The sizes are twice
    // the curve's number length: 2 x 32 and 2 x 48.
    for (const Case& c : {Case{"ES256", fixture("rfc6979-p256.pem"), "-sha256", 64},
                          Case{"ES384", ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt",
                                                                   "ec_paramgen_curve:P-384"}),
                               "-sha384", 96}}) {
        SCOPED_TRACE(c.alg);
        const std::string first = sign(c.alg, c.pem, claims);
        // Equal tokens mean the nonce does not come from fresh randomness.
        EXPECT_EQ(first, sign(c.alg, c.pem, claims));
        Token t = split(first);
        ASSERT_EQ(t.signature.size(), c.size);
        // The openssl command expects ECDSA signatures in DER, so the raw pair is converted and
        // put back behind the unchanged signing input. The size has to be checked before this
        // step.
        t.signature = ct::test::ecdsa_der(t.signature);
        const std::string der_token = t.signing_input + "." + ct::base::base64url_encode(t.signature);
        expect_verifies(der_token, c.pem, {"dgst", c.digest, "-verify"});
    }
}

TEST_F(JwtSigner, RsaPssAndEdDsaTokensVerify) {
    const Json claims = Json::parse(R"({"iss":"corsanth"})");
    const std::string rsa = ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    const std::string rs = sign("RS256", rsa, claims);
    expect_verifies(rs, rsa, {"dgst", "-sha256", "-verify"});
    const std::string ps = sign("PS256", rsa, claims);
    // PSS mixes in a random salt, so two signatures of the same claims must differ.
    EXPECT_NE(ps, sign("PS256", rsa, claims));
    // Padding and salt length have to be named, because dgst would otherwise check for PKCS#1
    // v1.5. The 32 bytes equal the SHA-256 output size, as PS256 demands.
    expect_verifies(ps, rsa, {"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                              "-verify"});
    const std::string ed = fixture("rfc8032-test1.pem");
    const std::string token = sign("EdDSA", ed, claims);
    const Token t = split(token);
    ct::test::write_bytes(dir.path() / "ed.pem", ed);
    ct::test::write_bytes(dir.path() / "input", t.signing_input);
    ct::test::write_bytes(dir.path() / "sig", t.signature);
    // Ed25519 takes the message itself and not a digest made beforehand, so this goes through
    // pkeyutl with -rawin instead of the helper. The private key file serves as -inkey, since it
    // also yields the public half.
    const auto verified = ct::test::openssl({"pkeyutl", "-verify", "-rawin", "-inkey", (dir.path() / "ed.pem").string(),
                                             "-in", (dir.path() / "input").string(), "-sigfile",
                                             (dir.path() / "sig").string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
}

TEST_F(JwtSigner, HmacUsesTheKeyTextBytesAndRefusesOtherHsNames) {
    const Json claims = Json::parse(R"({"n":1})");
    const std::string key = "short";  // no minimum when signing
    const std::string token = sign("HS256", key, claims);
    const Token t = split(token);
    // Computes the MAC independently over the signing input. The key's characters are used as they
    // are, with no base64 decoding.
    const auto mac = ct::base::crypto::hmac(
        ct::base::crypto::HashAlgorithm::sha256,
        std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(t.signing_input.data()), t.signing_input.size()));
    EXPECT_EQ(ct::base::to_hex(t.signature), ct::base::to_hex(mac.span()));
    EXPECT_EQ(split(sign("HS512", key, claims)).signature.size(), 64u);

    // The HS prefix is enough to name the family as hmac, even though no such hash size exists.
    auto refused = sign_jwt("HS999", key, claims, Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message_of(refused.error()), "Private key type (hmac) does not match algorithm HS999");
    // No family matches "none", so it is called unknown and no unsigned token can be produced.
    refused = sign_jwt("none", key, claims, Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message_of(refused.error()), "Private key type (unknown) does not match algorithm none");
    ct::i18n::set_language("zh");
    refused = sign_jwt("HS1", key, claims, Json::object());
    EXPECT_EQ(message_of(refused.error()), "私钥类型（hmac）与算法 HS1 不匹配");
}

TEST_F(JwtSigner, KeyReaderRefusesEveryUnfitKeyWithThePemMessage) {
    ct::test::write_bytes(dir.path() / "rsa.pem",
                          ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}));
    // Returns standard output alone, which is where openssl writes the converted key. The exit
    // code is not looked at, so a failed conversion would give an empty key text.
    const auto run = [](std::vector<std::string> args) { return ct::test::openssl(args).out; };
    // With -traditional the key is written in PKCS#1 form, the one RSA layout besides PKCS#8 that
    // the cases below use.
    const std::string rsa_pkcs1 = run({"rsa", "-in", (dir.path() / "rsa.pem").string(), "-traditional"});
    const std::string rsa_pkcs1_encrypted = run({"rsa", "-in", (dir.path() / "rsa.pem").string(), "-traditional",
                                                 "-aes128", "-passout", "pass:pw"});
    const std::string p256_encrypted = ct::test::openssl_genpkey(
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass", "pass:pw"});
    const std::string ed25519 = ct::test::openssl_genpkey({"-algorithm", "ED25519"});
    const std::string rsa_1024 = ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    struct Case {
        const char* name;
        const char* alg;
        std::string key;
    };
    // Each key is unfit for a different reason: its container, encryption, curve, type, size, or
    // not being a key at all. They share one message, so a caller cannot learn the reason from the
    // text.
    const Case refused[] = {
        {"SEC1 P-256", "ES256", fixture("rfc6979-p256-sec1.pem")},
        {"encrypted PKCS#8", "ES256", p256_encrypted},
        {"encrypted PKCS#1", "RS256", rsa_pkcs1_encrypted},
        {"P-384 for ES256", "ES256", fixture("rfc6979-p384.pem")},
        {"Ed25519 for RS256", "RS256", ed25519},
        {"PKCS#1 for ES256", "ES256", rsa_pkcs1},
        {"1024-bit RSA", "RS256", rsa_1024},
        {"not a key", "RS256", "not a key"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ct::i18n::set_language("en");
        auto key = parse_signing_key(c.alg, c.key);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(message_of(key.error()), "Unable to parse private key (PEM format required)");
        ct::i18n::set_language("zh");
        // The check must refuse the same keys as the parser, with the same message in the other
        // language.
        EXPECT_EQ(message_of(check_signing_key(c.alg, c.key).error()), "无法解析私钥（需要 PEM 格式）");
    }
    ct::i18n::set_language("en");
    EXPECT_TRUE(parse_signing_key("ES256", fixture("rfc6979-p256.pem")).ok());
    // The same RSA key serves both algorithms, so the scheme has to come from the algorithm name
    // and not from the key.
    for (const char* alg : {"RS256", "PS256"}) {
        auto key = parse_signing_key(alg, rsa_pkcs1);
        ASSERT_TRUE(key.ok()) << alg;
        EXPECT_EQ(key->scheme, std::string_view(alg) == "RS256" ? JwtScheme::rsa_pkcs1 : JwtScheme::rsa_pss);
    }
    EXPECT_EQ(message_of(parse_signing_key("XS256", rsa_pkcs1).error()),
              "Private key type (unknown) does not match algorithm XS256");
    // This function reads only PEM keys, so even HS256 is unknown to it; HMAC keys go through
    // check_signing_key and sign_jwt. The text has 16 characters, so length is not the reason.
    EXPECT_EQ(message_of(parse_signing_key("HS256", "0123456789abcdef").error()),
              "Private key type (unknown) does not match algorithm HS256");
}

TEST_F(JwtSigner, HmacKeyCheckCountsUtf16Units) {
    // 15 characters, one short of the minimum.
    auto short_key = check_signing_key("HS256", "0123456789abcde");
    ASSERT_FALSE(short_key.ok());
    EXPECT_EQ(message_of(short_key.error()), "HMAC key is too short (at least 16 characters)");
    EXPECT_FALSE(check_signing_key("HS256", "").ok());
    // Each emoji is four bytes in UTF-8 but two UTF-16 units, so the key just reaches 16. Counting
    // code points would give 8 and refuse it.
    const std::string astral = "😀😀😀😀😀😀😀😀";  // eight characters, sixteen units
    auto passed = check_signing_key("HS384", astral);
    ASSERT_TRUE(passed.ok());
    EXPECT_EQ(passed->view(), astral);
    const std::string pem = fixture("rfc6979-p256.pem");
    // A key that passes is handed back unchanged, PEM text included, with no rewriting into
    // another form.
    EXPECT_EQ(check_signing_key("ES256", pem)->view(), pem);
}

}  // namespace
}  // namespace ct::protocols
