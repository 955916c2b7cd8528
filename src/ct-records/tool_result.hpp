// The answer a front end gets about a credential use that had to wait for an approval: its
// status, the approval it waits on and, once it ran, its result. It travels in its value form
// only. Declared without the JSON library (values held in boxes) because the helper's session
// headers carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-records/record_fwd.hpp"
#include "ct-records/tool_status.hpp"
#include "ct-records/tristate.hpp"

namespace ct::records {

// The device expected to decide.
struct ToolApprover {
    std::string label;
    bool online = false;
    ct::base::json::JsonBox extra_fields;  // an object of the keys read beside these; null when none

    static constexpr std::string_view kName = "ToolApprover";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ToolApprover>> members();
};

// Every member but `status` keeps absent, null and a value apart; `result` holds any value,
// null included, and is left out only when none.
struct ToolResult {
    ToolStatus status = ToolStatus::ok;
    Tristate<std::string> approval_id;
    Tristate<std::int64_t> expires_at;  // UNIX seconds
    Tristate<ToolApprover> approver;
    Tristate<std::string> wait_tool;
    Tristate<std::string> next_steps;
    std::optional<ct::base::json::JsonBox> result;
    // Further members (such as `reason` and `frontend`) beside the named ones; the reader puts
    // them here in byte order of their keys.
    std::vector<std::pair<std::string, ct::base::json::JsonBox>> extra;

    // Its table names the members above; the extras are handled by the two functions below,
    // which are its only reader and writer.
    static constexpr std::string_view kName = "ToolResult";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kReadable = false;
    static constexpr bool kValueForm = false;
    static std::span<const Member<ToolResult>> members();
};

// The value form, which every result has: an extra member whose key repeats a named one (or an
// earlier extra) gives that key its value.
ct::base::json::Json tool_result_to_value(const ToolResult& result);

// Reads the value form (a result the approval pipeline built, or one received).
ct::base::Result<ToolResult> tool_result_from_value(const ct::base::json::Json& value);

}  // namespace ct::records
