// The answer a front end gets about a credential use that needed approval: its status, the
// approval it waits on and, once it ran, its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"

namespace ct::core {

enum class ToolStatus : std::uint8_t {
    ok,
    approval_pending,
    approval_denied,
    approval_expired,
    no_approver,
    approved_retry_required,
    still_pending,
    already_consumed,
};

std::string_view tool_status_name(ToolStatus status) noexcept;

struct ToolApprover {
    std::string label;
    bool online = false;
};

struct ToolResult {
    ToolStatus status = ToolStatus::ok;
    std::optional<std::string> approval_id;
    std::optional<std::int64_t> expires_at;  // UNIX seconds
    std::optional<ToolApprover> approver;
    std::optional<std::string> wait_tool;
    std::optional<std::string> next_steps;
    std::optional<ct::base::json::JsonBox> result;
    // Further members (such as `reason` and `frontend`), after the named ones.
    std::vector<std::pair<std::string, ct::base::json::JsonBox>> extra;
};

// The JSON object, absent members left out. An extra member that repeats a named one (or
// another extra) would make two readings of one object possible: "invalid_json".
ct::base::Result<ct::base::json::Json> tool_result_to_value(const ToolResult& result);

}  // namespace ct::core
