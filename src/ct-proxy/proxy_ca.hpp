// The session proxy's certificate authority: one P-256 authority kept in the vault's private
// metadata, created on first use and loaded unchanged afterwards, and the short-lived leaf
// certificates it signs for hosts that a gateway binds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/signing_key.hpp"
#include "ct-base/x509.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::proxy {

inline constexpr std::string_view kProxyCaCommonName = "Corsanth session proxy CA";
inline constexpr std::int64_t kProxyCertBackdateSeconds = 300;
inline constexpr std::int64_t kProxyCaLifetimeSeconds = 315'360'000;  // 3650 days
inline constexpr std::int64_t kProxyLeafLifetimeSeconds = 86'400;
inline constexpr std::size_t kMaxProxyCsrBytes = 16'384;

// The authority in memory; read-only once made, so sessions share it without a lock.
struct ProxyCa {
    ct::base::crypto::PrivateKey key;  // P-256
    ct::base::x509::Certificate certificate;
    std::string certificate_pem;  // exactly the stored text (CR LF lines)
};

// Loads the authority from the namespace "proxy_ca", or creates and stores one when the
// namespace is absent. A stored authority is never rewritten, whatever it holds.
ct::base::Result<ProxyCa> load_or_create_proxy_ca(const ct::vault::Vault& vault, const ct::base::Clock& clock);

// Makes a new authority valid from now − 300 s for 3650 days and stores it, expecting the
// namespace to be absent; when anything fails (another writer stored one first included)
// the new authority is dropped.
ct::base::Result<ProxyCa> create_proxy_ca(const ct::vault::Vault& vault, const ct::base::Clock& clock);

// The DER of a leaf for `host` with the public key of the P-256 request `csr_pem`, valid
// from now − 300 s for one day. Nothing of the request but its key reaches the leaf.
ct::base::Result<std::vector<std::uint8_t>> sign_proxy_leaf(const ProxyCa& ca, std::string_view host,
                                                            std::string_view csr_pem, const ct::base::Clock& clock);

// A DNS name of 1 to 253 bytes with at least one dot, no IP address text, and labels of 1 to
// 63 ASCII letters, digits and hyphens that neither begin nor end with a hyphen.
bool is_valid_proxy_host(std::string_view host);

// The serial number of a certificate for a key: the first 20 bytes of SHA-256 of the
// subjectPublicKey bits, with the top bit cleared so the number is positive.
std::vector<std::uint8_t> proxy_serial_number(std::span<const std::uint8_t> subject_public_key_bits);

}  // namespace ct::proxy
