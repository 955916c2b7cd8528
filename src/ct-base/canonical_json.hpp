// The canonical JSON text (RFC 8785, JSON Canonicalization Scheme) that every remote digest
// and signature covers: no white space, members ordered by the UTF-16 code units of their
// names, numbers as IEEE 754 doubles in the ECMAScript form, strings with the minimal escapes.
// A value unfit for that form fails with the remote code "invalid_json": a NaN or an infinity,
// an integer outside ±(2^53 − 1) (it would not survive a peer's double), text that is not
// valid UTF-8, or containers nested deeper than the strict reader accepts.
#pragma once

#include <string>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::base::json {

// The largest integer magnitude the canonical form admits: 2^53 − 1.
inline constexpr std::int64_t kMaxCanonicalInteger = 9007199254740991;

Result<std::string> write_canonical(const Json& value);
Result<std::string> write_canonical(const OrderedJson& value);

// A finite double in the ECMAScript Number-to-String form ("1e+21", "1e-7", "0.000001", "0"
// for -0). Callers check finiteness first.
std::string format_ecmascript_number(double value);

}  // namespace ct::base::json
