// Standard base64 (RFC 4648 section 4: "+", "/", "=" padding), decoded strictly: the padding
// must be present and canonical and the bits left over by the last character must be zero,
// so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, whose storage a caller may keep from one call to the next.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);

// nullopt for any text that is not the canonical encoding of some bytes. Error texts built
// from a failure never quote the text: it may be a key.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Whether base64_decode accepts `text`, found without writing out the bytes.
bool is_canonical_base64(std::string_view text);
std::optional<SecretBuffer> base64_decode_secret(std::string_view text);

// The length of the longest start of `text` made only of the 64 alphabet characters (no "="):
// checks megabytes of text 16 bytes at a time.
std::size_t base64_alphabet_run(std::string_view text);

}  // namespace ct::base
