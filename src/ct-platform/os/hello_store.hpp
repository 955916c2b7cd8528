// The agent's Hello key store: RSA-2048 keys in the owner's
// ~/.local/share/corsanth/hello/, one file per key, each private key sealed under the owner's
// Corsanth Hello PIN and the helper's 32-byte part for that key. A copied key file is useless
// without the part, and the part is useless without the PIN; the PIN and every unsealed key
// live only in wiping buffers for one operation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/rsa.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

inline constexpr std::size_t kHelloKeyFileLimit = 16 * 1024;

// Error codes of the store, beside operating-system errors (`os_errno` set).
inline constexpr std::string_view kHelloKeyMissing = "hello_key_missing";  // no usable key file
inline constexpr std::string_view kHelloRefused = "hello_refused";          // cancelled, wrong PINs, no tries
inline constexpr std::string_view kHelloTimedOut = "hello_timed_out";       // the prompt reached its bound
inline constexpr std::string_view kHelloUnavailable = "hello_unavailable";  // the prompt could not be shown
inline constexpr std::string_view kHelloExists = "hello_key_exists";        // creation under a taken name

// One PIN prompt of an operation.
struct HelloPinUse {
    std::string purpose;  // what the window says is being authorised
    int tries = 0;        // wrong entries this prompt may take; none: nothing is shown
    int left = 0;         // wrong entries the owner has left (shown)
    std::chrono::steady_clock::time_point deadline;  // the prompt is ended here
};

// What the owner did at the prompts, for the helper's failure count.
struct HelloPinTally {
    int wrong = 0;
    bool verified = false;  // a PIN was verified or chosen
    bool enrolled = false;  // a new PIN was chosen
};

// The key that verifies the PIN of a creation that is not an enrolment.
struct HelloVerifier {
    std::string name;
    std::span<const std::uint8_t> part;
};

struct CreatedHelloKey {
    std::vector<std::uint8_t> public_key;  // DER SubjectPublicKeyInfo
    ct::base::crypto::Rsa2048Key key;      // for the signature the creation itself makes
};

class HelloStore {
  public:
    // `dir`: the key folder; `owner`: the uid that must own it and its files.
    HelloStore(std::filesystem::path dir, uid_t owner);
    // The running user's store, the home taken from the password database (never from the
    // environment); nothing when the account or its home is unknown.
    static std::optional<HelloStore> of_running_user();

    const std::filesystem::path& dir() const noexcept { return dir_; }

    // The folder is usable and the PIN prompt can be shown; answers at once.
    bool supported() const;
    // The recorded public key of the key, read without a PIN. kHelloKeyMissing when the file
    // is absent, not a regular file of the owner, too large or unreadable as a key file.
    ct::base::Result<std::vector<std::uint8_t>> public_key(std::string_view name) const;
    // A new key under `name`, never replacing one (kHelloExists). An enrolment (no verifier)
    // asks a new PIN twice; otherwise the PIN is verified by opening the verifier's seal. The
    // new key is sealed under that PIN and `part`.
    ct::base::Result<CreatedHelloKey> create(std::string_view name, std::span<const std::uint8_t> part,
                                             const std::optional<HelloVerifier>& verifier, const HelloPinUse& use,
                                             HelloPinTally& tally) const;
    // The PKCS#1 v1.5 SHA-256 signature of `message`, after the PIN opened the key's seal.
    ct::base::Result<ct::base::SecretBuffer> sign(std::string_view name, std::span<const std::uint8_t> part,
                                                  std::span<const std::uint8_t> message, const HelloPinUse& use,
                                                  HelloPinTally& tally) const;
    // Removes the key's file; failures are ignored.
    void remove(std::string_view name) const;
    // Removes every key file but `keep` (after an enrolment their parts are gone).
    void remove_others(std::string_view keep) const;

  private:
    ct::base::Result<ct::base::UniqueFd> open_dir() const;

    std::filesystem::path dir_;
    uid_t owner_;
};

}  // namespace ct::platform::os
