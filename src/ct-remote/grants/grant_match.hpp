// Whether the standing grants this device holds allow one operation, and their use: every
// valid row is re-read and re-verified on each match, every covering grant with budget left
// is charged, and the use is audited, all in one transaction under the state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// Whether the grant's scope covers the operation: a use, a tier within `max_tier`, the
// credential (level credential), hosts (ASCII case ignored) and methods in the grant's lists
// (the request's own lists for a grant naming none) and in the request's, the normal path
// against the path patterns, the agent. "invalid_json" for a path without a normal form.
ct::base::Result<bool> grant_covers_request(const ct::records::Grant& grant, const GrantMatchRequest& request);

// What one use takes from a grant's budget in the current period (counted from `nbf`).
struct BudgetTake {
    enum class Kind : std::uint8_t { unlimited, exhausted, charged };
    Kind kind = Kind::unlimited;
    BudgetLeft left;  // after this use, when charged
};

// A stored `budget_left_json` of the current period whose `calls_left` is no count is
// "invalid_budget"; unreadable text "invalid_json". Another period starts from the budget.
ct::base::Result<BudgetTake> take_grant_budget(const ct::records::Grant& grant,
                                               std::optional<std::string_view> budget_left_json, std::uint64_t bytes,
                                               std::int64_t now);

// The ids of the grants that allowed the operation (empty: none applies, nothing written).
// Takes the state lock itself: a blocking call, for the blocking lane. An error rolls back
// every count, budget and entry of this match and leaves one "grant_rejected" entry.
ct::base::Result<std::vector<std::string>> match_standing_grant(RemoteRuntime& runtime,
                                                                const GrantMatchRequest& request);

}  // namespace ct::remote
