#pragma once

#include <cstdint>
#include <limits>

namespace ct::base {

// a + b, held at the int64 bounds instead of wrapping: times and limits past the end of the
// clock read as "never" (or "always"), not as a date in the far past.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

// a - b, held at the int64 bounds the same way.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

}  // namespace ct::base
