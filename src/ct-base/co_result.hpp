// Error propagation inside coroutines that return a Result, the co_return forms of CT_TRY
// and CT_ASSIGN_OR_RETURN, and the error whose code is also its text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ct-base/result.hpp"

namespace ct::base {

// An error answered with `code` alone: the code is its message too.
inline Error coded_error(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

}  // namespace ct::base

// Propagates an error out of the enclosing coroutine returning a Result. `expr` may be a
// co_await expression; its result is held by value, so nothing of the awaited call's
// temporaries is referred to afterwards.
#define CT_CO_TRY(expr)                                      \
    do {                                                     \
        auto ct_co_try_result_ = (expr);                     \
        if (!ct_co_try_result_.ok())                         \
            co_return std::move(ct_co_try_result_).error();  \
    } while (0)

// CT_CO_ASSIGN_OR_RETURN(auto x, co_await f()): binds the value or propagates the error.
#define CT_CO_ASSIGN_OR_RETURN(decl, expr)                               \
    auto CT_CONCAT(ct_co_result_, __LINE__) = (expr);                    \
    if (!CT_CONCAT(ct_co_result_, __LINE__).ok())                        \
        co_return std::move(CT_CONCAT(ct_co_result_, __LINE__)).error(); \
    decl = std::move(CT_CONCAT(ct_co_result_, __LINE__)).value()
