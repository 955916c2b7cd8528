/*
 * Makes a P-256 authority and the server certificates it signs. The constructor issues the
 * self-signed root once and keeps its key and certificate in `Keys`; issue_leaf() then signs a
 * fresh key with them, taking a new serial each time. Results are unwrapped by take(), so a
 * failure ends the program instead of reaching a test as an error.
 */
#include "support/test_ca.hpp"

#include <cstdio>
#include <cstdlib>

#include "ct-base/clock.hpp"
#include "ct-base/signing_key.hpp"
#include "ct-base/x509.hpp"

namespace ct::test {

namespace {

namespace x509 = ct::base::x509;

template <typename T>
T take(ct::base::Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "test CA: %s failed: %s\n", what, result.error().message.c_str());
        std::abort();
    }
    return std::move(result).value();
}

// Valid from an hour ago for a day, so clocks a little apart still agree.
x509::CertificateProfile profile_for_now(std::string common_name, std::uint32_t serial) {
    const std::int64_t now = ct::base::unix_now_secs(ct::base::SystemClock());
    x509::CertificateProfile profile;
    profile.subject_common_name = std::move(common_name);
    // The serial goes in as four big-endian bytes: 258 (0x102) becomes 00 00 01 02.
    profile.serial = {static_cast<std::uint8_t>(serial >> 24), static_cast<std::uint8_t>(serial >> 16),
                      static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)};
    profile.not_before = now - 3600;
    profile.not_after = now + 24 * 3600;
    return profile;
}

}  // namespace

struct TestCa::Keys {
    ct::base::crypto::PrivateKey key;
    x509::Certificate cert;
    // Starts at 2 because the authority's own certificate took serial 1; mutable so that the const
    // issue_leaf() can advance it.
    mutable std::uint32_t next_serial = 2;
};

TestCa::TestCa() {
    auto key = take(ct::base::crypto::generate_p256_key(), "making the authority's key");
    x509::CertificateProfile profile = profile_for_now("Corsanth test authority", 1);
    // A path length of 0 lets this authority sign leaves but no further authority below it.
    profile.ca_path_length = 0;
    profile.key_usage = x509::KeyUsage::key_cert_sign | x509::KeyUsage::crl_sign;
    const auto public_key = take(x509::public_key_of(key), "reading the authority's public key");
    // No issuer certificate is passed and the key signs its own public half, which makes this a
    // self-signed root.
    auto cert = take(x509::issue_certificate(profile, public_key, nullptr, key), "issuing the authority");
    certificate_pem_ = cert.pem();
    keys_ = new Keys{std::move(key), std::move(cert)};
}

TestCa::~TestCa() { delete keys_; }

std::string TestCa::hashed_file_name() const {
    // The hash is padded to eight hex digits: 0x1a2b gives "00001a2b.0".
    char name[32];
    std::snprintf(name, sizeof name, "%08x.0", static_cast<unsigned>(keys_->cert.subject_name_hash()));
    return name;
}

TestLeaf TestCa::issue_leaf(const std::vector<std::string>& names) const {
    auto key = take(ct::base::crypto::generate_p256_key(), "making a leaf key");
    x509::CertificateProfile profile = profile_for_now(names.empty() ? "leaf" : names.front(), keys_->next_serial++);
    profile.key_usage = x509::KeyUsage::digital_signature;
    profile.server_auth = true;
    for (const std::string& name : names)
        (name == "127.0.0.1" ? profile.ip_addresses : profile.dns_names).push_back(name);
    const auto public_key = take(x509::public_key_of(key), "reading a leaf's public key");
    const auto cert = take(x509::issue_certificate(profile, public_key, &keys_->cert, keys_->key), "issuing a leaf");
    const auto key_pem = take(key.pkcs8_pem(), "writing a leaf key");
    return TestLeaf{cert.pem(), std::string(key_pem.view())};
}

const TestCa& shared_test_ca() {
    static const TestCa ca;
    return ca;
}

}  // namespace ct::test
