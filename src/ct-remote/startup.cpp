/*
 * Answers whether anything exists at the relay configuration's path, and reads a JSON number as a
 * signed 64-bit integer without wrapping; the two functions are independent and keep no state.
 */
#include "ct-remote/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

namespace ct::remote {

using ct::base::json::Json;

RemoteAnswer check_relay_config_presence(bool refused, const Json& params, const std::filesystem::path& config) {
    if (refused)
        return RemoteAnswer::failure("forbidden", "forbidden");
    // Null and [] count as empty too, so the object test is what refuses them.
    if (!params.is_object() || !params.empty())
        return RemoteAnswer::failure("invalid_params", "invalid_params");
    struct stat info {};
    if (::stat(config.c_str(), &info) == 0) {
        Json result = Json::object();
        result["exists"] = true;
        return RemoteAnswer::success(std::move(result));
    }
    // Copied before other calls can overwrite it.
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
        return RemoteAnswer::failure("relay_config_unavailable", "relay_config_unavailable");
    Json result = Json::object();
    result["exists"] = false;
    return RemoteAnswer::success(std::move(result));
}

std::optional<std::int64_t> json_signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 2^63 is refused here, since the cast below would turn it into −2^63; 2^63 − 1 still
        // passes.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace ct::remote
