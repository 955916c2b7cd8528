// The 24 local operations of a session and the properties the session applies around each
// dispatch: whether it needs a purpose, whether it needs the session's grant first, and
// whether a success goes unaudited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"

namespace ct::core {

// The index is the operation's number everywhere; the names are the wire names of `op`.
enum class DispatchOp : std::uint8_t {
    listTypes = 0,
    createType = 1,
    deleteType = 2,
    list = 3,
    exists = 4,
    info = 5,
    get = 6,
    set = 7,
    delete_ = 8,
    setupProtocol = 9,
    oauthExchange = 10,
    oauthDeviceStart = 11,
    oauthDevicePoll = 12,
    accessToken = 13,
    totp = 14,
    aws = 15,
    auditQuery = 16,
    httpConfigure = 17,
    httpRequest = 18,
    httpTest = 19,
    grant = 20,
    settings = 21,
    sessionInfo = 22,
    gatewayOpen = 23,
};

inline constexpr std::uint8_t kDispatchOpCount = 24;
// What op_from_name gives for a text that names no operation.
inline constexpr std::uint8_t kNoOperation = 255;

inline constexpr std::uint32_t kPurposeRequiredMask = 0x9EEFC6;
inline constexpr std::uint32_t kGrantRequiredMask = 0x8EFC40;
inline constexpr std::uint32_t kQuietMask = 0x411030;

// The operation's index for an exact, case-sensitive match of its name; kNoOperation
// otherwise (also for a name with blanks around it).
std::uint8_t op_from_name(std::string_view name) noexcept;

std::string_view op_name(DispatchOp op) noexcept;

bool purpose_required(DispatchOp op) noexcept;
bool grant_required(DispatchOp op) noexcept;

// Whether a success of the request leaves no audit record: the quiet operations, and
// `settings` when its parameters neither change the mode or the hours nor forget.
bool is_quiet(DispatchOp op, const base::json::Json& params);

// What the session answers before any dispatch, in the process language: "Unknown operation
// {}" with the op text as sent, and "A purpose is required for this operation".
std::string unknown_operation_text(std::string_view op);
std::string purpose_required_text();

// The request's `purpose` as the session keeps it: cleaned for display, nothing when it is
// not a text or is shorter than two characters after cleaning.
std::optional<std::string> request_purpose(const base::json::Json& params);


// createType and deleteType name their type in `name`.
inline bool names_type_in_name(DispatchOp op) noexcept {
    return op == DispatchOp::createType || op == DispatchOp::deleteType;
}

}  // namespace ct::core
