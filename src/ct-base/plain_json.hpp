// A reader for JSON text that is already in its plainest form, for checks that walk many
// stored records (the audit chain and its mirror lines) and would otherwise build a tree of
// each only to write it out again.
//
// The plain form is a subset of what the strict reader accepts, chosen so that the text
// alone settles every question those checks ask:
//   - an object at the top, no white space anywhere, at most kPlainMaxDepth nested containers;
//   - strings and member names of printable ASCII (0x20–0x7e) without '"' or '\\', so no
//     escape and no UTF-8 question arises;
//   - every object's names in strictly ascending byte order (so none is repeated);
//   - numbers are integers: "0", or up to 15 digits without a leading zero, with an optional
//     minus sign (so never "-0", a fraction, an exponent, nor a value beyond 2^53 − 1);
//   - true, false, null and arrays of such values.
// For text in this form: the strict reader (base::json::parse) accepts it without a repeated
// key, and both the canonical writer and write_compact give back the very same text from the
// value it yields; two such texts (or member values of them) are the same JSON value, as
// same_json_value compares, exactly when they are the same bytes. Text outside the form
// tells nothing: the caller reads it the full way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ct::base::json {

inline constexpr std::size_t kPlainMaxDepth = 32;

// One top-level member: its name (without quotes) and its value's text as it stands.
struct PlainMember {
    std::string_view name;
    std::string_view value;
};

// Whether `text` is an object in the plain form; when it is, `members` holds its top-level
// members in text order (which is ascending name order). `members` is cleared first.
bool read_plain_object(std::string_view text, std::vector<PlainMember>& members);

// Whether `text` could stand as a string's contents in the plain form.
bool is_plain_text(std::string_view text) noexcept;

// The member named `name` among members read by read_plain_object; none when absent.
const PlainMember* find_plain_member(const std::vector<PlainMember>& members, std::string_view name) noexcept;

// A member value's text read as a non-negative integer; none for any other value (a negative
// integer included).
std::optional<std::uint64_t> plain_whole_number(std::string_view value) noexcept;

// A member value's text read as a string's contents; none for any other value.
std::optional<std::string_view> plain_text_value(std::string_view value) noexcept;

}  // namespace ct::base::json
