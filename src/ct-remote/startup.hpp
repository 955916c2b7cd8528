// Remote start-up's small checks: whether the relay client has been configured on this
// machine, and the reader of a signed 64-bit JSON integer that the pairing requests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ct-base/json.hpp"
#include "ct-remote/remote_answer.hpp"

namespace ct::remote {

// "forbidden" for a refused caller whatever the params; "invalid_params" unless the params are
// an empty object; then {"exists": true} when anything (a folder too) is at `config`,
// {"exists": false} when nothing is (ENOENT, ENOTDIR), "relay_config_unavailable" for any
// other failure of the query.
RemoteAnswer check_relay_config_presence(bool refused, const ct::base::json::Json& params,
                                         const std::filesystem::path& config);

// The value of an integer from −2^63 to 2^63 − 1; none for a float, a larger integer or any
// other JSON value.
std::optional<std::int64_t> json_signed_integer(const ct::base::json::Json& value);

}  // namespace ct::remote
