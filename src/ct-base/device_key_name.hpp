// Names of the remote engine's device keys: "corsanth.remote.<role>.<32 hex digits>". A name
// becomes a key file or a key handle only after it passed this check.
#pragma once

#include <string_view>

namespace ct::base {

// Whether `name` is a device-key name of `role` ("identity", "quick" or "strong"): the
// role's prefix followed by exactly 32 hexadecimal digits of either case, nothing after.
bool is_device_key_name(std::string_view name, std::string_view role);

}  // namespace ct::base
