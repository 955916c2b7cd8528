// Reading compact JSON texts as spans, without building their trees: whether a stored text is
// already in canonical form, whether two texts hold the same value member for member, and a
// canonical text with one top-level member cut out. These answer "yes" only where the answer
// is plain from the bytes; every "no" sends the caller back to the tree and the canonical
// writer, so a "no" is never an error of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ct::records {

// True only if the canonical writer, given the strict reader's tree of `text`, writes `text`
// back byte for byte: no white space; object names without escapes or characters from U+E000
// up (so byte order is UTF-16 order), strictly increasing; strings valid UTF-8, escaped as the
// writer escapes; numbers integers in plain form within ±(2^53 − 1), no "-0"; nesting within
// a small depth. False for some canonical texts too (a fraction, a deeper nesting).
bool plainly_canonical(std::string_view text);

// True only if the two compact texts read as the same value with each string, number and
// literal written in the same bytes, object members in any order and each name once. False
// for white space, an unreadable text, a repeated name or deep nesting.
bool same_value_text(std::string_view a, std::string_view b);

// `stored` without its top-level member `name`, when `stored` is plainly canonical, holds an
// object with that member and holds the same value as `written` (same_value_text): then it is
// what the canonical writer makes of `written`'s tree without that member. Nothing otherwise.
std::optional<std::string> canonical_text_without_member(std::string_view stored, std::string_view written,
                                                         std::string_view name);

}  // namespace ct::records
