// The approval notices (`approval_escalate`, `approval_cancel`): the approval concerned and any
// other keys, sealed as their canonical text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ct-records/approval_id.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// The one-member table shared by the records that name only an approval.
template <class R>
std::span<const Member<R>> approval_id_members() {
    static constexpr Member<R> table[] = {member<&R::approval_id>("approval_id")};
    return table;
}

// The same for the records another device sends, whose approval id must have the form this
// system draws.
template <class R>
std::span<const Member<R>> peer_approval_id_members() {
    static constexpr Member<R> table[] = {member<&R::approval_id, Rule::required, ApprovalIdForm>("approval_id")};
    return table;
}

struct ApprovalEscalate {
    std::string approval_id;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "ApprovalEscalate";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kValueForm = false;
    static std::span<const Member<ApprovalEscalate>> members() { return peer_approval_id_members<ApprovalEscalate>(); }
    bool operator==(const ApprovalEscalate&) const = default;
};

struct ApprovalCancel {
    std::string approval_id;
    Json extra_fields = Json::object();
    static constexpr std::string_view kName = "ApprovalCancel";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kValueForm = false;
    static std::span<const Member<ApprovalCancel>> members() { return peer_approval_id_members<ApprovalCancel>(); }
    bool operator==(const ApprovalCancel&) const = default;
};

}  // namespace ct::records
