#include "ct-proxy/proxy_ca.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-base/json.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::proxy {

using ct::base::Error;
using ct::base::Result;
using ct::base::crypto::KeyType;
using ct::base::crypto::PrivateKey;
using ct::base::json::Json;
using ct::base::x509::Certificate;
using ct::base::x509::CertificateProfile;

namespace {

// The texts of this authority are English only: they answer a command-line session.
Error fail(const char* text) { return Error::invalid(text); }

Result<ProxyCa> load_stored(const Json& stored) {
    const auto certificate_pem = ct::base::json::text_member(stored, "certificate");
    const auto key_pem = ct::base::json::text_member(stored, "private_key");
    if (!certificate_pem || !key_pem)
        return fail("Invalid proxy CA metadata");
    auto key = PrivateKey::read_pem(*key_pem, ct::base::crypto::PemForms::pkcs8);
    if (!key || key->type() != KeyType::ec_p256)
        return fail("Invalid proxy CA key");
    auto certificate = Certificate::read_pem(*certificate_pem);
    if (!certificate || !certificate->matches(*key))
        return fail("Invalid proxy CA certificate");
    return ProxyCa{std::move(key).value(), std::move(certificate).value(), std::string(*certificate_pem)};
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::vector<std::uint8_t> proxy_serial_number(std::span<const std::uint8_t> subject_public_key_bits) {
    const auto hash = ct::base::crypto::sha256(subject_public_key_bits);
    std::vector<std::uint8_t> serial(hash.begin(), hash.begin() + 20);
    serial[0] &= 0x7f;
    return serial;
}

bool is_valid_proxy_host(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos)
        return false;
    const std::string text(host);
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!is_label_char(c))
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

Result<ProxyCa> create_proxy_ca(const ct::vault::Vault& vault, const ct::base::Clock& clock) {
    auto key = ct::base::crypto::generate_p256_key();
    if (!key)
        return fail("Cannot generate proxy CA key");
    const std::int64_t now = ct::base::unix_now_secs(clock);
    auto public_key = ct::base::x509::public_key_of(*key);
    if (!public_key)
        return fail("Cannot sign proxy CA");
    CertificateProfile profile;
    profile.subject_common_name = std::string(kProxyCaCommonName);
    profile.serial = proxy_serial_number(public_key->subject_public_key_bits());
    profile.not_before = now - kProxyCertBackdateSeconds;
    profile.not_after = now + kProxyCaLifetimeSeconds;
    profile.ca_path_length = 0;
    profile.key_usage = ct::base::x509::KeyUsage::key_cert_sign | ct::base::x509::KeyUsage::crl_sign;
    auto certificate = ct::base::x509::issue_certificate(profile, *public_key, nullptr, *key);
    if (!certificate)
        return fail("Cannot sign proxy CA");

    const auto key_pem = key->pkcs8_pem();
    const std::string written = certificate->pem();
    if (!key_pem || written.empty())
        return fail("Cannot sign proxy CA");
    const ct::base::SecretString certificate_pem = ct::base::x509::pem_with_crlf(written);
    const ct::base::SecretString private_key_pem = ct::base::x509::pem_with_crlf(key_pem->view());
    Json stored = Json::object();
    stored["certificate"] = ct::base::json::String(certificate_pem.data(), certificate_pem.size());
    stored["private_key"] = ct::base::json::String(private_key_pem.data(), private_key_pem.size());
    // The vault's own text is not shown: it may name paths the session has no need of.
    if (!ct::vault::put_private_metadata(vault, ct::vault::kProxyCaNamespace, stored, std::nullopt))
        return fail("Cannot store proxy CA");
    return ProxyCa{std::move(key).value(), std::move(certificate).value(), std::string(certificate_pem.view())};
}

Result<ProxyCa> load_or_create_proxy_ca(const ct::vault::Vault& vault, const ct::base::Clock& clock) {
    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kProxyCaNamespace);
    if (!stored)
        return fail("Proxy CA storage is unavailable");
    if (stored->has_value())
        return load_stored((*stored)->get());
    return create_proxy_ca(vault, clock);
}

Result<std::vector<std::uint8_t>> sign_proxy_leaf(const ProxyCa& ca, std::string_view host, std::string_view csr_pem,
                                                  const ct::base::Clock& clock) {
    // Both checked before the library sees any of the request.
    if (!is_valid_proxy_host(host) || csr_pem.size() > kMaxProxyCsrBytes)
        return fail("Invalid proxy CSR");
    auto request = ct::base::x509::CertificateRequest::read_pem(csr_pem);
    if (!request)
        return fail("Invalid proxy CSR signature");
    auto leaf_key = request->public_key();
    if (!leaf_key || leaf_key->type() != KeyType::ec_p256)
        return fail("Proxy leaf keys must use P-256");
    const auto names = request->subject_alt_names();
    if (names.size() != 1 || names[0].kind != ct::base::x509::AltNameKind::dns || names[0].value != host)
        return fail("Proxy CSR does not match the bound host");

    const std::int64_t now = ct::base::unix_now_secs(clock);
    CertificateProfile profile;
    profile.subject_common_name = std::string(host);
    profile.serial = proxy_serial_number(leaf_key->subject_public_key_bits());
    profile.not_before = now - kProxyCertBackdateSeconds;
    profile.not_after = now + kProxyLeafLifetimeSeconds;
    profile.key_usage = ct::base::x509::KeyUsage::digital_signature;
    profile.server_auth = true;
    profile.dns_names = {std::string(host)};
    auto leaf = ct::base::x509::issue_certificate(profile, *leaf_key, &ca.certificate, ca.key);
    if (!leaf)
        return fail("Cannot sign proxy leaf");
    auto der = leaf->der();
    if (der.empty())
        return fail("Cannot sign proxy leaf");
    return der;
}

}  // namespace ct::proxy
