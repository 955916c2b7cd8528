// The owner-facing description of a grant mode.
#pragma once

#include <string>

#include "ct-ipc/grant_mode.hpp"

namespace ct::core {

// The mode's description in the process language; for `remember` with the duration filled in
// ("forever" for 0 hours, else the hours in their shortest decimal form).
std::string describe_grant_mode(ipc::GrantMode mode, double remember_hours);

}  // namespace ct::core
