#include "ct-platform/device_key.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace ct::platform {

using ct::base::Error;
using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::String;

namespace {

template <typename Enum, std::size_t N>
Enum read_known(std::string_view text, const std::array<std::string_view, N>& names, Enum other) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            return static_cast<Enum>(i);
    return other;
}

constexpr std::array<std::string_view, 2> kAlgorithms = {"ES256", "RS256"};
constexpr std::array<std::string_view, 6> kLocalAuthKinds = {"none",          "unlocked",  "touchid",
                                                             "windows_hello", "biometric", "polkit"};
constexpr std::array<std::string_view, 9> kKeyKinds = {"secure_enclave", "tpm2",           "pcp_tpm",
                                                       "windows_hello",  "software",       "nitro_enclave_ephemeral",
                                                       "kms_asymmetric", "webcrypto",      "yubikey_piv"};

}  // namespace

std::string_view device_key_role_name(DeviceKeyRole role) noexcept {
    switch (role) {
        case DeviceKeyRole::identity:
            return "identity";
        case DeviceKeyRole::quick:
            return "quick";
        case DeviceKeyRole::strong:
            return "strong";
    }
    return "strong";
}

RemoteProtocolError device_key_protocol_error(DeviceKeyError error) noexcept {
    switch (error) {
        case DeviceKeyError::invalid_key:
            return RemoteProtocolError::invalid_key;
        case DeviceKeyError::key_unavailable:
            return RemoteProtocolError::key_unavailable;
        case DeviceKeyError::unsupported_algorithm:
            return RemoteProtocolError::unsupported_algorithm;
        case DeviceKeyError::key_operation_failed:
            return RemoteProtocolError::key_operation_failed;
    }
    return RemoteProtocolError::key_unavailable;
}

Error device_key_error(DeviceKeyError error, std::string detail) {
    return ct::base::protocol_error(device_key_protocol_error(error), std::move(detail));
}

SignatureAlgorithm SignatureAlgorithm::from_text(std::string_view text) {
    return {read_known(text, kAlgorithms, other), std::string(text)};
}
SignatureAlgorithm SignatureAlgorithm::of(Known known) { return {known, std::string(kAlgorithms.at(known))}; }

LocalAuthKind LocalAuthKind::from_text(std::string_view text) {
    return {read_known(text, kLocalAuthKinds, other), std::string(text)};
}
LocalAuthKind LocalAuthKind::of(Known known) { return {known, std::string(kLocalAuthKinds.at(known))}; }

LocalAuthKind local_auth_kind_of(DeviceKeyRole role) {
    switch (role) {
        case DeviceKeyRole::identity:
            return LocalAuthKind::of(LocalAuthKind::none);
        case DeviceKeyRole::quick:
            return LocalAuthKind::of(LocalAuthKind::unlocked);
        case DeviceKeyRole::strong:
            break;
    }
    return LocalAuthKind::of(LocalAuthKind::windows_hello);
}

KeyKind KeyKind::from_text(std::string_view text) { return {read_known(text, kKeyKinds, other), std::string(text)}; }
KeyKind KeyKind::of(Known known) { return {known, std::string(kKeyKinds.at(known))}; }

PublicJwk public_jwk_of_object(const Json& object) {
    PublicJwk jwk;
    Json extra = Json::object();
    const std::pair<std::string_view, std::optional<std::string> PublicJwk::*> named[] = {
        {"kty", &PublicJwk::kty}, {"crv", &PublicJwk::crv}, {"x", &PublicJwk::x},
        {"y", &PublicJwk::y},     {"n", &PublicJwk::n},     {"e", &PublicJwk::e}};
    if (object.is_object())
        for (const auto& [key, member] : object.items()) {
            const std::string_view name(key.data(), key.size());
            const auto field = std::find_if(std::begin(named), std::end(named),
                                            [&](const auto& entry) { return entry.first == name; });
            if (field != std::end(named) && member.is_string())
                jwk.*(field->second) = ct::base::json::to_std(member.get_ref<const String&>());
            else
                extra[String(key.data(), key.size())] = member;
        }
    jwk.extra = ct::base::json::JsonBox(std::move(extra));
    return jwk;
}

Result<PublicJwk> read_public_jwk(const Json& value) {
    if (!value.is_object())
        return device_key_error(DeviceKeyError::invalid_key, "public JWK is not an object");
    for (const char* name : {"kty", "crv", "x", "y", "n", "e"})
        if (const auto it = value.find(name); it != value.end() && !it->is_string())
            return device_key_error(DeviceKeyError::invalid_key, "public JWK member is not a text");
    return public_jwk_of_object(value);
}

Json public_jwk_value(const PublicJwk& jwk) {
    Json out = *jwk.extra;
    if (!out.is_object())
        out = Json::object();
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"kty", &jwk.kty}, {"crv", &jwk.crv}, {"x", &jwk.x}, {"y", &jwk.y}, {"n", &jwk.n}, {"e", &jwk.e}};
    for (const auto& [name, field] : named)
        if (*field)
            out[name] = String((*field)->data(), (*field)->size());
    return out;
}

}  // namespace ct::platform
