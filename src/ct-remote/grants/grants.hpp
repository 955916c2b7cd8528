// The grants/ folder owns standing grants: their records and rows, issuing, matching, verifying and
// revoking them, their recipients and pages, and the grants a decision leaves. It calls store/,
// state/, envelopes/, config/ and the root, and approvals/claim.hpp for the claim a decision's
// grant settles, the one arrow out of here that goes up.
//
// Standing grants as this helper stores them: one row per grant, refused when its id was
// revoked or is already installed, with the scope and budget in the forms matching reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

// Inside the caller's store transaction (a later failure of the caller removes the row):
// "revoked_grant" when the grant's `jti` is in revoked_jti, "replay" when a grant of that
// `jti` is installed (the stored row stays as it is), a canonical-writer code for a text that
// cannot be made, "state_unavailable" for any storage failure. `authority` says what
// authorised the grant; `installed_at` is the runtime clock's second.
ct::base::Status insert_grant(store::RemoteStore& store, const ct::records::Grant& grant,
                              const ct::base::json::Json& authority, std::optional<std::string_view> session_id,
                              std::int64_t installed_at);

}  // namespace ct::remote
