// The agent's side of the strong remote-approval key: a Hello key of the owner, created and
// used for signatures on the helper's `device_key` requests. Replies carry only the failure
// code's text, never a platform error.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "ct-agent/hello_operations.hpp"
#include "ct-agent/request_outcome.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/os/hello_store.hpp"

namespace ct::agent {

inline constexpr std::uint64_t kDeviceKeyProtocol = 1;
inline constexpr std::size_t kDeviceKeyDataLimit = 256;
inline constexpr std::size_t kDeviceKeyPayloadBodyLimit = 8188;

template <typename T>
using DeviceKeyResult = std::variant<T, platform::DeviceKeyError>;

RequestOutcome handle_device_key_request(const platform::os::HelloStore* store, const base::json::Json& request);

// The new key's descriptor (members in name order).
DeviceKeyResult<base::json::Json> create_remote_strong_key(HelloSession& session);
// The 256-byte signature of `input` by the key the descriptor names, after the owner's PIN.
DeviceKeyResult<base::SecretBuffer> sign_with_remote_strong_key(HelloSession& session,
                                                                const base::json::Json& descriptor,
                                                                std::span<const std::uint8_t> input);
// {kty "RSA", n, e} of an RSA-2048 SubjectPublicKeyInfo, base64url without padding.
DeviceKeyResult<base::json::Json> hello_public_jwk(std::span<const std::uint8_t> public_key);
// 4-byte big-endian data length, the data, the descriptor as compact JSON.
DeviceKeyResult<base::SecretBuffer> encode_device_key_payload(std::span<const std::uint8_t> data,
                                                              const base::json::Json& descriptor);

}  // namespace ct::agent
