// UTF-8 and UTF-16 helpers. Limits on names, descriptions and paths count UTF-16 code
// units (a character beyond the BMP counts twice), so the counting and cutting rules live
// here once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ct-base/secret.hpp"

namespace ct::base {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One character of UTF-8 text, as decode_utf8_char reads it.
struct Utf8Char {
    char32_t code_point;  // U+FFFD for an ill-formed sequence
    std::size_t length;   // bytes consumed, at least 1
    bool valid;
};

// Decodes the character at byte `pos` (< size). An ill-formed sequence consumes its maximal
// valid prefix (at least one byte), so that each maximal ill-formed subsequence counts as one
// U+FFFD.
Utf8Char decode_utf8_char(std::string_view utf8, std::size_t pos) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Decodes UTF-16 code units to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string decode_utf16_lossy(std::u16string_view units);

// Encodes UTF-8 text as UTF-16 code units; ill-formed input is first decoded lossily.
std::u16string encode_utf16(std::string_view utf8);

// UTF-8 text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to secret text: no unwiped copy of the bytes is made.
void append_utf8_lossy(SecretString& out, std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Whether well-formed UTF-8 text holds a control character: one below U+0020, or one from
// U+007F to U+009F.
bool has_control_character(std::string_view utf8) noexcept;

// The number of UTF-16 code units of the text (ill-formed input counted as its lossy form).
std::size_t utf16_length(std::string_view utf8);

// The text cut to at most max_units UTF-16 code units. A character whose surrogate pair
// would be split by the cut leaves a lone high surrogate, which decodes to U+FFFD.
std::string truncate_utf16(std::string_view utf8, std::size_t max_units);

// The text cut to its first max_chars Unicode scalar values (ill-formed input read lossily).
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space characters at either end. Expects well-formed UTF-8;
// ill-formed bytes are not white space and stay.
std::string_view trim_white_space(std::string_view utf8) noexcept;

}  // namespace ct::base
