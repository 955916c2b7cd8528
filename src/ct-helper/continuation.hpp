// Which front-end tools may be continued once their approval is granted, and the digest
// that names a local request (operation and parameters, without the purpose).
#pragma once

#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"

namespace ct::helper {

// The tool a front end will finish with the result, recorded with the request.
struct FrontendContinuation {
    std::string tool;
    std::string op;
    ct::base::json::JsonBox options;  // null, or an object of option values
};

// True only for a listed (tool, operation) pair whose options are all allowed for that tool
// and well formed: `top` an integer 1..20, `port` an integer 1..65535, any other option a
// text of at most 300 bytes without control characters (C0, DEL, C1).
bool continuation_for_tool(const FrontendContinuation& continuation);

// SHA-256 (lowercase hex) of the compact text of {"op":op,"params":params} with `purpose`
// removed from params and object members sorted at every depth.
std::string request_digest(std::string_view op, const ct::base::json::Json& params);

}  // namespace ct::helper
