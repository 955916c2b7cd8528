// Hardware-key requests carried out by the owner's agent ("enclave" create and derive): the
// request form and the exchange up to the split reply payload. Reading and checking the key
// metadata belongs to the key provider built on top of this.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::platform {

enum class EnclaveOperation { create, derive };

// {"op":"enclave","operation":…,"reason":…,"cancel":"取消"/"Cancel","metadata":…}; the
// metadata is null for create.
ct::base::json::JsonBox build_enclave_request(EnclaveOperation operation, std::string_view reason,
                                              const ct::base::json::JsonBox& metadata);

// Holds the user's UI lock for the whole exchange; waits up to 5 s for the agent, then up to
// 130 s for its reply. The result is the reply's payload (the key and its metadata, checked
// by the caller). Failures: the link's texts; the agent's `error` text (also when empty) or
// "enclave reply carried no payload" for a reply without payload.
boost::asio::awaitable<ct::base::Result<ct::base::SecretBuffer>> agent_enclave_exchange(AgentRegistry& registry,
                                                                                   std::string user_key,
                                                                                   ct::base::json::JsonBox request);

}  // namespace ct::platform
