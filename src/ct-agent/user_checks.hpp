// Who the agent runs as. Both modes refuse an elevated process and LocalSystem: the agent
// exists to act in the owner's unelevated desktop session.
#pragma once

#include <functional>
#include <optional>

#include "ct-platform/identity.hpp"

namespace ct::agent {

// The identity of the running process; query_own_identity unless a test stands in.
using IdentitySource = std::function<std::optional<platform::ProcessIdentity>()>;

enum class UserCheck { unidentified, refused, passed };

struct CheckedUser {
    UserCheck check = UserCheck::unidentified;
    platform::SidBytes sid;  // the token user, when the checks passed
};

// unidentified without an identity; refused when elevated or when the user is LocalSystem
// ("S-1-5-18"); a SID without a text form passes.
CheckedUser check_agent_user(const std::optional<platform::ProcessIdentity>& identity);

// The source itself, or query_own_identity when it is empty.
IdentitySource identity_or_own(IdentitySource source);

}  // namespace ct::agent
