// The first line on the agent pipe and the helper's reply to it.
#pragma once

#include <optional>
#include <string_view>

#include "ct-base/json.hpp"

namespace ct::ipc {

using ct::base::json::Json;

// Holds when `op` is the text "agent-hello" and `protocol` the integer 1 (not 1.0, not "1").
bool is_agent_hello(const Json& first_line);

// The owner's request to start the serving agent: `op` "agent-launch", `protocol` 1 as above.
bool is_agent_launch(const Json& first_line);

// {"ok": ok, "reason": reason}; `reason` left out when none.
Json agent_hello_reply(bool ok, std::optional<std::string_view> reason);

}  // namespace ct::ipc
