// The vault's hardware key held by the owner's agent: "enclave" create and derive requests
// over the agent link, and the key provider the helper hands to the vault.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/key_slot.hpp"

namespace ct::platform {

enum class EnclaveOperation { create, derive };

// {"op":"enclave","operation":…,"reason":…,"cancel":"取消"/"Cancel","metadata":…}; the
// metadata is null for create.
ct::base::json::JsonBox build_enclave_request(EnclaveOperation operation, std::string_view reason,
                                              const std::optional<vault::EnclaveMetadata>& metadata);

// Holds the user's UI lock for the whole exchange; waits up to 5 s for the agent, then up to
// 130 s for its reply. The result is the reply's payload (the key and its metadata).
// Failures: the link's texts; the agent's `error` text (also when empty) or "enclave reply
// carried no payload" for a reply without payload.
boost::asio::awaitable<ct::base::Result<ct::base::SecretBuffer>> agent_enclave_exchange(AgentRegistry& registry,
                                                                                       std::string user_key,
                                                                                       ct::base::json::JsonBox request);

// A new hardware key: the 32 bytes and the metadata the agent made, checked.
boost::asio::awaitable<ct::base::Result<vault::CreatedHardwareKey>> agent_enclave_create(AgentRegistry& registry,
                                                                                        std::string user_key,
                                                                                        std::string reason);

// The 32 bytes of the key `metadata` describes; the metadata is checked before anything is
// sent, and the agent's reply must carry it unchanged.
boost::asio::awaitable<ct::base::Result<ct::base::SecretBuffer>> agent_enclave_derive(
    AgentRegistry& registry, std::string user_key, vault::EnclaveMetadata metadata, std::string reason);

// The key provider for the vault: each call runs one exchange with the user's agent on the
// runtime and waits for it. It blocks the calling thread, so it is never called on the
// runtime's last free thread.
class AgentHardwareKey final : public vault::HardwareKeyOps {
  public:
    AgentHardwareKey(std::shared_ptr<AgentRegistry> registry, std::string user_key,
                     boost::asio::any_io_executor runtime);

    ct::base::Result<vault::CreatedHardwareKey> create(std::string_view reason) override;
    ct::base::Result<ct::base::SecretBuffer> derive(const vault::EnclaveMetadata& metadata,
                                                    std::string_view reason) override;

  private:
    std::shared_ptr<AgentRegistry> registry_;
    std::string user_key_;
    boost::asio::any_io_executor runtime_;
};

}  // namespace ct::platform
