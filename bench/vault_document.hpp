// The credentials the vault and session benchmarks store: API-key-like records spread over
// ten types, each with a description and two attributes.
#pragma once

#include <cstddef>
#include <string>

#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::bench {

inline constexpr int kVaultTypes = 10;

inline std::string random_token(std::size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = ct::base::random_bytes(n);
    std::string out;
    for (std::uint8_t b : *bytes)
        out.push_back(kChars[b % 62]);
    return out;
}

// Types "type-0" to "type-9", credential "key-<i>" in type "type-<i % 10>".
inline ct::vault::VaultData make_vault_document(std::size_t credentials) {
    ct::vault::VaultData data;
    const std::string when = "2026-12-17T09:03:44.123Z";
    for (int t = 0; t < kVaultTypes; ++t) {
        const std::string type = "type-" + std::to_string(t);
        data.types[type] = ct::vault::TypeRecord{"Keys of service " + std::to_string(t), when, when};
        data.credentials[type];
    }
    for (std::size_t i = 0; i < credentials; ++i) {
        const std::string type = "type-" + std::to_string(i % kVaultTypes);
        ct::vault::CredentialRecord record;
        record.value = ct::base::SecretString("sk-live-" + random_token(40));
        record.generation = random_token(24);
        record.description = "API key number " + std::to_string(i);
        record.attributes = {{"account", "user" + std::to_string(i) + "@example.com"}, {"env", "production"}};
        record.created_at = record.updated_at = when;
        data.credentials[type].emplace("key-" + std::to_string(i), std::move(record));
    }
    return data;
}

}  // namespace ct::bench
