/*
 * Turns a ToolResult into a JSON object and back. The member table drives Codec for the named
 * members, and the two conversion functions carry the extras around it.
 */
#include "ct-records/tool_result.hpp"

#include "ct-records/record.hpp"

namespace ct::records {

std::span<const Member<ToolApprover>> ToolApprover::members() {
    // Static, because the returned span points into the table after the call ends.
    static constexpr Member<ToolApprover> table[] = {
        member<&ToolApprover::label>("label"),
        member<&ToolApprover::online>("online"),
    };
    return table;
}

std::span<const Member<ToolResult>> ToolResult::members() {
    using R = ToolResult;
    // The reader below also uses this table to tell extras apart: a name added here no longer
    // lands in extra.
    static constexpr Member<R> table[] = {
        member<&R::status>("status"),
        member<&R::approval_id, Rule::tristate>("approval_id"),
        member<&R::expires_at, Rule::tristate>("expires_at"),
        member<&R::approver, Rule::tristate>("approver"),
        member<&R::wait_tool, Rule::tristate>("wait_tool"),
        member<&R::next_steps, Rule::tristate>("next_steps"),
        member<&R::result, Rule::optional_value>("result"),
    };
    return table;
}

Json tool_result_to_value(const ToolResult& result) {
    // Must come before the loop, whose assignments overwrite: an extra "status" replaces the one
    // written here.
    Json out = Codec<ToolResult>::to_value(result);
    // As for every record that keeps extras, the extra's value stands where its key repeats a
    // named member or an earlier extra.
    for (const auto& [name, value] : result.extra)
        out[ct::base::json::String(name.data(), name.size())] = *value;
    return out;
}

Result<ToolResult> tool_result_from_value(const Json& value) {
    // Reading first also ensures that value is an object, which it.key() below needs.
    CT_ASSIGN_OR_RETURN(ToolResult out, Codec<ToolResult>::read(value, ReadContext{}));
    const auto table = ToolResult::members();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string_view key = detail::key_view(it.key());
        bool named = false;
        for (const auto& m : table)
            named = named || m.name == key;
        // From {"status":"ok","reason":"x"}, status matches the table and only reason is kept
        // here.
        if (!named)
            out.extra.emplace_back(std::string(key), ct::base::json::JsonBox(it.value()));
    }
    return out;
}

}  // namespace ct::records
