// A device key as the remote engine's signer: the TPM's identity and quick keys sign ES256,
// the owner's strong key in the agent signs RS256. The key's own codes ("invalid_key",
// "key_unavailable", "unsupported_algorithm", "key_operation_failed") pass through unchanged.
#pragma once

#include <memory>

#include "ct-remote/remote_runtime.hpp"
#include "ct-platform/device_key.hpp"

namespace ct::remote {

class DeviceKeySigner final : public RemoteSigner {
  public:
    explicit DeviceKeySigner(std::shared_ptr<const ct::platform::DeviceKey> key);
    ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm algorithm,
                                                    std::span<const std::uint8_t> message) override;

  private:
    std::shared_ptr<const ct::platform::DeviceKey> key_;
};

}  // namespace ct::remote
