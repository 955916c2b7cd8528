// The large buffers of a vault save, lent by the process to one save at a time.
#pragma once

#include <cstdint>
#include <memory>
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
    base::SecretBuffer opened;         // the plaintext the bytes open to again (read back by the tree)
    // Wipes and empties every buffer, keeping the storage.
    void release() noexcept;
    // Wipes every buffer and gives its storage back.
    void free() noexcept;
};

// One set of the process's save buffers, lent to a save. The sets are the process's, not a
// handle's: saves of every session take whichever set no other save is using, so a helper
// keeps as many sets as saves ever ran at once (one, mostly) instead of one per session that
// ever wrote. A set is wiped as the lease ends, before any other save can take it.
class SealBufferLease {
  public:
    SealBufferLease();
    SealBufferLease(const SealBufferLease&) = delete;
    SealBufferLease& operator=(const SealBufferLease&) = delete;
    ~SealBufferLease();

    SealBuffers& operator*() const noexcept { return *set_; }

  private:
    std::unique_ptr<SealBuffers> set_;
};

// Gives back the storage of every set no save is using now: when the process has had nothing
// to do for a moment (a burst of saves is over) and when a key is removed.
void free_idle_seal_buffers() noexcept;

}  // namespace ct::vault
