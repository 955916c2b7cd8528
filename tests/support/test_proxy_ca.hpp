// A session-proxy authority made in memory for a test, as the helper's would be, and leaves
// signed by it. Users link ct_proxy.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ct-base/base64url.hpp"
#include "ct-base/clock.hpp"
#include "ct-base/x509.hpp"
#include "ct-proxy/proxy_ca.hpp"

namespace ct::test {

inline ct::proxy::ProxyCa make_test_proxy_ca() {
    auto key = ct::base::crypto::generate_p256_key();
    if (!key)
        throw std::runtime_error("key");
    auto public_key = ct::base::x509::public_key_of(*key);
    const ct::base::SystemClock clock;
    const std::int64_t now = ct::base::unix_now_secs(clock);
    ct::base::x509::CertificateProfile profile;
    profile.subject_common_name = "Session proxy test CA";
    profile.serial = ct::proxy::proxy_serial_number(public_key->subject_public_key_bits());
    profile.not_before = now - 300;
    profile.not_after = now + 86400;
    profile.ca_path_length = 0;
    profile.key_usage = ct::base::x509::KeyUsage::key_cert_sign | ct::base::x509::KeyUsage::crl_sign;
    auto certificate = ct::base::x509::issue_certificate(profile, *public_key, nullptr, *key);
    if (!certificate)
        throw std::runtime_error("certificate");
    std::string pem = certificate->pem();
    return ct::proxy::ProxyCa{std::move(*key), std::move(*certificate), std::move(pem)};
}

// The base64url DER of a leaf for `host`, as the helper's proxySignLeaf answers; empty when
// the request is refused.
inline std::string sign_test_leaf(const ct::proxy::ProxyCa& ca, const std::string& host, const std::string& csr_pem) {
    const ct::base::SystemClock clock;
    auto der = ct::proxy::sign_proxy_leaf(ca, host, csr_pem, clock);
    return der ? ct::base::base64url_encode(*der) : std::string();
}

}  // namespace ct::test
