// The rules for credential names, type names, attributes, descriptions and values. A name that
// passes comes back trimmed, and that trimmed form is the only one ever stored or looked up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::vault {

inline constexpr std::size_t kMaxCredentialNameLength = 128;
inline constexpr std::size_t kMaxTypeNameLength = 64;
inline constexpr std::size_t kMaxAttributeNameLength = 64;
inline constexpr std::size_t kMaxAttributes = 20;
inline constexpr std::size_t kMaxAttributeValueLength = 1000;  // UTF-16 code units
inline constexpr std::size_t kMaxDescriptionLength = 500;       // UTF-16 code units
inline constexpr std::size_t kMaxValueLength = 65536;           // UTF-16 code units

// Lowercase letters, digits, "_", ".", "@", ":", "-", starting with a letter or digit, at
// most 128 characters, after trimming Unicode white space from both ends. The error quotes
// the text as given.
base::Result<std::string> validate_credential_name(std::string_view name);

// As for credential names without "@" and ":", at most 64 characters.
base::Result<std::string> validate_type_name(std::string_view name);

// At most 20 entries; names (never trimmed) of 1 to 64 ASCII letters, digits, "_", ".",
// "-"; values of at most 1000 UTF-16 code units. Absent gives an empty map.
base::Result<TextMap> validate_attributes(const std::optional<TextMap>& attributes);

// At most 500 UTF-16 code units; absent gives the empty text. Never trimmed.
base::Result<std::string> validate_description(const std::optional<std::string_view>& description);

// 1 to 65536 UTF-16 code units; absent or empty fails. Never trimmed.
base::Result<base::SecretString> validate_value(const std::optional<std::string_view>& value);

}  // namespace ct::vault
