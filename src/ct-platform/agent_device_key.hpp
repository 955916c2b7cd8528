// The remote engine's strong approval key, kept by the owner's agent: the descriptor the
// agent describes it with, the payloads of its create and sign replies, and the device-key
// exchange over the agent link (a `capabilities` probe before any message sent as raw bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-platform/device_key.hpp"

// Failures carry the DeviceKeyError's protocol code (device_key_error).

namespace ct::platform {

inline constexpr std::size_t kDeviceKeyMessageLimit = 131072;
inline constexpr std::size_t kDeviceKeySignatureSize = 256;

// A device-key reply payload: a 4-byte big-endian length S (at most 256), S signature bytes,
// then one JSON value followed only by white space, at least one byte. 5 to 8,192 bytes.
struct DeviceKeyPayload {
    std::vector<std::uint8_t> signature;
    ct::base::json::JsonBox value;
};
ct::base::Result<DeviceKeyPayload> split_device_key_payload(std::span<const std::uint8_t> payload);

// The raw input a request header announces: none without `input_len`; otherwise the header
// must be a "device_key" request without `data` whose `input_len` is an integer from 1 to
// 131,072, else invalid (nothing).
struct FrameInput {
    bool valid = false;
    std::size_t length = 0;  // 0: no raw input
};
FrameInput device_key_frame_input_len(const ct::base::json::Json& header);

// The descriptor check: version the integer 1, role the expected one (only strong is ever
// accepted), key_kind "windows_hello", key_name "corsanth.remote.strong." and 32 hexadecimal
// digits, public_jwk an RSA key with a 256-byte modulus whose top bit is set, exponent
// 01 00 01, and no private member.
bool parse_agent_key_descriptor(const ct::base::json::Json& descriptor, DeviceKeyRole role);

// How an exchange reaches the owner's agent.
struct AgentKeyLink {
    std::shared_ptr<AgentRegistry> registry;
    std::string user_key;
    boost::asio::any_io_executor runtime;
};

// One device-key request under the user's UI lock: a `data` member (base64url) becomes raw
// input after a capabilities probe (0 bytes stay inline). The result is the reply's payload.
boost::asio::awaitable<ct::base::Result<ct::base::SecretBuffer>> device_key_exchange(
    const AgentKeyLink& link, const ct::base::json::Json& request);

// device_key_exchange driven from a thread outside the runtime; on a runtime thread
// key_unavailable and nothing is sent.
ct::base::Result<ct::base::SecretBuffer> run_device_key_blocking(const AgentKeyLink& link,
                                                                                const ct::base::json::Json& request);

class AgentDeviceKey final : public DeviceKey {
  public:
    ct::base::Result<std::vector<std::uint8_t>> sign(const SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override;
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const override;
    ct::base::Result<PublicJwk> public_jwk() const override;
    std::optional<PublicJwk> identity_sign_jwk() const override;
    LocalAuthKind local_auth_kind() const override;
    KeyKind key_kind() const override;

    // The descriptor exactly as the agent returned it; the remote engine stores it.
    const ct::base::json::Json& descriptor() const { return *descriptor_; }
    DeviceKeyRole role() const { return role_; }

  private:
    friend ct::base::Result<std::shared_ptr<AgentDeviceKey>> wrap_agent_key_reply(
        AgentKeyLink link, DeviceKeyRole role, const ct::base::json::Json& descriptor);
    AgentDeviceKey(AgentKeyLink link, DeviceKeyRole role, ct::base::json::JsonBox descriptor);

    AgentKeyLink link_;
    DeviceKeyRole role_;
    ct::base::json::JsonBox descriptor_;
};

// The key object for a descriptor that parse_agent_key_descriptor accepts, else invalid_key.
ct::base::Result<std::shared_ptr<AgentDeviceKey>> wrap_agent_key_reply(
    AgentKeyLink link, DeviceKeyRole role, const ct::base::json::Json& descriptor);

// Creates the strong key through the agent (blocking, as run_device_key_blocking). Any other
// role: unsupported_algorithm before anything is sent.
ct::base::Result<std::shared_ptr<AgentDeviceKey>> agent_device_key_request(const AgentKeyLink& link,
                                                                                          DeviceKeyRole role);

}  // namespace ct::platform
