// base64url without padding (RFC 4648 section 5), decoded strictly: no padding, no
// characters of the standard alphabet, and zero bits left over, so each byte string has
// exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ct::base {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// nullopt for any text that is not the canonical unpadded encoding of some bytes; bytes
// decoded before the fault was found are overwritten with zeros first.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace ct::base
