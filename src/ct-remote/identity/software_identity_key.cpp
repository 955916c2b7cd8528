#include "ct-remote/identity/software_identity_key.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/secret.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::RemoteProtocolError;
using ct::base::Result;
using ct::base::json::Json;

namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kShortestScalar = 24;

Error invalid_key_metadata() {
    return Error::with_code("invalid_key_metadata", "invalid_key_metadata", ct::base::ErrorKind::invalid_data);
}

bool is_integer_one(const Json* value) {
    return value != nullptr && ((value->is_number_unsigned() && value->get<std::uint64_t>() == 1) ||
                                (value->is_number_integer() && value->get<std::int64_t>() == 1));
}

}  // namespace

Result<std::vector<std::uint8_t>> SoftwareIdentityKey::sign(const ct::platform::SignatureAlgorithm& algorithm,
                                                            std::span<const std::uint8_t> data) const {
    if (algorithm.known != ct::platform::SignatureAlgorithm::es256)
        return ct::base::protocol_error(RemoteProtocolError::unsupported_algorithm);
    CT_ASSIGN_OR_RETURN(const auto signature, key_.sign(data));
    return std::vector<std::uint8_t>(signature.begin(), signature.end());
}

Result<std::vector<std::uint8_t>> SoftwareIdentityKey::agree(std::span<const std::uint8_t> peer) const {
    CT_ASSIGN_OR_RETURN(const auto point, ct::base::crypto::parse_p256_point(peer));
    CT_ASSIGN_OR_RETURN(const auto secret, key_.agree(point));
    return std::vector<std::uint8_t>(secret.span().begin(), secret.span().end());
}

Result<ct::platform::PublicJwk> SoftwareIdentityKey::public_jwk() const {
    CT_ASSIGN_OR_RETURN(const auto point, key_.public_point());
    CT_ASSIGN_OR_RETURN(const Json value, ct::platform::p256_point_to_jwk(point));
    return ct::platform::read_public_jwk(value);
}

ct::platform::LocalAuthKind SoftwareIdentityKey::local_auth_kind() const {
    return ct::platform::LocalAuthKind::of(ct::platform::LocalAuthKind::none);
}

ct::platform::KeyKind SoftwareIdentityKey::key_kind() const {
    return ct::platform::KeyKind::of(ct::platform::KeyKind::software);
}

Result<std::shared_ptr<ct::platform::DeviceKey>> software_key_from_metadata(ct::platform::DeviceKeyRole role,
                                                                            const Json& metadata) {
    if (role != ct::platform::DeviceKeyRole::identity || !metadata.is_object() ||
        !is_integer_one(ct::base::json::find_member(metadata, "version")) ||
        ct::base::json::text_member(metadata, "role") != "identity" ||
        ct::base::json::text_member(metadata, "mode") != "software")
        return invalid_key_metadata();
    const auto encoded = ct::base::json::text_member(metadata, "scalar");
    if (!encoded)
        return invalid_key_metadata();
    auto decoded = ct::base::base64url_decode(*encoded);
    if (!decoded)
        return ct::base::protocol_error(RemoteProtocolError::invalid_encoding);
    // Moved into wiping memory at once; the decoder's own buffer is zeroed before it goes.
    ct::base::SecretBuffer scalar(kScalarSize);
    const std::size_t length = decoded->size();
    if (length >= kShortestScalar && length <= kScalarSize)
        std::copy(decoded->begin(), decoded->end(), scalar.data() + (kScalarSize - length));
    ct::base::secure_wipe(decoded->data(), decoded->size());
    if (length < kShortestScalar || length > kScalarSize)
        return ct::base::protocol_error(RemoteProtocolError::invalid_key);
    CT_ASSIGN_OR_RETURN(auto key, ct::base::crypto::P256SecretKey::from_scalar(scalar.span()));
    return std::shared_ptr<ct::platform::DeviceKey>(std::make_shared<SoftwareIdentityKey>(std::move(key)));
}

Result<std::shared_ptr<ct::platform::DeviceKey>> load_key_from_metadata(
    ct::platform::DeviceKeyRole role, const Json& metadata, const ct::platform::DeviceKeyFactory& platform) {
    if (ct::base::json::text_member(metadata, "mode") == "software")
        return software_key_from_metadata(role, metadata);
    return platform.open_device_key(role, metadata);
}

}  // namespace ct::remote
