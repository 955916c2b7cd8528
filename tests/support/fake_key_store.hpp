// A key store for tests only: P-256 keys made by OpenSSL and kept in the clear in a folder,
// while claiming to be hardware. It lets the device-key code run whole without a TPM and
// must never be linked into a program: a file key passed off as a TPM key would be a false
// hardware claim.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ct-platform/os/tpm_store.hpp"

namespace ct::test {

struct FakeKeyStoreSettings {
    std::filesystem::path dir;  // the key files (created 0700 on first use)
    bool hardware = true;
    bool reachable = true;  // false: the provider does not open
    std::optional<platform::os::TpmKeyAlgorithm> refuse_create;  // creations of this algorithm fail
    int opened = 0;  // how often the provider was opened
    int keys_opened = 0;  // how often a key was opened by name
};

platform::os::TpmStoreOpener fake_key_store(std::shared_ptr<FakeKeyStoreSettings> settings);

// A P-256 key pair of the test's own, as a peer of the device keys.
class TestP256Peer {
  public:
    TestP256Peer();
    ~TestP256Peer();
    TestP256Peer(const TestP256Peer&) = delete;
    TestP256Peer& operator=(const TestP256Peer&) = delete;
    std::array<std::uint8_t, 65> point() const;
    // The big-endian x-coordinate of the shared point with `other` (65 bytes uncompressed).
    std::vector<std::uint8_t> agree(std::span<const std::uint8_t> other) const;

    struct Key;

  private:
    std::unique_ptr<Key> key_;
};

}  // namespace ct::test
