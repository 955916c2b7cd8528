// The Hello master key: public-key and signature checks, the derivation against an
// independent HKDF (the openssl command line), and the version-2 record.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/hello_key.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/random.hpp"
#include "ct-base/rsa.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace ct::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the Hello key functions in the order they build on each other: parsing a public key,
// verifying a signature over a 32-byte challenge, deriving a 32-byte master key from the two, and
// recording key and challenge as metadata. Each test makes a fresh RSA-2048 key through Fixture,
// so expected values are computed rather than stored. The openssl program supplies keys of other
// kinds and a second HKDF result to compare with. Errors are matched by their exact message, so
// rewording one breaks these tests.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The DER of a key made by `openssl genpkey ARGS`, written out by `openssl OUT…`.
Bytes openssl_der(const std::vector<std::string>& genpkey, const std::vector<std::string>& out) {
    test::TempDir dir("ct-hello-key");
    const auto pem = dir.path() / "key.pem";
    test::write_bytes(pem, test::openssl_genpkey(genpkey));
    std::vector<std::string> args = out;
    // These options go after the caller's, so the caller's list must begin with the openssl
    // subcommand, as in pkey -pubout followed by -in, -outform DER and -out.
    args.insert(args.end(), {"-in", pem.string(), "-outform", "DER", "-out", (dir.path() / "key.der").string()});
    const auto result = test::openssl(args);
    // An ASSERT macro returns without a value and cannot be used in a function that returns bytes,
    // so a failure is recorded here and the read still follows.
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return bytes_of(test::read_text(dir.path() / "key.der"));
}

// The output is a SubjectPublicKeyInfo, the same wrapping as an accepted key, so the size is what
// gets these keys refused.
Bytes rsa_spki(int bits) {
    return openssl_der({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)},
                       {"pkey", "-pubout"});
}

struct Fixture {
    // Members are initialised in the order they are declared, so key must stay ahead of
    // public_key. The signature waits for the constructor body because the challenge has to be
    // filled first.
    base::crypto::Rsa2048Key key = std::move(*base::crypto::Rsa2048Key::generate());
    Bytes public_key = *key.public_key_der();
    std::array<std::uint8_t, 32> challenge{};
    Bytes signature;
    Fixture() {
        challenge.fill(0x5a);
        signature = *key.sign(challenge);
    }
};

std::string hello_master_key_error_of(const base::Status& status) { return status ? "ok" : status.error().message; }

TEST(HelloMasterKey, PublicKeyChecks) {
    const Fixture f;
    EXPECT_TRUE(parse_hello_public_key(f.public_key).ok());
    // An RSA key of another size gets its own message; everything else is simply invalid. P-256
    // has the right wrapping but is not RSA, the bare PKCS#1 key is RSA without the wrapping, and
    // the last case is the accepted key with one byte added, so the parser must account for its
    // whole input.
    struct Case {
        const char* name;
        Bytes der;
        const char* error;
    } cases[] = {
        {"RSA-3072", rsa_spki(3072), "expected an RSA-2048 public key"},
        {"RSA-1024", rsa_spki(1024), "expected an RSA-2048 public key"},
        {"P-256", openssl_der({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, {"pkey", "-pubout"}),
         "invalid Hello public key"},
        {"bare PKCS#1", openssl_der({"-algorithm", "RSA"}, {"rsa", "-RSAPublicKey_out"}), "invalid Hello public key"},
        {"trailing byte", [&] { Bytes b = f.public_key; b.push_back(0); return b; }(), "invalid Hello public key"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hello_public_key(c.der);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error().message, c.error) << c.name;
    }
}

TEST(HelloMasterKey, SignatureChecks) {
    const Fixture f;
    EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(f.public_key, f.challenge, f.signature)), "ok");
    const Bytes invalid_key = {0x30, 0x00};
    // The signature's length is checked before the key is parsed: 255 or 257 bytes give the
    // signature message even with an invalid key. With the right length, the same key gives the
    // key message below.
    for (const std::size_t size : {255u, 257u}) {
        Bytes wrong_size(size, 1);
        EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(f.public_key, f.challenge, wrong_size)),
                  "expected an RSA-2048 signature");
        EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(invalid_key, f.challenge, wrong_size)),
                  "expected an RSA-2048 signature");
    }
    EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(invalid_key, f.challenge, f.signature)), "invalid Hello public key");
    // These bits fall in the first, a middle and the last byte: 0 / 8 = 0, 1000 / 8 = 125 and 2047
    // / 8 = 255.
    for (const std::size_t bit : {0u, 1000u, 2047u}) {
        Bytes flipped = f.signature;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(f.public_key, f.challenge, flipped)),
                  "Hello signature verification failed");
    }
    auto challenge = f.challenge;
    challenge[31] ^= 0x80;
    EXPECT_EQ(hello_master_key_error_of(verify_hello_signature(f.public_key, challenge, f.signature)),
              "Hello signature verification failed");
    // The master key is derived from the signature, so signing the same challenge again has to
    // give the same bytes or the key could not be reproduced.
    EXPECT_EQ(f.signature, *f.key.sign(f.challenge)) << "PKCS#1 v1.5 signatures are deterministic";
}

TEST(HelloMasterKey, DerivationMatchesAnIndependentHkdf) {
    const Fixture f;
    const auto first = derive_hello_master_key(f.public_key, f.challenge, f.signature);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ(first->size(), 32u);
    const auto again = derive_hello_master_key(f.public_key, f.challenge, *f.key.sign(f.challenge));
    EXPECT_EQ(*first, *again);

    const std::string info = "corsanth/master-key/windows-hello/v1";
    // The signature is the input key material, the challenge is the salt and the text above is the
    // info. Binary values are passed as hexadecimal because they cannot travel in program
    // arguments.
    const auto hkdf = test::openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                     "hexkey:" + base::to_hex(f.signature), "-kdfopt",
                                     "hexsalt:" + base::to_hex(f.challenge), "-kdfopt",
                                     "hexinfo:" + base::to_hex(bytes_of(info)), "HKDF"});
    ASSERT_EQ(hkdf.exit_code(), 0) << hkdf.err;
    std::string expected;
    // openssl prints upper-case pairs separated by colons. Keeping only the digits, in lower case,
    // gives 64 characters for 32 bytes, the form that to_hex returns.
    for (char c : hkdf.out)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(base::to_hex(first->span()), expected);

    auto other = f.challenge;
    other[0] ^= 1;
    // The changed challenge needs a signature of its own, since derivation verifies the signature
    // first. The broken signature below shows this: it yields an error, not a different key.
    const auto different = derive_hello_master_key(f.public_key, other, *f.key.sign(other));
    ASSERT_TRUE(different.ok());
    EXPECT_NE(*different, *first);
    Bytes broken = f.signature;
    broken[7] ^= 4;
    const auto refused = derive_hello_master_key(f.public_key, f.challenge, broken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Hello signature verification failed");
}

TEST(HelloMasterKey, Records) {
    const Fixture f;
    const std::string name = "corsanth.vault.0123456789abcdef0123456789abcdef";
    const vault::HelloMetadata hello{name, base::base64_encode(f.public_key), std::nullopt};
    const auto record = build_hello_key_metadata(hello, f.challenge);
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->version, 2u);
    // In this record the field named peer_public_key carries the challenge.
    EXPECT_EQ(record->peer_public_key, base::base64_encode(f.challenge));
    const auto blob = base::base64_decode(record->key_blob);
    ASSERT_TRUE(blob);
    // The blob is compared as exact text: this member order, no spaces, and an unset tpm_backed
    // written as null, not left out.
    EXPECT_EQ(std::string(blob->begin(), blob->end()),
              "{\"key_name\":\"" + name + "\",\"public_key\":\"" + hello.public_key + "\",\"tpm_backed\":null}");
    const auto key = hello_public_key_of_metadata(*record);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(key->modulus, f.key.modulus());

    // Only the version differs from the record that was just accepted, so the version alone causes
    // the refusal.
    vault::EnclaveMetadata version1 = *record;
    version1.version = 1;
    ASSERT_FALSE(hello_public_key_of_metadata(version1).ok());
    EXPECT_EQ(hello_public_key_of_metadata(version1).error().message, "invalid Hello metadata");

    // Each case breaks one thing: a challenge one byte short of or over 32, or a name whose 32
    // digits lose the last one while its challenge keeps the right length.
    struct Case {
        const char* what;
        vault::HelloMetadata hello;
        Bytes challenge;
    } refused[] = {
        {"31-byte challenge", hello, Bytes(31, 1)},
        {"33-byte challenge", hello, Bytes(33, 1)},
        {"31 hexadecimal digits", {name.substr(0, name.size() - 1), hello.public_key, std::nullopt}, Bytes(32, 1)},
    };
    for (const auto& c : refused) {
        const auto built = build_hello_key_metadata(c.hello, c.challenge);
        ASSERT_FALSE(built.ok()) << c.what;
        // The language is not set in this test, so the message may come in either of the two.
        EXPECT_TRUE(built.error().message == "硬件密钥元数据已损坏或版本不受支持" ||
                    built.error().message == "Hardware key metadata is corrupt or unsupported")
            << c.what << ": " << built.error().message;
    }
}

}  // namespace
}  // namespace ct::agent
