// What a mail server or Graph may echo back of the token it was sent: every occurrence is
// replaced before the text is cut to its length, so no cut leaves part of a token behind.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ct::mcp {

// Secrets shorter than this are left alone: no real token is, and replacing every "t" of a
// message would make it unreadable without protecting anything.
inline constexpr std::size_t kMinEchoedSecretLength = 4;

// The text with every occurrence of each secret (of at least kMinEchoedSecretLength bytes)
// replaced by "[REDACTED]", the secrets taken in the given order.
std::string redact_echoed_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace ct::mcp
