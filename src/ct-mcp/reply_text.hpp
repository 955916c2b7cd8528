// A helper reply line read as text: one pass finds its id and result and checks the whole
// line, and the result's indented form is written from the text itself. A list of many
// credentials is megabytes of JSON; a tree of it costs far more than the answer it serves.
// Only lines this reading can vouch for take this road; every other line is read as a tree,
// which stays the one judge of what is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

// Where a successful reply's parts lie in its line.
struct ScannedReply {
    std::uint64_t id = 0;
    std::size_t result_offset = 0;
    std::size_t result_size = 0;
    bool result_is_array = false;
};

// The id and result of `line` (trimmed), when the line is an object whose "id" is an
// unsigned integer, whose "ok" is true and which has a "result", and when the whole line is
// JSON the strict reader accepts written in the form the tree's writer gives back byte for
// byte: members in ascending byte order and each name once, integers only, strings escaped
// as the writer escapes them, names without escapes. None otherwise (also for a line with
// an "op", which is a notification): such a line is for the tree to read.
std::optional<ScannedReply> scan_reply_line(std::string_view line);

// Appends JSON text that scan_reply_line vouched for (a result it found) with line breaks and
// two-space indentation: the bytes of the parsed value's indented form. Into an ordinary
// string, or straight into the JSON string of a tool result's text.
template <typename Text>
void append_indented(std::string_view text, Text& out);
extern template void append_indented(std::string_view text, std::string& out);
extern template void append_indented(std::string_view text, ct::base::json::String& out);

// A reply's result as the helper wrote it, kept in the line it came in (wiping storage: a
// result can hold a secret).
struct ResultText {
    ct::base::SecretBuffer line;
    std::size_t offset = 0;
    std::size_t size = 0;

    std::string_view view() const { return line.view().substr(offset, size); }
};

}  // namespace ct::mcp
