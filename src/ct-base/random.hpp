// Random bytes from the kernel, and lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::base {

// Fills `out` from getrandom(2), retrying on EINTR and short reads; where getrandom is
// missing (ENOSYS) or forbidden (EPERM), from /dev/urandom.
Status fill_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);
Result<SecretBuffer> random_secret(std::size_t n);

std::string to_hex(std::span<const std::uint8_t> bytes);
// Decodes hexadecimal of either case; nullopt for an odd length or another character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace ct::base
