/*
 * Signs JSON claims into compact tokens and checks that a key text fits an algorithm name. Names
 * starting with "HS" take the HMAC path, where the key text itself is the key; other names are
 * looked up in a table that fixes scheme, hash and key type, and their key text is parsed as PEM.
 * Checking and signing share parse_signing_key, so a PEM key is read the same way in both. No
 * state is kept between calls, and the key is parsed anew for each signature.
 */
#include "ct-protocols/jwt.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::crypto::HashAlgorithm;
using ct::base::crypto::KeyType;
using ct::base::crypto::PemForms;
using ct::base::crypto::PrivateKey;
using ct::base::json::Json;
using ct::i18n::pick_text;

namespace {

// Counted in UTF-16 units, so eight characters outside the Basic Multilingual Plane, two units
// each, already reach it.
constexpr std::size_t kMinHmacKeyUnits = 16;

// Borrows the text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> jwt_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error key_type_mismatch(std::string_view type, std::string_view algorithm) {
    return Error::invalid(pick_text("私钥类型（" + std::string(type) + "）与算法 " + std::string(algorithm) + " 不匹配",
                                    "Private key type (" + std::string(type) + ") does not match algorithm " +
                                        std::string(algorithm)));
}

Error unparsable_key() {
    return Error::invalid(pick_text("无法解析私钥（需要 PEM 格式）", "Unable to parse private key (PEM format required)"));
}

Error signing_failed() { return Error::other(pick_text("签名失败", "Signing failed")); }

struct AlgorithmRow {
    std::string_view name;
    JwtScheme scheme;
    HashAlgorithm hash;
    KeyType key;
};

// The key type pins the curve as well as the family: ES256 takes a P-256 key and refuses a P-384
// one. HMAC names are left out because they have no PEM key to parse.
constexpr AlgorithmRow kAlgorithms[] = {
    {"RS256", JwtScheme::rsa_pkcs1, HashAlgorithm::sha256, KeyType::rsa},
    {"RS384", JwtScheme::rsa_pkcs1, HashAlgorithm::sha384, KeyType::rsa},
    {"RS512", JwtScheme::rsa_pkcs1, HashAlgorithm::sha512, KeyType::rsa},
    {"PS256", JwtScheme::rsa_pss, HashAlgorithm::sha256, KeyType::rsa},
    {"PS384", JwtScheme::rsa_pss, HashAlgorithm::sha384, KeyType::rsa},
    {"PS512", JwtScheme::rsa_pss, HashAlgorithm::sha512, KeyType::rsa},
    {"ES256", JwtScheme::ecdsa_p256, HashAlgorithm::sha256, KeyType::ec_p256},
    {"ES384", JwtScheme::ecdsa_p384, HashAlgorithm::sha384, KeyType::ec_p384},
    {"EdDSA", JwtScheme::ed25519, HashAlgorithm::sha512, KeyType::ed25519},
};

// Looks at the prefix alone, so a name such as HS1 also takes the HMAC path; when signing,
// hmac_hash then decides by the exact name.
bool is_hmac_name(std::string_view algorithm) { return algorithm.size() >= 2 && algorithm.starts_with("HS"); }

std::optional<HashAlgorithm> hmac_hash(std::string_view algorithm) {
    if (algorithm == "HS256")
        return HashAlgorithm::sha256;
    if (algorithm == "HS384")
        return HashAlgorithm::sha384;
    if (algorithm == "HS512")
        return HashAlgorithm::sha512;
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> sign_with(const JwtSigningKey& key, std::span<const std::uint8_t> input) {
    switch (key.scheme) {
    case JwtScheme::rsa_pkcs1:
        return key.key.sign_rsa_pkcs1(key.hash, input);
    case JwtScheme::rsa_pss:
        return key.key.sign_rsa_pss(key.hash, input);
    case JwtScheme::ecdsa_p256:
    case JwtScheme::ecdsa_p384:
        // Both curves share this call because the hash comes from the table row: SHA-256 for
        // ES256, SHA-384 for ES384.
        return key.key.sign_ecdsa_deterministic(key.hash, input);
    case JwtScheme::ed25519:
        return key.key.sign_ed25519(input);
    }
    // Reached only by a scheme value outside the enumerators, since those return above.
    return signing_failed();
}

std::string encode_json(const Json& value) {
    const auto text = ct::base::json::write_compact(value);
    return ct::base::base64url_encode(jwt_bytes(std::string_view(text.data(), text.size())));
}

}  // namespace

Result<JwtSigningKey> parse_signing_key(std::string_view algorithm, std::string_view key_text) {
    const AlgorithmRow* row = nullptr;
    for (const auto& candidate : kAlgorithms)
        if (candidate.name == algorithm)
            row = &candidate;
    if (!row)
        return key_type_mismatch("unknown", algorithm);
    // PKCS#1 is an RSA-only form; the EC and Ed25519 keys come as PKCS#8 alone.
    const PemForms forms = row->key == KeyType::rsa ? PemForms::pkcs8_or_pkcs1_rsa : PemForms::pkcs8;
    auto key = PrivateKey::read_pem(key_text, forms);
    // A readable key of the wrong type gets the same error as unreadable text, so an RSA key given
    // for ES256 is reported as unparsable. The type is asked for only once the read has succeeded.
    if (!key || key->type() != row->key)
        return unparsable_key();
    return JwtSigningKey{row->scheme, row->hash, std::move(key).value()};
}

Result<SecretString> check_signing_key(std::string_view algorithm, std::string_view key_text) {
    if (is_hmac_name(algorithm)) {
        if (ct::base::utf16_length(key_text) < kMinHmacKeyUnits)
            return Error::invalid(
                pick_text("HMAC 密钥太短（至少 16 字符）", "HMAC key is too short (at least 16 characters)"));
        return SecretString(key_text);
    }
    // The parsed key serves only as proof and is dropped here; the caller gets the text back,
    // which sign_jwt parses again.
    auto parsed = parse_signing_key(algorithm, key_text);
    if (!parsed)
        return std::move(parsed).error();
    return SecretString(key_text);
}

Result<SecretString> sign_jwt(std::string_view algorithm, std::string_view key_text, const Json& claims,
                              const Json& extra_header) {
    Json header = extra_header.is_object() ? extra_header : Json::object();
    header["alg"] = ct::base::json::String(algorithm.data(), algorithm.size());
    header["typ"] = "JWT";
    // The signature covers these exact characters, and the token below starts with the same
    // string, so header and claims must be final here.
    const std::string input = encode_json(header) + "." + encode_json(claims);

    std::vector<std::uint8_t> signature;
    if (is_hmac_name(algorithm)) {
        const auto hash = hmac_hash(algorithm);
        if (!hash)
            return key_type_mismatch("hmac", algorithm);
        const auto mac = ct::base::crypto::hmac(*hash, jwt_bytes(key_text), jwt_bytes(input));
        signature.assign(mac.data(), mac.data() + mac.size());
    } else {
        auto key = parse_signing_key(algorithm, key_text);
        if (!key)
            return std::move(key).error();
        auto signed_input = sign_with(*key, jwt_bytes(input));
        if (!signed_input)
            return signing_failed();
        signature = std::move(signed_input).value();
    }
    SecretString token(input);
    token.append(".");
    token.append(ct::base::base64url_encode(signature));
    return token;
}

}  // namespace ct::protocols
