#include "ct-agent/user_checks.hpp"

namespace ct::agent {

CheckedUser check_agent_user(const std::optional<platform::ProcessIdentity>& identity) {
    if (!identity)
        return CheckedUser{};
    if (identity->elevated)
        return CheckedUser{UserCheck::refused, {}};
    if (const auto text = platform::convert_sid_to_string(identity->sid); text && *text == platform::kLocalSystemSidText)
        return CheckedUser{UserCheck::refused, {}};
    return CheckedUser{UserCheck::passed, identity->sid};
}

IdentitySource identity_or_own(IdentitySource source) {
    if (source)
        return source;
    return [] { return platform::query_own_identity(); };
}

}  // namespace ct::agent
