/*
 * Maps a decision, its nested records and the owner's decide intent to JSON keys, and draws two
 * texts from a decision. The signing input leaves out `sig` while the canonical text includes it,
 * so `sig` has to be filled in between the two calls. Both pass on the error of the record layer
 * instead of a text.
 */
#include "ct-records/approval_decision.hpp"

#include "ct-base/protocol_error.hpp"
#include "ct-records/relay_ids.hpp"

namespace ct::records {

std::span<const Member<DecisionScope>> DecisionScope::members() {
    static constexpr Member<DecisionScope> table[] = {
        member<&DecisionScope::mode>("mode"),
        member<&DecisionScope::level>("level"),
        member<&DecisionScope::until>("until"),
    };
    return table;
}

std::span<const Member<Quorum>> Quorum::members() {
    static constexpr Member<Quorum> table[] = {
        member<&Quorum::m>("m"),
        member<&Quorum::n>("n"),
        member<&Quorum::sigs>("sigs"),
    };
    return table;
}

// `quorum` and `reason` are tristate because an absent key and a null give different texts;
// merging them would break the signature of a decision read and written back. Only `approver` has
// its form checked by this table.
std::span<const Member<ApprovalDecision>> ApprovalDecision::members() {
    using R = ApprovalDecision;
    static constexpr Member<R> table[] = {
        member<&R::approval_id>("approval_id"),
        member<&R::digest>("digest"),
        member<&R::nonce>("nonce"),
        member<&R::decision>("decision"),
        member<&R::level>("level"),
        member<&R::scope>("scope"),
        member<&R::approver, Rule::required, DeviceIdForm>("approver"),
        member<&R::approver_kind>("approver_kind"),
        member<&R::quorum, Rule::tristate>("quorum"),
        member<&R::issued_at>("issued_at"),
        member<&R::reason, Rule::tristate>("reason"),
        member<&R::sig>("sig"),
    };
    return table;
}

// The three optional members come last so that the array form can stop early: three values end at
// `scope`, a fourth is `scope_option`.
std::span<const Member<DecideIntent>> DecideIntent::members() {
    using R = DecideIntent;
    static constexpr Member<R> table[] = {
        member<&R::approval_id>("approval_id"),
        member<&R::decision>("decision"),
        member<&R::scope>("scope"),
        member<&R::scope_option, Rule::optional_omitted>("scope_option"),
        member<&R::level, Rule::optional_omitted>("level"),
        member<&R::reason, Rule::optional_omitted>("reason"),
    };
    return table;
}

Result<std::string> decision_signing_input(const ApprovalDecision& decision) { return record_signing_input(decision); }

Result<std::string> decision_canonical_text(const ApprovalDecision& decision) { return to_canonical_json(decision); }

}  // namespace ct::records
