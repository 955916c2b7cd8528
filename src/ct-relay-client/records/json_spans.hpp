// A JSON scanner over text held in memory that reports where each value stands instead of
// building a value tree. Envelopes travel through the relay client as the exact bytes they
// came in, and some of their keys may hold no escape at all; a value tree can say neither.
// The scanner checks the whole grammar (one value, only space, tab, LF or CR around it, UTF-8,
// at most 127 nested containers) before anything of the text is used. Its errors name a rule
// and, at most, a key the caller named; never a value of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"

namespace ct::relay_client {

inline constexpr std::size_t kJsonSpanMaxDepth = 127;

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// One JSON value: its exact text from its first to its last character, what kind it is, and
// for a string whether any backslash escape stands in it. A view into the scanned text.
struct JsonSpan {
    std::string_view text;
    JsonKind kind = JsonKind::null;
    bool escaped = false;
};

// A member of an object: its key decoded, its value's span.
struct JsonMember {
    std::string key;
    JsonSpan value;
};

// The one value of a whole text, checked throughout.
ct::base::Result<JsonSpan> scan_json(std::string_view text);

// The members of an object, in the order they stand; every repetition kept.
ct::base::Result<std::vector<JsonMember>> object_members(const JsonSpan& object);

// The elements of an array, in order.
ct::base::Result<std::vector<JsonSpan>> array_elements(const JsonSpan& array);

// The members of an object that a record names: the span of each name in the table's
// order, none where it is missing. A named key that stands twice refuses the object
// ("duplicate field `k`"); every other key is skipped and not kept.
ct::base::Result<std::vector<std::optional<JsonSpan>>> named_members(const JsonSpan& object,
                                                                      std::span<const std::string_view> names);

// Values of a span, each refusing a value of another kind.
// A JSON string with its escapes decoded.
ct::base::Result<std::string> span_text(const JsonSpan& value);
// A JSON string without any backslash escape: the characters between its quotes, in place.
ct::base::Result<std::string_view> span_plain_text(const JsonSpan& value);
// A number without fraction or exponent within the signed 64-bit range.
ct::base::Result<std::int64_t> span_i64(const JsonSpan& value);
// A number without sign, fraction or exponent within the unsigned 64-bit range.
ct::base::Result<std::uint64_t> span_u64(const JsonSpan& value);
ct::base::Result<bool> span_bool(const JsonSpan& value);

// "missing field `k`", "invalid type: <kind>, expected <what>".
ct::base::Error missing_field(std::string_view key);
ct::base::Error invalid_kind(const JsonSpan& found, std::string_view expected);

}  // namespace ct::relay_client
