// The error codes of remote messages. The canonical JSON writer, the vault's authenticated
// metadata and the remote engine all answer with them, and peers match their texts, so the
// texts never change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::base {

enum class RemoteProtocolError {
    invalid_json,
    invalid_encoding,
    invalid_key,
    key_unavailable,
    key_operation_failed,
    unsupported_algorithm,
    invalid_signature,
    decryption_failed,
    payload_too_large,
    unsupported_version,
    unsupported_type,
    expired,
    wrong_recipient,
    wrong_sender,
    unsupported_authority,
    digest_mismatch,
    nonce_mismatch,
    insufficient_level,
    invalid_scope,
    invalid_grant,
    invalid_directive,
    missing_state,
    replay,
    not_waiting,
};

inline constexpr std::size_t kRemoteProtocolErrorCount = 24;

// The code's own text: "invalid_json" for invalid_json, and so on.
std::string_view protocol_error_code(RemoteProtocolError error) noexcept;

// An error value carrying the code's text as its code. `detail` is a message for logs; it
// never quotes the input.
Error protocol_error(RemoteProtocolError error, std::string detail = {});

}  // namespace ct::base
