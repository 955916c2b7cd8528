// An approving device's signed answer to one approval request, its scope and quorum, and the
// owner's decide intent on this computer. `quorum` and `reason` keep absent apart from null:
// the decision is written back exactly as its approver signed it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

struct DecisionScope {
    ScopeMode mode = ScopeMode::per_use;
    DecisionScopeLevel level = DecisionScopeLevel::credential;
    std::int64_t until = 0;  // end of a remembered allow; 0 otherwise
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DecisionScope";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DecisionScope>> members();
    bool operator==(const DecisionScope&) const = default;
};

// Carried and written back, never interpreted (the checks refuse a decision holding one).
struct Quorum {
    std::uint32_t m = 0;
    std::uint32_t n = 0;
    std::vector<Json> sigs;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Quorum";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Quorum>> members();
    bool operator==(const Quorum&) const = default;
};

struct ApprovalDecision {
    std::string approval_id;
    std::string digest;
    std::string nonce;
    Decision decision = Decision::deny;
    ApprovalLevel level = ApprovalLevel::quick;
    DecisionScope scope;
    std::string approver;  // device id of the approving device
    DecisionApproverKind approver_kind;
    Tristate<Quorum> quorum;
    std::int64_t issued_at = 0;
    Tristate<std::string> reason;
    std::string sig;  // base64url without padding
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ApprovalDecision";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ApprovalDecision>> members();
    bool operator==(const ApprovalDecision&) const = default;
};

// What the approver signs: the canonical text without `sig`. "invalid_json" when an integer
// lies outside ±(2^53 − 1).
Result<std::string> decision_signing_input(const ApprovalDecision& decision);
// The sealed payload, the stored text and the input of the decision hash.
Result<std::string> decision_canonical_text(const ApprovalDecision& decision);

// The owner's choice about a request this helper received as an approver: an object of
// exactly these keys, or an array of three to six values in this order. Read only.
struct DecideIntent {
    std::string approval_id;
    Decision decision = Decision::deny;
    DecisionScope scope;  // required even when `scope_option` is given
    std::optional<std::string> scope_option;
    std::optional<ApprovalLevel> level;
    std::optional<std::string> reason;

    static constexpr std::string_view kName = "DecideIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<DecideIntent>> members();
    bool operator==(const DecideIntent&) const = default;
};

}  // namespace ct::records
