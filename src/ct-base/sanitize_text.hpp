// Cleaning of texts that a client supplies and that the owner later reads in a dialog or a
// record (a request's purpose, values shown in an approval prompt). Marks that hide or
// reorder text are dropped and every run of control characters and white space becomes one
// space, so that what the owner reads is what the session sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ct::base {

// Bidirectional controls and invisible marks, which the cleaning drops without trace.
bool is_hidden_mark(char32_t c) noexcept;

// Purposes and labels: the text cleaned, then cut to its first 300 UTF-16 code units (a
// surrogate pair cut in half ends in U+FFFD). Nothing for no text, and for a result shorter
// than 2 UTF-16 code units.
std::optional<std::string> sanitize_display_text(std::optional<std::string_view> text);

// Values quoted in an approval prompt: the text cleaned, whatever its length. The result
// holds no line break and no other control character.
std::string sanitize_prompt_text(std::string_view text);

// The text when it has at most n Unicode scalar values; otherwise its first n - 1 followed
// by "…", n in all. An n of 0 counts as 1.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace ct::base
