/*
 * Turns an error enumerator into its fixed text and into an Error value. The enumerator's number
 * indexes a table of texts, so the table must keep the enum's order.
 */
#include "ct-base/protocol_error.hpp"

#include <array>

namespace ct::base {
namespace {

constexpr std::array<std::string_view, kRemoteProtocolErrorCount> kCodes = {
    "invalid_json", "invalid_encoding", "invalid_key", "key_unavailable",
    "key_operation_failed", "unsupported_algorithm", "invalid_signature", "decryption_failed",
    "payload_too_large", "unsupported_version", "unsupported_type", "expired",
    "wrong_recipient", "wrong_sender", "unsupported_authority", "digest_mismatch",
    "nonce_mismatch", "insufficient_level", "invalid_scope", "invalid_grant",
    "invalid_directive", "missing_state", "replay", "not_waiting",
};

// Ties the count to the last enumerator; the order of the texts is not checked.
static_assert(static_cast<std::size_t>(RemoteProtocolError::not_waiting) + 1 == kRemoteProtocolErrorCount);

}  // namespace

std::string_view protocol_error_code(RemoteProtocolError error) noexcept {
    const auto i = static_cast<std::size_t>(error);
    // A value cast from outside the enum gets a text too, instead of reading past the table.
    return i < kCodes.size() ? kCodes[i] : std::string_view("invalid_json");
}

Error protocol_error(RemoteProtocolError error, std::string detail) {
    std::string code(protocol_error_code(error));
    std::string message = detail.empty() ? code : std::move(detail);
    return Error::with_code(std::move(code), std::move(message));
}

}  // namespace ct::base
