// Digests and HMAC, the strict private-key reader, and every signature scheme, checked
// against published vectors and against the openssl command line.
#include "ct-base/signing_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ct-base/base64url.hpp"
#include "ct-base/random.hpp"
#include "ct-base/ascii_case.hpp"
#include "support/staged_root.hpp"
#include "support/openssl_cli.hpp"

namespace ct::base::crypto {
namespace {

std::span<const std::uint8_t> signing_key_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::vector<std::uint8_t> signing_key_hex(std::string_view h) { return *from_hex(h); }

std::string fixture(std::string_view name) { return ct::test::source_file("tests/ct-base/data/" + std::string(name)); }

PrivateKey read(std::string_view pem, PemForms forms = PemForms::pkcs8) {
    auto key = PrivateKey::read_pem(pem, forms);
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message);
    return std::move(key).value();
}

// One RSA key of 2048 bits per test run: making keys is the slow part.
const std::string& rsa_2048() {
    static const std::string pem =
        ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    return pem;
}

TEST(Digests, HmacMatchesRfc4231And2202) {
    const std::string jefe_data = "what do ya want for nothing?";
    const std::vector<std::uint8_t> long_key(131, 0xaa);
    const std::string long_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Case {
        HashAlgorithm hash;
        std::string_view case2, case6;
    };
    const Case cases[] = {
        {HashAlgorithm::sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {HashAlgorithm::sha384,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {HashAlgorithm::sha512,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
         "4b636e070a38bce737",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
         "ec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(hmac(c.hash, signing_key_bytes("Jefe"), signing_key_bytes(jefe_data)).span()), c.case2);
        EXPECT_EQ(to_hex(hmac(c.hash, long_key, signing_key_bytes(long_data)).span()), c.case6);
        EXPECT_EQ(hmac(c.hash, {}, {}).size(), digest_size(c.hash));  // an empty key is a key
    }
    EXPECT_EQ(to_hex(hmac(HashAlgorithm::sha1, signing_key_bytes("Jefe"), signing_key_bytes(jefe_data)).span()),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Digests, ShaFamilyOfAbc) {
    EXPECT_EQ(to_hex(digest(HashAlgorithm::sha1, signing_key_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(to_hex(digest(HashAlgorithm::sha256, signing_key_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(digest(HashAlgorithm::sha384, signing_key_bytes("abc"))),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(digest(HashAlgorithm::sha512, signing_key_bytes("abc")).size(), 64u);
}

TEST(SigningKey, Rs256ReproducesRfc7515FromPkcs8AndPkcs1) {
    const std::string input =
        "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
        "cnVlfQ";
    const std::string expected =
        "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr"
        "7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi"
        "12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_Ioyp"
        "GlUPQGe77Rw";
    for (const char* file : {"rfc7515-rsa.pem", "rfc7515-rsa-pkcs1.pem"}) {
        SCOPED_TRACE(file);
        const PrivateKey key = read(fixture(file), PemForms::pkcs8_or_pkcs1_rsa);
        EXPECT_EQ(key.type(), KeyType::rsa);
        EXPECT_EQ(key.bits(), 2048u);
        auto sig = key.sign_rsa_pkcs1(HashAlgorithm::sha256, signing_key_bytes(input));
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(base64url_encode(*sig), expected);
    }
    EXPECT_FALSE(PrivateKey::read_pem(fixture("rfc7515-rsa-pkcs1.pem"), PemForms::pkcs8).ok());
}

TEST(SigningKey, Ed25519PassesRfc8032Tests1To3) {
    struct Case {
        const char* file;
        std::string_view message, signature;
    };
    const Case cases[] = {
        {"rfc8032-test1.pem", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"rfc8032-test2.pem", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
         "eeb00d291612bb0c00"},
        {"rfc8032-test3.pem", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
         "8dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const PrivateKey key = read(fixture(c.file));
        EXPECT_EQ(key.type(), KeyType::ed25519);
        auto sig = key.sign_ed25519(signing_key_hex(c.message));
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(to_hex(*sig), c.signature);
        EXPECT_FALSE(key.sign_rsa_pkcs1(HashAlgorithm::sha256, {}).ok());  // a scheme of another key type
    }
}

TEST(SigningKey, PssSignaturesAreFreshAndVerifyWithOpenssl) {
    ct::test::TempDir dir("ct-pss");
    const std::string pem = rsa_2048();
    ct::test::write_bytes(dir.path() / "key.pem", pem);
    ASSERT_EQ(ct::test::openssl({"pkey", "-in", (dir.path() / "key.pem").string(), "-pubout", "-out",
                                 (dir.path() / "pub.pem").string()})
                  .exit_code(),
              0);
    const PrivateKey key = read(pem);
    const std::string message = "header.claims";
    ct::test::write_bytes(dir.path() / "msg", message);
    struct Case {
        HashAlgorithm hash;
        const char* digest;
        const char* salt;
    };
    for (const Case c : {Case{HashAlgorithm::sha256, "-sha256", "32"}, Case{HashAlgorithm::sha384, "-sha384", "48"},
                         Case{HashAlgorithm::sha512, "-sha512", "64"}}) {
        SCOPED_TRACE(c.digest);
        auto first = key.sign_rsa_pss(c.hash, signing_key_bytes(message));
        auto second = key.sign_rsa_pss(c.hash, signing_key_bytes(message));
        ASSERT_TRUE(first.ok() && second.ok());
        EXPECT_NE(*first, *second);
        for (const auto& sig : {*first, *second}) {
            ct::test::write_bytes(dir.path() / "sig", sig);
            const auto verified = ct::test::openssl(
                {"dgst", c.digest, "-sigopt", "rsa_padding_mode:pss", "-sigopt", std::string("rsa_pss_saltlen:") + c.salt,
                 "-verify", (dir.path() / "pub.pem").string(), "-signature", (dir.path() / "sig").string(),
                 (dir.path() / "msg").string()});
            EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
        }
    }
}

TEST(SigningKey, ReaderTakesOnlyPlainPkcs8AndAllowedPkcs1) {
    ct::test::TempDir dir("ct-keys");
    const std::string p256 = ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    ct::test::write_bytes(dir.path() / "rsa.pem", rsa_2048());
    const auto converted = [&](std::vector<std::string> args) {
        auto out = ct::test::openssl(args);
        EXPECT_EQ(out.exit_code(), 0) << out.err;
        return out.out;
    };
    const std::string encrypted_pkcs1 = converted({"rsa", "-in", (dir.path() / "rsa.pem").string(), "-traditional",
                                                   "-aes128", "-passout", "pass:secret"});
    ASSERT_NE(encrypted_pkcs1.find("Proc-Type"), std::string::npos);
    const std::string encrypted_pkcs8 = ct::test::openssl_genpkey(
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass", "pass:secret"});
    ASSERT_NE(encrypted_pkcs8.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    const std::string rsa_1024 = ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    const std::string ed448 = ct::test::openssl_genpkey({"-algorithm", "ED448"});
    const std::string p521 = ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"});

    EXPECT_EQ(read(p256).type(), KeyType::ec_p256);
    EXPECT_EQ(read(fixture("rfc6979-p384.pem")).type(), KeyType::ec_p384);
    const std::string refused[] = {fixture("rfc6979-p256-sec1.pem"), encrypted_pkcs1, encrypted_pkcs8, rsa_1024,
                                   ed448, p521, "not a key", "", p256.substr(0, p256.size() / 2)};
    for (const auto& text : refused) {
        auto key = PrivateKey::read_pem(text, PemForms::pkcs8_or_pkcs1_rsa);
        ASSERT_FALSE(key.ok()) << text;
        EXPECT_EQ(key.error().message.find("BEGIN"), std::string::npos);  // never quotes the key
    }
}

TEST(SigningKey, WritesPkcs8AndGeneratesP256) {
    auto made = generate_p256_key();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->type(), KeyType::ec_p256);
    auto pem = made->pkcs8_pem();
    ASSERT_TRUE(pem.ok());
    EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    const PrivateKey again = read(pem->view());
    auto a = made->sign_ecdsa_deterministic(HashAlgorithm::sha256, signing_key_bytes("m"));
    auto b = again.sign_ecdsa_deterministic(HashAlgorithm::sha256, signing_key_bytes("m"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
}

struct EcdsaVector {
    const char* file;
    HashAlgorithm hash;
    std::string_view message, r, s;
};

TEST(Rfc6979, DeterministicEcdsaReproducesA25AndA26) {
    const EcdsaVector vectors[] = {
        {"rfc6979-p256.pem", HashAlgorithm::sha256, "sample",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"rfc6979-p256.pem", HashAlgorithm::sha256, "test",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
        {"rfc6979-p256.pem", HashAlgorithm::sha256, "sample1",
         "700DFAA546E9FA74CD70C8D37D1B6AD592F4A548E059BA2562D17D8AC304439B",
         "00C36797165C55BA7E73A1151D553CB106750DAE0076F7D07A7CDA6DAD699EA4"},
        {"rfc6979-p384.pem", HashAlgorithm::sha384, "sample",
         "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
         "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
        {"rfc6979-p384.pem", HashAlgorithm::sha384, "test",
         "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
         "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
    };
    ct::test::TempDir dir("ct-6979");
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::string(v.file) + " " + std::string(v.message));
        const PrivateKey key = read(fixture(v.file));
        auto sig = key.sign_ecdsa_deterministic(v.hash, signing_key_bytes(v.message));
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(ascii_upper(to_hex(*sig)), std::string(v.r) + std::string(v.s));
        if (v.message == "sample1") {
            EXPECT_EQ(sig->size(), 64u);
            EXPECT_EQ(base64url_encode(*sig).size(), 86u);
        }
        // The signature also verifies with an independent implementation.
        ct::test::write_bytes(dir.path() / "key.pem", fixture(v.file));
        ct::test::write_bytes(dir.path() / "msg", v.message);
        ct::test::write_bytes(dir.path() / "sig.der", ct::test::ecdsa_der(*sig));
        const auto verified = ct::test::openssl({"dgst", v.hash == HashAlgorithm::sha256 ? "-sha256" : "-sha384",
                                                 "-prverify", (dir.path() / "key.pem").string(), "-signature",
                                                 (dir.path() / "sig.der").string(), (dir.path() / "msg").string()});
        EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
    }
}

}  // namespace
}  // namespace ct::base::crypto
