// A grant as a paired phone would send this helper: a credential grant of one hour for
// "github/main" at tier T1, valid from ten seconds before the engine tests' start.
#pragma once

#include <string>

#include "ct-records/grant.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {

inline ct::records::Grant phone_grant(std::string iss) {
    ct::records::Grant grant;
    grant.jti = "01J9ZQ4V7KX3M2N8P5R6S0T1W4";
    grant.iss = std::move(iss);
    grant.iss_kind = ct::records::ApproverKind::parse("device");
    grant.aud = std::string(kOwnDevice);
    grant.scope.level = ct::records::GrantScopeLevel::credential;
    grant.scope.credential = std::string("github/main");
    grant.scope.max_tier = ct::records::Tier::T1;
    grant.nbf = kEngineStart - 10;
    grant.exp = kEngineStart + 3600;
    grant.origin = "agent";
    return grant;
}

}  // namespace ct::remote::store::testing
