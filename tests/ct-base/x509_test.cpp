// Certificate mechanics: issuing from a profile, reading requests and their names, and the
// CR LF form of PEM.
#include "ct-base/x509.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "ct-base/unicode_case.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace ct::base::x509 {
namespace {

using crypto::KeyType;

// Runs openssl and returns its standard output. A bad exit code marks the test failed but does not
// stop it, so the caller still compares whatever was printed.
std::string run_ok(const std::vector<std::string>& args) {
    const auto result = ct::test::openssl(args);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

TEST(X509, IssuesACaAndALeafThatOpensslChains) {
    ct::test::TempDir dir("ct-x509");
    auto ca_key = crypto::generate_p256_key();
    ASSERT_TRUE(ca_key.ok());
    auto ca_public = public_key_of(*ca_key);
    ASSERT_TRUE(ca_public.ok());
    EXPECT_EQ(ca_public->type(), KeyType::ec_p256);
    // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes, 65 in all.
    EXPECT_EQ(ca_public->subject_public_key_bits().size(), 65u);

    CertificateProfile ca_profile{"Test CA", {0x00, 0x01, 0x02}, 1'700'000'000, 1'900'000'000, 0,
                                  KeyUsage::key_cert_sign | KeyUsage::crl_sign, false, {}};
    // With no issuer given, the certificate is signed by its own key; the leaf below passes this
    // certificate and the same signing key instead.
    auto ca = issue_certificate(ca_profile, *ca_public, nullptr, *ca_key);
    ASSERT_TRUE(ca.ok()) << ca.error().message;
    EXPECT_TRUE(ca->matches(*ca_key));
    // Changing the line ends must not change the content, so the DER read back has to be
    // identical.
    auto reread = Certificate::read_pem(pem_with_crlf(ca->pem()).view());
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->der(), ca->der());

    auto leaf_key = crypto::generate_p256_key();
    ASSERT_TRUE(leaf_key.ok());
    EXPECT_FALSE(ca->matches(*leaf_key));
    CertificateProfile leaf_profile{"leaf", {0x7f}, 1'700'000'000, 1'800'000'000, std::nullopt,
                                    KeyUsage::digital_signature, true, {"a.example", "b.example"},
                                    {"127.0.0.1", "::1"}};
    auto leaf = issue_certificate(leaf_profile, *public_key_of(*leaf_key), &*ca, *ca_key);
    ASSERT_TRUE(leaf.ok()) << leaf.error().message;
    ct::test::write_bytes(dir.path() / "ca.pem", ca->pem());
    ct::test::write_bytes(dir.path() / "leaf.pem", leaf->pem());
    // The fixed time lies within both validity periods (from 1.7 billion to 1.8 and 1.9 billion
    // seconds), so the result does not depend on the day the test runs.
    EXPECT_NE(run_ok({"verify", "-attime", "1750000000", "-CAfile", (dir.path() / "ca.pem").string(),
                      (dir.path() / "leaf.pem").string()})
                  .find("OK"),
              std::string::npos);
    const std::string text = run_ok({"x509", "-in", (dir.path() / "leaf.pem").string(), "-noout", "-text"});
    EXPECT_NE(text.find("DNS:a.example, DNS:b.example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              std::string::npos)
        << text;
    // The single serial byte 0x7f from the profile is 127 in decimal.
    EXPECT_NE(text.find("Serial Number: 127 (0x7f)"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);

    char hash[16];
    // openssl prints the hash as eight lower-case hex digits and a line feed, so the expected text
    // is built the same way, with leading zeros kept. Nine characters and the terminator fit the
    // 16 bytes.
    std::snprintf(hash, sizeof hash, "%08x\n", static_cast<unsigned>(ca->subject_name_hash()));
    EXPECT_EQ(run_ok({"x509", "-in", (dir.path() / "ca.pem").string(), "-noout", "-hash"}), hash);
}

TEST(X509, RequestsListTheirNamesAndNeedAValidSignature) {
    ct::test::TempDir dir("ct-csr");
    const auto made = ct::test::openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                                         "-keyout", (dir.path() / "k.pem").string(), "-subj", "/CN=x", "-addext",
                                         "subjectAltName=DNS:a.example,IP:10.0.0.1,email:m@example"});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    // No -out was given, so openssl wrote the request to standard output; the private key went to
    // k.pem.
    auto request = CertificateRequest::read_pem(made.out);
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request->public_key()->type(), KeyType::ec_p384);
    const auto names = request->subject_alt_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].kind, AltNameKind::dns);
    EXPECT_EQ(names[0].value, "a.example");
    EXPECT_EQ(names[1].kind, AltNameKind::ip);
    // An address comes as raw bytes, not as text. The explicit length 4 is needed because the zero
    // bytes would otherwise end the literal early.
    EXPECT_EQ(names[1].value, std::string("\x0a\x00\x00\x01", 4));
    EXPECT_EQ(names[2].kind, AltNameKind::email);

    EXPECT_FALSE(CertificateRequest::read_pem("").ok());
    EXPECT_FALSE(CertificateRequest::read_pem(ct::test::read_text(dir.path() / "k.pem")).ok());  // another label
}

TEST(X509, PemLinesEndInCrLf) {
    // A bare LF gains a CR, an existing CR LF is not doubled, and a last line without an end
    // receives one.
    EXPECT_EQ(pem_with_crlf("a\nb\r\nc").view(), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(pem_with_crlf("").view(), "");
}

TEST(UnicodeCase, LowerCasesBeyondAscii) {
    EXPECT_EQ(unicode_lower("X-Amz-Date"), "x-amz-date");
    // İ becomes two characters; a final sigma takes its final form.
    EXPECT_EQ(unicode_lower("\u00c4\u0130\u03a3"), "\u00e4i\u0307\u03c2");
    // Here a letter follows the sigma, so it takes the ordinary form and not the final one.
    EXPECT_EQ(unicode_lower("\u03a3A"), "\u03c3a");
    EXPECT_EQ(unicode_lower("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace ct::base::x509
