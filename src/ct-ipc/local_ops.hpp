// The names of the 24 local operations a session's Request may name, in their fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ct::ipc {

inline constexpr std::array<std::string_view, 24> kLocalOpNames = {
    "listTypes", "createType", "deleteType", "list",  // 0-3
    "exists", "info", "get", "set",  // 4-7
    "delete", "setupProtocol", "oauthExchange", "oauthDeviceStart",  // 8-11
    "oauthDevicePoll", "accessToken", "totp", "aws",  // 12-15
    "auditQuery", "httpConfigure", "httpRequest", "httpTest",  // 16-19
    "grant", "settings", "sessionInfo", "gatewayOpen",  // 20-23
};

// The operation's index (0 to 23) for an exact, case-sensitive match of its name.
std::optional<std::size_t> local_op_from_name(std::string_view name) noexcept;

}  // namespace ct::ipc
