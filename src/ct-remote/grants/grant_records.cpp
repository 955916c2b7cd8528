/*
 * Converts what is stored beside a grant between JSON and typed records: who authorised it and
 * what is left of its budget. An authority is written as an object tagged with `kind`; a reader
 * takes that tag first and then, for a decision, reads the records under it. Stored text goes
 * through one strict parser, and failures come back as coded errors rather than defaults. Nothing
 * here touches the store or keeps state, so the functions can be called in any order.
 */
#include "ct-remote/grants/grant_records.hpp"


#include "ct-base/json_strict.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using ct::records::Member;
using ct::records::Rule;
using ct::records::member;

// The table is static because the returned span only points at it. `bytes_left` alone is nullable,
// so a budget without a byte limit still writes the member, as null.
std::span<const Member<BudgetLeft>> BudgetLeft::members() {
    static constexpr Member<BudgetLeft> table[] = {
        member<&BudgetLeft::bucket>("bucket"),
        member<&BudgetLeft::bytes_left, Rule::nullable>("bytes_left"),
        member<&BudgetLeft::calls_left>("calls_left"),
    };
    return table;
}

Json grant_authority_value(const SignedGrantAuthority& authority) {
    Json value = Json::object();
    value["kind"] = "grant";
    value["level"] = ct::base::json::text(ct::records::enum_text(authority.level));
    return value;
}

// The member names must stay in step with read_decision_authority, which looks up the same four
// besides `kind`.
Json grant_authority_value(const DecisionGrantAuthority& authority) {
    Json value = Json::object();
    value["kind"] = "approval_decision";
    value["decision"] = ct::records::to_value(authority.decision);
    value["request"] = ct::records::to_value(authority.request);
    value["canonical"] = ct::records::to_value(authority.canonical);
    value["verified_at"] = authority.verified_at;
    return value;
}

// An unknown kind is returned as text, not refused, so the caller has to handle a value it does
// not know.
Result<std::string> grant_authority_kind(const Json& authority) {
    if (!authority.is_object())
        return ct::base::coded_error("invalid_json");
    const auto kind = authority.find("kind");
    if (kind == authority.end() || !kind->is_string())
        return ct::base::coded_error("invalid_json");
    return std::string(kind->get_ref<const ct::base::json::String&>());
}

namespace {

// An absent member and one that does not read as R give the same code; the reader's own error is
// dropped.
template <class R>
Result<R> authority_member(const Json& authority, const char* name) {
    const auto found = authority.find(name);
    if (found == authority.end())
        return ct::base::coded_error("invalid_json");
    auto read = ct::records::from_value<R>(*found);
    if (!read)
        return ct::base::coded_error("invalid_json");
    return std::move(*read);
}

}  // namespace

Result<DecisionGrantAuthority> read_decision_authority(const Json& authority) {
    if (!authority.is_object())
        return ct::base::coded_error("invalid_json");
    DecisionGrantAuthority out;
    CT_ASSIGN_OR_RETURN(out.decision, authority_member<ct::records::ApprovalDecision>(authority, "decision"));
    CT_ASSIGN_OR_RETURN(out.request, authority_member<ct::records::ApprovalRequest>(authority, "request"));
    CT_ASSIGN_OR_RETURN(out.canonical, authority_member<ct::records::CanonicalRequest>(authority, "canonical"));
    // A missing `verified_at` is folded into the same empty optional as a value that is no signed
    // integer, so one test covers both.
    const auto at = authority.find("verified_at");
    const std::optional<std::int64_t> verified_at =
        at == authority.end() ? std::nullopt : ct::base::json::read_signed(*at);
    if (!verified_at)
        return ct::base::coded_error("invalid_grant");
    out.verified_at = *verified_at;
    return out;
}

std::int64_t budget_period_secs(ct::records::BudgetPeriod period) {
    switch (period) {
        case ct::records::BudgetPeriod::one_hour:
            return 3600;
        case ct::records::BudgetPeriod::one_day:
            return 86400;
        case ct::records::BudgetPeriod::seven_days:
            return 604800;
    }
    // Reached only by a value outside the three enumerators; it yields the shortest period.
    return 3600;
}

// Both readers are tried because a value may be held as signed or unsigned: 5 held as signed still
// gives 5, while -1 gives none.
std::optional<std::uint64_t> json_count(const Json& value) {
    if (auto count = ct::base::json::read_unsigned(value))
        return count;
    if (auto signed_value = ct::base::json::read_signed(value); signed_value && *signed_value >= 0)
        return static_cast<std::uint64_t>(*signed_value);
    return std::nullopt;
}

Result<Json> parse_canonical_json(std::string_view text) {
    auto value = ct::records::parse_json_strict(text);
    if (!value)
        return ct::base::coded_error("invalid_json");
    return std::move(*value);
}

}  // namespace ct::remote
