// Which failures of an inbound envelope are final: the message itself is bad or no longer of
// use, so retrying its delivery cannot help and the relay client is told to drop it. A
// failure of this device (a key it cannot use now, its state unreadable) is not final: the
// envelope is kept for another try.
#pragma once

#include <string_view>

namespace ct::remote {

// Exact, case-sensitive membership of the 33 final codes: every remote protocol code but
// "key_unavailable" and "key_operation_failed", and the inbound refusals of pairing,
// accounts, devices, presence, grants, approval requests and directive results.
bool is_permanent_rejection(std::string_view code) noexcept;

}  // namespace ct::remote
