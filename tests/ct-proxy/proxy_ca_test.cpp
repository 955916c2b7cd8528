// The session proxy's authority in a real vault, and its leaves checked with the openssl
// command line at a pinned time.
#include "ct-proxy/proxy_ca.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/openssl_cli.hpp"

namespace ct::proxy_ca_test {
namespace {

using namespace ct::proxy;

using ct::base::json::Json;
using ct::base::json::JsonBox;

constexpr std::int64_t kT = 1'800'000'000;  // seconds; the manual clock holds milliseconds

std::string openssl_date(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm g{};
    ::gmtime_r(&tt, &g);
    char text[64];
    std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &g);
    return text;
}

std::string stripped_hex(std::string hex) {
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

std::string run_ok(const std::vector<std::string>& args) {
    const auto result = ct::test::openssl(args);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

std::string first_line_with(const std::string& text, std::string_view prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos)
        return {};
    return text.substr(at, text.find('\n', at) - at);
}

// The line after an extension's heading in `openssl x509 -text`, without its indent.
std::string extension_value(const std::string& text, std::string_view heading) {
    const auto at = text.find(heading);
    if (at == std::string::npos)
        return "<missing>";
    const auto start = text.find('\n', at) + 1;
    const std::string line = text.substr(start, text.find('\n', start) - start);
    return line.substr(line.find_first_not_of(' '));
}

class ProxyCa : public ::testing::Test {
  protected:
    ct::vault::testing::TempDir vault_dir;
    ct::vault::testing::TempDir work;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(vault_dir.path());
    ct::test::ManualClock clock{kT * 1000};

    std::string path(std::string_view name) const { return (work.path() / name).string(); }

    Json stored() {
        auto got = ct::vault::get_private_metadata(vault, ct::vault::kProxyCaNamespace);
        EXPECT_TRUE(got.ok() && got->has_value());
        return got.ok() && got->has_value() ? (*got)->get() : Json();
    }

    // The serial rule recomputed with openssl's view of a certificate's public key, compared
    // as integers with the serial openssl reads.
    void expect_serial_rule(const std::string& cert_file) {
        run_ok({"x509", "-in", cert_file, "-noout", "-pubkey", "-out", path("pub.pem")});
        run_ok({"pkey", "-pubin", "-in", path("pub.pem"), "-outform", "DER", "-out", path("pub.der")});
        const std::string spki = ct::test::read_text(path("pub.der"));
        ASSERT_GE(spki.size(), 65u);
        const std::string point = spki.substr(spki.size() - 65);  // the uncompressed P-256 point
        ASSERT_EQ(point[0], '\x04');
        auto hash = ct::base::crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(point.data()), point.size()));
        hash[0] &= 0x7f;
        const std::string expected = ct::base::to_hex(std::span(hash.data(), 20));
        std::string serial = run_ok({"x509", "-in", cert_file, "-noout", "-serial"});
        serial = serial.substr(serial.find('=') + 1);
        serial.erase(serial.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(stripped_hex(serial), stripped_hex(expected));
    }
};

TEST_F(ProxyCa, FirstLoadCreatesAndStoresTheAuthority) {
    auto ca = load_or_create_proxy_ca(vault, clock);
    ASSERT_TRUE(ca.ok()) << ca.error().message;
    const Json value = stored();
    ASSERT_TRUE(value.is_object());
    for (const char* member : {"certificate", "private_key"}) {
        SCOPED_TRACE(member);
        const std::string text = ct::base::json::to_std(value.at(member).get<ct::base::json::String>());
        std::size_t start = 0, lines = 0;
        while (start < text.size()) {
            const auto end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "a line without CR LF";
            const std::string line = text.substr(start, end - start);
            EXPECT_EQ(line.find('\n'), std::string::npos);
            if (!line.starts_with("-----")) {
                EXPECT_LE(line.size(), 64u);
            }
            start = end + 2;
            ++lines;
        }
        EXPECT_GT(lines, 2u);
    }
    const std::string certificate = ct::base::json::to_std(value.at("certificate").get<ct::base::json::String>());
    EXPECT_EQ(ca->certificate_pem, certificate);
    EXPECT_TRUE(certificate.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
    EXPECT_TRUE(ct::base::json::to_std(value.at("private_key").get<ct::base::json::String>())
                    .starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

    ct::test::write_bytes(path("ca.pem"), certificate);
    const std::string text = run_ok({"x509", "-in", path("ca.pem"), "-noout", "-text"});
    EXPECT_NE(text.find("Issuer: CN = Corsanth session proxy CA"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = Corsanth session proxy CA"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos);
    EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_EQ(first_line_with(text, "Not Before"), "Not Before: " + openssl_date(kT - 300));
    EXPECT_EQ(first_line_with(text, "Not After"), "Not After : " + openssl_date(kT + 315360000));
    expect_serial_rule(path("ca.pem"));

    // A helper restart: a new handle on the same folder loads the same text, and the
    // stored value is not rewritten.
    clock.advance(3'600'000);
    const ct::vault::Vault again = ct::vault::testing::open_vault(vault_dir.path());
    auto reloaded = load_or_create_proxy_ca(again, clock);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message;
    EXPECT_EQ(reloaded->certificate_pem, certificate);
    EXPECT_EQ(stored(), value);
}

TEST_F(ProxyCa, StoredAuthorityFaultsHaveTheirTexts) {
    ct::vault::testing::TempDir other_dir;
    const ct::vault::Vault other = ct::vault::testing::make_unlocked_vault(other_dir.path());
    ASSERT_TRUE(load_or_create_proxy_ca(other, clock).ok());
    auto other_value = ct::vault::get_private_metadata(other, ct::vault::kProxyCaNamespace);
    ASSERT_TRUE(other_value.ok() && other_value->has_value());
    const Json good = (*other_value)->get();
    ASSERT_TRUE(load_or_create_proxy_ca(vault, clock).ok());
    const Json mine = stored();

    Json number = good;
    number["certificate"] = 1;
    Json broken_key = good;
    broken_key["private_key"] = "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n";
    Json sec1_key = good;
    sec1_key["private_key"] = ct::test::source_file("tests/ct-base/data/rfc6979-p256-sec1.pem");
    Json broken_certificate = good;
    broken_certificate["certificate"] = "not a certificate";
    Json foreign_certificate = good;
    foreign_certificate["certificate"] = mine.at("certificate");
    const std::pair<Json, std::string> cases[] = {
        {Json("text"), "Invalid proxy CA metadata"},
        {Json::object(), "Invalid proxy CA metadata"},
        {number, "Invalid proxy CA metadata"},
        {broken_key, "Invalid proxy CA key"},
        {sec1_key, "Invalid proxy CA key"},
        {broken_certificate, "Invalid proxy CA certificate"},
        {foreign_certificate, "Invalid proxy CA certificate"},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(message);
        ct::vault::testing::TempDir dir;
        const ct::vault::Vault v = ct::vault::testing::make_unlocked_vault(dir.path());
        ASSERT_TRUE(ct::vault::put_private_metadata(v, ct::vault::kProxyCaNamespace, value, std::nullopt).ok());
        auto loaded = load_or_create_proxy_ca(v, clock);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message, message);
        auto kept = ct::vault::get_private_metadata(v, ct::vault::kProxyCaNamespace);
        ASSERT_TRUE(kept.ok() && kept->has_value());
        EXPECT_EQ((*kept)->get(), value);  // a load never rewrites what is stored
    }

    // Another writer stored an authority between the read and the put.
    auto raced = create_proxy_ca(vault, clock);
    ASSERT_FALSE(raced.ok());
    EXPECT_EQ(raced.error().message, "Cannot store proxy CA");
    EXPECT_EQ(stored(), mine);

    const ct::vault::Vault locked = ct::vault::build_data_dir_paths(vault_dir.path());
    auto unavailable = load_or_create_proxy_ca(locked, clock);
    ASSERT_FALSE(unavailable.ok());
    EXPECT_EQ(unavailable.error().message, "Proxy CA storage is unavailable");
}

class ProxyLeaf : public ProxyCa {
  protected:
    void SetUp() override {
        auto made = load_or_create_proxy_ca(vault, clock);
        ASSERT_TRUE(made.ok()) << made.error().message;
        ca.emplace(std::move(made).value());
        ct::test::write_bytes(path("ca.pem"), ca->certificate_pem);
    }

    std::string csr(const std::vector<std::string>& key_options, const std::string& subject,
                    const std::optional<std::string>& alt_names) {
        std::vector<std::string> args{"req", "-new", "-newkey"};
        args.insert(args.end(), key_options.begin(), key_options.end());
        args.insert(args.end(), {"-nodes", "-keyout", path("leaf.key"), "-subj", subject});
        if (alt_names)
            args.insert(args.end(), {"-addext", "subjectAltName=" + *alt_names});
        return run_ok(args);
    }
    std::string p256_csr(const std::optional<std::string>& alt_names = "DNS:api.echo.test") {
        return csr({"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "/CN=evil", alt_names);
    }

    std::string refusal(std::string_view host, const std::string& request) {
        auto leaf = sign_proxy_leaf(*ca, host, request, clock);
        return leaf.ok() ? "signed" : leaf.error().message;
    }

    std::optional<ct::proxy::ProxyCa> ca;
};

TEST_F(ProxyLeaf, LeafVerifiesAndCarriesOnlyTheBoundHost) {
    auto der = sign_proxy_leaf(*ca, "api.echo.test", p256_csr(), clock);
    ASSERT_TRUE(der.ok()) << der.error().message;
    ct::test::write_bytes(path("leaf.der"), *der);
    run_ok({"x509", "-inform", "DER", "-in", path("leaf.der"), "-out", path("leaf.pem")});
    const std::string verified =
        run_ok({"verify", "-attime", std::to_string(kT), "-CAfile", path("ca.pem"), path("leaf.pem")});
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;

    const std::string text = run_ok({"x509", "-in", path("leaf.pem"), "-noout", "-text"});
    EXPECT_EQ(text.find("evil"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = Corsanth session proxy CA"), std::string::npos);
    EXPECT_EQ(extension_value(text, "X509v3 Subject Alternative Name"), "DNS:api.echo.test");
    EXPECT_EQ(extension_value(text, "X509v3 Extended Key Usage"), "TLS Web Server Authentication");
    EXPECT_NE(text.find("Digital Signature"), std::string::npos);
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
    EXPECT_EQ(first_line_with(text, "Not Before"), "Not Before: " + openssl_date(kT - 300));
    EXPECT_EQ(first_line_with(text, "Not After"), "Not After : " + openssl_date(kT + 86400));
    expect_serial_rule(path("leaf.pem"));
}

TEST_F(ProxyLeaf, RequestsThatDoNotFitAreRefusedInOrder) {
    const std::string host = "api.echo.test";
    const std::string good = p256_csr();
    // A changed signature byte: the request still parses but no longer verifies.
    ct::test::write_bytes(path("good.csr"), good);
    run_ok({"req", "-in", path("good.csr"), "-outform", "DER", "-out", path("good.der")});
    std::string der = ct::test::read_text(path("good.der"));
    der[der.size() - 1] ^= 0x01;
    std::string body = ct::base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    std::string tampered = "-----BEGIN CERTIFICATE REQUEST-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64)
        tampered += body.substr(i, 64) + "\n";
    tampered += "-----END CERTIFICATE REQUEST-----\n";

    const std::pair<std::string, std::string> cases[] = {
        {csr({"rsa:2048"}, "/CN=x", "DNS:api.echo.test"), "Proxy leaf keys must use P-256"},
        {csr({"ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, "/CN=x", "DNS:api.echo.test"),
         "Proxy leaf keys must use P-256"},
        {p256_csr("DNS:api.echo.test,DNS:api.echo.test"), "Proxy CSR does not match the bound host"},
        {p256_csr("IP:1.2.3.4"), "Proxy CSR does not match the bound host"},
        {csr({"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "/CN=api.echo.test", std::nullopt),
         "Proxy CSR does not match the bound host"},
        {p256_csr("DNS:API.echo.test"), "Proxy CSR does not match the bound host"},
        {tampered, "Invalid proxy CSR signature"},
        {"no request here", "Invalid proxy CSR signature"},
    };
    for (const auto& [request, message] : cases)
        EXPECT_EQ(refusal(host, request), message) << request;

    std::string padded = good;
    padded.append(kMaxProxyCsrBytes - good.size(), '\n');
    EXPECT_EQ(refusal(host, padded), "signed");
    EXPECT_EQ(refusal(host, padded + "\n"), "Invalid proxy CSR");

    const std::string label63(63, 'a');
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');  // 253 bytes
    const std::string bad_hosts[] = {"localhost", "1.2.3.4", "::1", "::ffff:1.2.3.4", std::string(64, 'a') + ".example",
                                     "-a.example", "a-.example", "a.example.", "a..b", "a_b.example", "", longest + "a"};
    for (const auto& bad_host : bad_hosts)
        EXPECT_EQ(refusal(bad_host, "unparsable"), "Invalid proxy CSR") << bad_host;
    EXPECT_TRUE(is_valid_proxy_host(longest));
    EXPECT_TRUE(is_valid_proxy_host(label63 + ".Example-1.test"));
}

}  // namespace
}  // namespace ct::proxy_ca_test
