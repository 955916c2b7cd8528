// A session's report that the result of one of its own earlier credential uses, answered on
// its connection, never reached its client. Not an operation of the dispatcher: the session
// answers it from what it remembers of its own answers.
#pragma once

#include <string_view>

namespace ct::ipc {

// Params: {"request_id": the id of that earlier request}. Answered {} once both logs record
// the use as not delivered, else with an error and nothing recorded.
inline constexpr std::string_view kUseNotDeliveredOp = "useNotDelivered";

}  // namespace ct::ipc
