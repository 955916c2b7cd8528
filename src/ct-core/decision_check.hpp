// Whether an approver's decision answers the stored approval request: time, identity,
// digest, nonce, level, authority, sender and signature, first failure deciding. Records
// are JSON objects read by the members the checks look at.
#pragma once

#include <cstdint>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::core {

enum class ApprovalLevel : std::uint8_t { quick = 0, strong = 1 };

// The device's approval key ({"pub":…,"alg":…}) for a level, by the records' rule over the
// device value read as a device record ("invalid_json" when it does not read):
// "unsupported_authority" when its `caps` lack approve_quick / approve_strong, "invalid_key"
// when `ak_q` / `ak_s` is null.
ct::base::Result<ct::base::json::Json> device_approval_key(const ct::base::json::Json& device, ApprovalLevel level);

// Whether the decision's `decision` member is "allow" (as a text or its one-member map form).
bool decision_allows(const ct::base::json::Json& decision);

// The decision's scope as one scope option (per_use; per_credential at level credential;
// per_session; remember at level credential for exactly 1, 8 or 24 hours from `issued_at`;
// standing:credential or standing:device) listed in the request's `scope_options`, a T2
// request allowing only per_use; else "invalid_scope".
ct::base::Status match_decision_scope(const ct::base::json::Json& decision, const ct::base::json::Json& request);

// None when the decision matches; else the code, first failure deciding: "expired",
// "not_waiting", the canonical request rebuilt (its own code, such as "unsupported_version")
// and hashed must be the request's digest ("digest_mismatch"), the decision's digest the
// request's ("digest_mismatch"), its nonce the request's and the canonical one's
// ("nonce_mismatch"), the canonical exp, kind and requester the request's ("digest_mismatch"),
// then "insufficient_level", "unsupported_authority", "wrong_sender", those of
// device_approval_key and verify_canonical_document, and last the decision's scope among the
// request's scope_options ("invalid_scope"; a T2 request allows only per_use). A member that
// cannot be read is "invalid_json".
ct::base::Status check_decision_matches_request(const ct::base::json::Json& decision,
                                                const ct::base::json::Json& request,
                                                const ct::base::json::Json& canonical_request,
                                                const ct::base::json::Json& device, std::int64_t now);

}  // namespace ct::core
