// The agent's answers to the helper's `confirm`, `authenticate` and `enclave` requests: a
// strict reader of the request, the text rule, the pre-prompt and the Hello operations, and
// the reply (with the master key and the key record as payload for a successful `enclave`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ct-agent/hello_key.hpp"
#include "ct-agent/request_outcome.hpp"
#include "ct-base/json.hpp"
#include "ct-platform/os/hello_store.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::agent {

inline constexpr std::size_t kRequestTextLimit = 32768;
inline constexpr std::size_t kEnclaveMetadataTextLimit = 8160;

// At most 32,768 bytes and no U+0000.
bool request_text_ok(const std::string& text);

// Never fails: every problem is a reply with `ok` false. `store` none: Hello is unavailable.
RequestOutcome handle_agent_request(const platform::os::HelloStore* store, const base::json::Json& request,
                                    const std::optional<vault::EnclaveMetadata>& vault_key);

RequestOutcome agent_error_reply(std::uint64_t id, const std::string& text);
// `ok` true with `len`, the payload master key + compact metadata, and the record to remember;
// "Hello metadata too large" past 8,160 bytes of metadata.
RequestOutcome enclave_success_reply(std::uint64_t id, HelloKeyMaterial material);

}  // namespace ct::agent
