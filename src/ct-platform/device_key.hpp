// Device keys of the remote-approval engine: the roles, the failure kinds, the small open
// enumerations and the public JWK that the engine reads from a key, and the interface every
// device key implements (the agent's Hello key here, the TPM keys elsewhere).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/result.hpp"

namespace ct::platform {

enum class DeviceKeyRole { identity, quick, strong };
std::string_view device_key_role_name(DeviceKeyRole role) noexcept;

// The four ways a device key fails, each reported as the protocol error of the same name.
enum class DeviceKeyError { invalid_key, key_unavailable, unsupported_algorithm, key_operation_failed };
ct::base::RemoteProtocolError device_key_protocol_error(DeviceKeyError error) noexcept;
ct::base::Error device_key_error(DeviceKeyError error, std::string detail = {});

// Open enumerations: a known value, or `other` with the text carried unchanged.
struct SignatureAlgorithm {
    enum Known { es256, rs256, other };
    Known known = other;
    std::string text;
    static SignatureAlgorithm from_text(std::string_view text);
    static SignatureAlgorithm of(Known known);
};

struct LocalAuthKind {
    enum Known { none, unlocked, touchid, windows_hello, biometric, polkit, other };
    Known known = other;
    std::string text;
    static LocalAuthKind from_text(std::string_view text);
    static LocalAuthKind of(Known known);
};

// What the owner does locally before a key of `role` is used: nothing for the identity key,
// an unlocked session for the quick key, the Hello PIN for the strong key.
LocalAuthKind local_auth_kind_of(DeviceKeyRole role);

struct KeyKind {
    enum Known {
        secure_enclave,
        tpm2,
        pcp_tpm,
        windows_hello,
        software,
        nitro_enclave_ephemeral,
        kms_asymmetric,
        webcrypto,
        yubikey_piv,
        other
    };
    Known known = other;
    std::string text;
    static KeyKind from_text(std::string_view text);
    static KeyKind of(Known known);
};

// A public key as a JSON object: the named members when they are texts, every other member
// kept as it was.
struct PublicJwk {
    std::optional<std::string> kty, crv, x, y, n, e;
    ct::base::json::JsonBox extra;  // an object
};
// Fails (invalid_key) when the value is not an object or a named member is not a text.
ct::base::Result<PublicJwk> read_public_jwk(const ct::base::json::Json& value);
// The named members of an object that are texts; every other member (a null one among them)
// kept in `extra` as it was.
PublicJwk public_jwk_of_object(const ct::base::json::Json& object);
ct::base::json::Json public_jwk_value(const PublicJwk& jwk);

class DeviceKey {
  public:
    virtual ~DeviceKey() = default;
    virtual ct::base::Result<std::vector<std::uint8_t>> sign(const SignatureAlgorithm& algorithm,
                                                             std::span<const std::uint8_t> data) const = 0;
    // A 32-byte shared secret with a P-256 peer (65-byte uncompressed point).
    virtual ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const = 0;
    virtual ct::base::Result<PublicJwk> public_jwk() const = 0;
    virtual std::optional<PublicJwk> identity_sign_jwk() const = 0;
    virtual LocalAuthKind local_auth_kind() const = 0;
    virtual KeyKind key_kind() const = 0;
};

}  // namespace ct::platform
