// What a stored grant row carries besides the grant: who authorised it (a paired device's
// signature, or an owner's decision on an approval) and what is left of its budget in the
// current period; and the operation the approval pipeline asks a grant to cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::remote {

// One operation as the pipeline hands it to matching. A grant that names no hosts (methods)
// is limited to `allowed_hosts` (`allowed_methods`); `bytes` is what a byte budget is charged.
struct GrantMatchRequest {
    ct::records::CanonicalRequest canonical;
    std::vector<std::string> allowed_hosts;
    std::vector<std::string> allowed_methods;
    std::string session_id;
    std::uint64_t bytes = 0;
    ct::records::Tier tier = ct::records::Tier::T0;
};

// `authority_json` of a grant a paired device signed: the level of the key that signed it.
struct SignedGrantAuthority {
    ct::records::ApprovalLevel level = ct::records::ApprovalLevel::quick;
};

// `authority_json` of a grant an accepted decision implies: the decision, the request and
// canonical request it answered, and the second it was accepted.
struct DecisionGrantAuthority {
    ct::records::ApprovalDecision decision;
    ct::records::ApprovalRequest request;
    ct::records::CanonicalRequest canonical;
    std::int64_t verified_at = 0;
};

ct::base::json::Json grant_authority_value(const SignedGrantAuthority& authority);
ct::base::json::Json grant_authority_value(const DecisionGrantAuthority& authority);

// The `kind` of a stored authority: "grant", "approval_decision", or another text as it
// stands; "invalid_json" when the value is no object or its kind no text.
ct::base::Result<std::string> grant_authority_kind(const ct::base::json::Json& authority);

// A stored decision authority: the three records ("invalid_json" when one does not read),
// then `verified_at`, which must be an integer of the signed 64-bit range ("invalid_grant").
ct::base::Result<DecisionGrantAuthority> read_decision_authority(const ct::base::json::Json& authority);

// `budget_left_json`: the period index it describes and what is left in that period (no
// byte count when the budget limits none).
struct BudgetLeft {
    std::int64_t bucket = 0;
    std::optional<std::uint64_t> bytes_left;  // written as null when none
    std::uint64_t calls_left = 0;

    static constexpr std::string_view kName = "BudgetLeft";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::refuse;
    static std::span<const ct::records::Member<BudgetLeft>> members();
    bool operator==(const BudgetLeft&) const = default;
};

// Seconds of a budget period.
std::int64_t budget_period_secs(ct::records::BudgetPeriod period);

// A non-negative integer however the value holds it (read from text or set in code), else none.
std::optional<std::uint64_t> json_count(const ct::base::json::Json& value);

// The one reader of the JSON texts stored beside a grant: the strict reader, any failure
// "invalid_json".
ct::base::Result<ct::base::json::Json> parse_canonical_json(std::string_view text);

}  // namespace ct::remote
