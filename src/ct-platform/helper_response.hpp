// The client's reader of the helper's reply record: the success shape (`id`, `ok` true,
// `result`) or the failure shape (`id`, `ok` false, `error`).
#pragma once

#include <string_view>

#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"

namespace ct::platform {

// Reads one reply line (the whole text must be one JSON value; white space, the LF
// included, may follow it). `ok` must be the literal true or false; all three members of
// a shape are required and none of them may be given twice; other members are ignored.
// Fails with the JSON reader's error, or with a text saying that the data matches neither
// shape.
ct::base::Result<ct::ipc::Response> read_helper_response(std::string_view line);

}  // namespace ct::platform
