// The large buffers of a vault save, kept by the handle from one save to the next.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::vault {

// Kept from one save to the next, their storage is reused: on a large vault, first touches of
// freshly mapped pages cost more than the cipher and the codec together. The secrets in them
// are wiped once a save is done with them.
struct SealBuffers {
    base::SecretBuffer plaintext;      // the document's text
    std::vector<std::uint8_t> sealed;  // ciphertext, then tag
    std::string bytes;                 // the bytes of vault.enc
    base::SecretBuffer opened;         // the plaintext the bytes open to again
    // Wipes and empties every buffer, keeping the storage.
    void release() noexcept;
    // Wipes every buffer and gives its storage back.
    void free() noexcept;
};

// The buffers of one handle (and the snapshots made from it), one save at a time.
struct KeptSealBuffers {
    std::mutex mutex;
    SealBuffers buffers;
};

}  // namespace ct::vault
