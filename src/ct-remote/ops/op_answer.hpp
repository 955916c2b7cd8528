// How an operation's outcome becomes the dispatcher's answer: a value is the result, an error
// its one code (also its message).
#pragma once

#include <string>
#include <utility>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/state/remote_answer.hpp"

namespace ct::remote {

inline RemoteAnswer op_failure(const ct::base::Error& error) {
    std::string code = error.code.value_or("state_unavailable");
    return RemoteAnswer::failure(code, code);
}

inline RemoteAnswer op_answer(ct::base::Result<ct::base::json::Json> outcome) {
    if (!outcome)
        return op_failure(outcome.error());
    return RemoteAnswer::success(std::move(*outcome));
}

}  // namespace ct::remote
