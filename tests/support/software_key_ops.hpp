// A key provider for tests only: its "hardware" key is the 32 random bytes that it writes
// into the key metadata itself (`key_blob`), so anyone who can read vault.enc has it. It
// exists so that vaults can be initialised and unlocked without an agent; it is never
// linked into an installed program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-base/base64.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/key_slot.hpp"

namespace ct::test {

class SoftwareKeyOps : public vault::HardwareKeyOps {
  public:
    // Counters and knobs for unit tests; the tool uses none of them.
    int create_calls = 0;
    int derive_calls = 0;
    std::optional<base::SecretBuffer> derive_answer;  // answered by derive in place of the key_blob
    std::optional<base::Error> derive_error;
    std::string last_reason;

    base::Result<vault::CreatedHardwareKey> create(std::string_view reason) override {
        ++create_calls;
        last_reason = reason;
        auto key = base::random_secret(vault::kMasterKeySize);
        if (!key.ok())
            return key.error();
        vault::CreatedHardwareKey out;
        out.metadata.version = static_cast<std::uint32_t>(vault::KeyProvider::software_key) + 1;
        out.metadata.key_blob = base::base64_encode(key->span());
        out.key = std::move(*key);
        return out;
    }

    base::Result<base::SecretBuffer> derive(const vault::EnclaveMetadata& metadata, std::string_view reason) override {
        ++derive_calls;
        last_reason = reason;
        if (derive_error)
            return *derive_error;
        if (derive_answer)
            return *derive_answer;
        auto key = base::base64_decode_secret(metadata.key_blob);
        if (!key || key->size() != vault::kMasterKeySize)
            return base::Error::invalid("software key: key_blob is not a 32-byte key");
        return std::move(*key);
    }
};

}  // namespace ct::test
