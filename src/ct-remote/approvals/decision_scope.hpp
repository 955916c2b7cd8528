// The scope of an owner's decision on this device: the option the owner picked, turned into
// a scope, and the check that a scope is one the approval request offered. A remembered allow
// is offered only for 1, 8 or 24 hours, so its span must be exactly one of these: anything
// else would let a decision outlast what the requester agreed to.
#pragma once

#include <cstdint>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"

namespace ct::remote {

// One of the eight option texts, matched whole and case-sensitively; remembered options end
// at now + 1 h, 8 h or 24 h (saturating), the others carry `until` 0. "invalid_scope" for any
// other text, "remember" and "standing" included.
ct::base::Result<ct::records::DecisionScope> parse_scope_option(std::string_view option, std::int64_t now);

// "invalid_scope" unless the scope names an option of `request.scope_options`: a T2 request
// takes per_use only; per_credential and remember need level credential; remember's span
// from `issued_at` must be 3600, 28800 or 86400 s. Reads only the request's tier and options.
ct::base::Status check_decision_scope(const ct::records::DecisionScope& scope, std::int64_t issued_at,
                                      const ct::records::ApprovalRequest& request);

}  // namespace ct::remote
