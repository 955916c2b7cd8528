// UTF-8 and UTF-16 helpers. Limits on names, descriptions and paths count UTF-16 code
// units, as the Windows original did, so the counting and cutting rules live here once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ct::base {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Decodes UTF-16 code units to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string decode_utf16_lossy(std::u16string_view units);

// Encodes UTF-8 text as UTF-16 code units; ill-formed input is first decoded lossily.
std::u16string encode_utf16(std::string_view utf8);

// UTF-8 text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The number of UTF-16 code units of the text (ill-formed input counted as its lossy form).
std::size_t utf16_length(std::string_view utf8);

// The text cut to at most max_units UTF-16 code units. A character whose surrogate pair
// would be split by the cut leaves a lone high surrogate, which decodes to U+FFFD.
std::string truncate_utf16(std::string_view utf8, std::size_t max_units);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space characters at either end. Expects well-formed UTF-8;
// ill-formed bytes are not white space and stay.
std::string_view trim_white_space(std::string_view utf8) noexcept;

}  // namespace ct::base
