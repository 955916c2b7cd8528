// The command line's hardware-key operations: the master key's hardware key lives with the
// owner's per-user agent, which only the helper reaches, so the command line asks the
// helper with the control command "agent" and receives the key as a binary payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/key_slot.hpp"

namespace ct::platform {

enum class HardwareKeyOperation { create, derive };

inline constexpr std::size_t kHardwareKeySize = 32;

// The metadata as the `metadata` member of an enclave request.
ct::base::json::Json enclave_metadata_value(const ct::vault::EnclaveMetadata& metadata);

// Checks a reply payload: 33 to 8,192 bytes, the 32 key bytes followed by one
// EnclaveMetadata JSON value (white space may follow) that passes the metadata check and,
// when the request carried metadata, equals it member by member. Failures: "Invalid
// hardware key response length", "Internal error: " and the JSON reader's text, the
// metadata check's error, "Hardware key response does not match".
ct::base::Result<ct::vault::CreatedHardwareKey> check_hardware_key_reply(
    std::span<const std::uint8_t> payload, const std::optional<ct::vault::EnclaveMetadata>& requested);

// Sends {"id":0,"metadata":…,"op":"enclave","operation":…,"reason":…} with the control
// command "agent" and blocks on the exchange (140 s by default). A failed request is
// reported as "Internal error: " and its text; a reply without payload with its `error`
// text unchanged (even an empty one), else "Corsanth Hello failed"; a payload is checked
// with check_hardware_key_reply and its metadata must describe a Windows Hello key. The
// payload buffer is zeroed before this returns, whatever the outcome. `enrol` adds
// "enrol": true to a create: the owner chooses a new Hello PIN (recovery only).
ct::base::Result<ct::vault::CreatedHardwareKey> enclave_control_request(
    HardwareKeyOperation operation, const std::optional<ct::vault::EnclaveMetadata>& metadata,
    std::string_view reason, ControlOptions options = {}, bool enrol = false);

// The same with the caller's payload buffer, so that its state can be looked at.
ct::base::Result<ct::vault::CreatedHardwareKey> enclave_control_request(
    HardwareKeyOperation operation, const std::optional<ct::vault::EnclaveMetadata>& metadata,
    std::string_view reason, ControlPayload& payload, ControlOptions options = {}, bool enrol = false);

// The command line's key provider: each call is one request to the owner's agent, which
// shows the owner the reason.
class CliHardwareKeyOps final : public ct::vault::HardwareKeyOps {
  public:
    explicit CliHardwareKeyOps(ControlOptions options = {}) : options_(std::move(options)) {}

    // From now on creates ask the agent for an enrolment (a new Hello PIN); only after the
    // recovery passphrase has opened the vault.
    void enrol_on_create() { enrol_ = true; }

    ct::base::Result<ct::vault::CreatedHardwareKey> create(std::string_view reason) override;
    // Refuses metadata that does not describe a Windows Hello key before asking anyone.
    ct::base::Result<ct::base::SecretBuffer> derive(const ct::vault::EnclaveMetadata& metadata,
                                                    std::string_view reason) override;

  private:
    ControlOptions options_;
    bool enrol_ = false;
};

}  // namespace ct::platform
