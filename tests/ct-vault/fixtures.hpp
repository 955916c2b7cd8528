// Well-formed key metadata for each provider, and small helpers shared by the vault tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::vault::testing {

namespace fs = std::filesystem;

// Files and folders as the vault writer leaves them.
inline std::string file_text(const fs::path& p) {
    // A file that cannot be opened gives an empty string, not an error, so an empty result does
    // not prove that the file exists.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline mode_t mode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be read gives mode 0. The call does not follow links.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100600 becomes
    // 0600.
    return st.st_mode & 07777;
}

// The ordered JSON type keeps members as they were inserted, so the result shows the order in
// which a file was written.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items())
        out.push_back(item.key());
    return out;
}

// A folder is listed in no particular order, so sort the names before comparing more than one.
inline std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("vault.enc.tmp-"))
            out.push_back(e.path().filename().string());
    return out;
}

inline constexpr std::string_view kTampered =
    "Failed to decrypt vault: data has been tampered with or the master key does not match";

// The build must define CT_BUILD_BIN_DIR as a string literal for whatever includes this header.
inline const std::string kTool = std::string(CT_BUILD_BIN_DIR) + "/ct-test-vault";

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Round brackets matter here: braces would make a list of the two values instead of n copies of v.
inline std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }
inline std::string b64(const std::vector<std::uint8_t>& b) { return base::base64_encode(b); }
inline std::string b64(std::string_view s) { return base::base64_encode(bytes(s)); }

// An uncompressed point is 65 bytes: the marker 0x04 and two coordinates of 32 bytes, which are
// only filler here.
inline std::vector<std::uint8_t> p256_point() {
    auto p = filled(65, 0x11);
    p[0] = 0x04;
    return p;
}

// The extra text is pasted in as it stands after the last member, so it must bring its own leading
// comma. The key name is not escaped either.
inline std::string hello_blob_json(std::string_view key_name = "corsanth.vault.0123456789abcdef0123456789abcdef",
                                   std::string_view extra = "") {
    return "{\"key_name\":\"" + std::string(key_name) + "\",\"public_key\":\"" + b64("RSA1 public") + "\"" +
           std::string(extra) + "}";
}

// Made at its full size and filled in place: growing a vector built from a list trips a false
// -Warray-bounds in GCC 12 at -O3.
inline std::vector<std::uint8_t> tpm_public_template() {
    static constexpr std::uint8_t kHead[24] = {0x00, 0x58, 0x00, 0x23, 0x00, 0x0B, 0x00, 0x02, 0x04, 0x72, 0x00, 0x00,
                                               0x00, 0x10, 0x00, 0x19, 0x00, 0x0B, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20};
    std::vector<std::uint8_t> t(90, 0xBB);  // y at 58..89
    std::copy(std::begin(kHead), std::end(kHead), t.begin());
    std::fill(t.begin() + 24, t.begin() + 56, 0xAA);  // x
    // The two bytes give y's length, high byte first: 0x0020 is 32, and 24 + 32 + 2 + 32 makes the
    // 90 bytes.
    t[56] = 0x00;
    t[57] = 0x20;
    return t;
}

// N bytes whose first two give N - 2.
inline std::vector<std::uint8_t> tpm_private_blob(std::size_t n, int prefix_error = 0) {
    auto b = filled(n, 0x5A);
    // For n = 100 this is 98, stored as 00 62. A prefix_error of 1 declares 99 and so gives a blob
    // whose length does not match. n must be at least 1, as the first byte is written in every
    // case.
    const std::size_t declared = n - 2 + static_cast<std::size_t>(prefix_error);
    b[0] = static_cast<std::uint8_t>(declared >> 8);
    if (n > 1)
        b[1] = static_cast<std::uint8_t>(declared);
    return b;
}

inline std::string tpm_blob_json(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& priv) {
    return "{\"public_blob\":\"" + b64(pub) + "\",\"private_blob\":\"" + b64(priv) + "\"}";
}

inline std::vector<std::uint8_t> tpm_point() {
    auto p = filled(70, 0x33);
    // The first length, 0x0044, is the 68 bytes after it: two coordinates of 32 bytes, each behind
    // its own length 0x0020.
    p[0] = 0x00, p[1] = 0x44, p[2] = 0x00, p[3] = 0x20, p[36] = 0x00, p[37] = 0x20;
    return p;
}

inline EnclaveMetadata enclave(std::uint32_t version, const std::string& key_blob_b64, const std::string& peer_b64) {
    return EnclaveMetadata{version, key_blob_b64, peer_b64};
}

// The version runs from 1 to 5 with the provider, so changing only one of the two gives a
// mismatched record. The software key is the one with an empty peer.
inline EnclaveMetadata valid_enclave(KeyProvider provider) {
    switch (provider) {
        case KeyProvider::secure_enclave:
            return enclave(1, b64("enclave key"), b64(p256_point()));
        case KeyProvider::windows_hello:
            return enclave(2, b64(hello_blob_json()), b64(filled(32, 7)));
        case KeyProvider::tpm2:
            return enclave(3, b64(tpm_blob_json(tpm_public_template(), tpm_private_blob(100))), b64(tpm_point()));
        case KeyProvider::software_key:
            return enclave(4, b64(filled(32, 9)), "");
        case KeyProvider::device_identity:
            return enclave(5, b64(R"({"role":"identity","key_id":"k1"})"), b64(p256_point()));
    }
    return {};
}

inline WrappedMasterKey valid_wrap() { return WrappedMasterKey{1, b64(filled(16, 1)), b64(filled(12, 2)), b64(filled(48, 3))}; }

inline DeviceBinding valid_binding() { return DeviceBinding{1, b64(filled(32, 4))}; }

// Each call builds a new value, so a test can spoil one field without touching another test's
// data. Without binding the field stays unset, while the recovery wrap is filled in either way.
inline MasterKeyMetadata valid_metadata(KeyProvider provider = KeyProvider::windows_hello, bool binding = true) {
    MasterKeyMetadata m;
    m.provider = provider;
    m.enclave = valid_enclave(provider);
    m.recovery = valid_wrap();
    if (binding)
        m.device_binding = valid_binding();
    return m;
}

}  // namespace ct::vault::testing
