#include "ct-mcp/tools/common.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"

namespace ct::mcp {

ct::base::json::Json add_purpose_param(ct::base::json::Json params, std::string_view purpose) {
    if (!params.is_object())
        params = ct::base::json::Json::object();
    params["purpose"] = ct::base::json::text(purpose);
    return params;
}

}  // namespace ct::mcp
