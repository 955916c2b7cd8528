// The fixed labels that every writer and reader of the vault uses as additional
// authenticated data. Changing any of them makes every existing vault unreadable.
#pragma once

#include <string_view>

namespace ct::vault::labels {

inline constexpr std::string_view kVaultBase = "corsanth-vault-v1";
inline constexpr std::string_view kVaultLegacy = "corsanth-vault-legacy-1";

inline constexpr std::string_view kSecureEnclaveSuffix = "/secure-enclave-v1/";
inline constexpr std::string_view kWindowsHelloSuffix = "/windows-hello-v1/";
inline constexpr std::string_view kTpm2Suffix = "/tpm2-v1/";
inline constexpr std::string_view kSoftwareKeySuffix = "/software-key-v1/";
inline constexpr std::string_view kDeviceIdentitySuffix = "/device-identity-provider-v1/";

inline constexpr std::string_view kRecoveryWrap = "corsanth/master-key/recovery/v1";
inline constexpr std::string_view kDeviceBindingHkdfInfo = "corsanth-vault-device-binding-hkdf-v1";

static_assert(kVaultBase.size() == 17);
static_assert(kVaultLegacy.size() == 23);
static_assert(kSecureEnclaveSuffix.size() == 19);
static_assert(kWindowsHelloSuffix.size() == 18);
static_assert(kTpm2Suffix.size() == 9);
static_assert(kSoftwareKeySuffix.size() == 17);
static_assert(kDeviceIdentitySuffix.size() == 29);
static_assert(kRecoveryWrap.size() == 31);
static_assert(kDeviceBindingHkdfInfo.size() == 37);

}  // namespace ct::vault::labels
