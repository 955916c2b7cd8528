// Reason phrases of HTTP status codes, for messages that name a status the way people read it.
#pragma once

#include <cstdint>
#include <string>

namespace ct::net {

// "<code> <reason>" with the reason registered for the code (IANA's HTTP status code
// registry), or "<code> <unknown status code>" for a code without one.
std::string status_with_reason(std::uint16_t status);

}  // namespace ct::net
