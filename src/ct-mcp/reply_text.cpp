/*
 * Finds the result inside a reply line without building a JSON tree, and lays JSON text out with
 * indentation. scan_reply_line drives a CanonicalScan, whose single cursor moves forward through
 * the line; the first thing the tree might read or write differently ends the scan with nothing,
 * and the caller has to parse the line instead. The result comes back as a position and length in
 * the line, not as a copy. append_indented checks nothing and relies on well-formed text; it drops
 * white space between tokens, which the scan lets through.
 */
#include "ct-mcp/reply_text.hpp"

#include <cstring>

#include "ct-base/json_escape.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"

namespace ct::mcp {

namespace {

// Each check below answers "the tree reads this and writes it back as these same bytes";
// a false is no verdict on the line, only a hand-over to the tree.
class CanonicalScan {
  public:
    // Holds a view only, so the text must outlive the scan. A failed check may leave the cursor in
    // the middle of a value and nothing winds it back: after a false the scan is over. Only `take`
    // leaves the cursor in place when it fails.
    explicit CanonicalScan(std::string_view text) : text_(text) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ == text_.size(); }
    bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    void skip_white_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    bool take(char c) {
        if (!next_is(c))
            return false;
        ++pos_;
        return true;
    }

    // A member name without escapes (so that its bytes are the name the tree compares).
    bool plain_name(std::string_view& name) {
        // The cursor must be on the opening quote. For `"id"` at position 5, `start` is 6 and the
        // cursor ends at 9, so the name is 9 - 1 - 6 = 2 bytes long.
        const std::size_t start = pos_ + 1;
        if (!string())
            return false;
        name = text_.substr(start, pos_ - 1 - start);
        return name.find('\\') == std::string_view::npos;
    }

    // A value whose containers open at nesting `level` (the line's own object is level 1).
    bool value(std::size_t level) {
        if (pos_ >= text_.size())
            return false;
        // The first byte decides the kind. Anything unknown falls to integer(), which fails when
        // it finds no digit; this also catches the missing value in `[1,]`.
        switch (text_[pos_]) {
            case '{':
                return object(level);
            case '[':
                return array(level);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return integer();
        }
    }

    // An integer the tree keeps as an integer: no fraction or exponent, no minus zero, in
    // the range of its signed (with a minus) or unsigned (without) 64-bit form.
    bool integer() {
        const bool negative = take('-');
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        const std::string_view digits = text_.substr(start, pos_ - start);
        // Refuses a lone `-`, leading zeros as in `007`, and `-0`; a plain `0` passes.
        if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative)))
            return false;
        if (next_is('.') || next_is('e') || next_is('E'))
            return false;
        std::uint64_t magnitude = 0;
        for (const char d : digits) {
            const auto digit = static_cast<std::uint64_t>(d - '0');
            // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit
            // 5 passes and gives the largest 64-bit value, while for a 6 the limit drops to
            // 1844674407370955160 and the number is refused.
            if (magnitude > (UINT64_MAX - digit) / 10)
                return false;
            magnitude = magnitude * 10 + digit;
        }
        // The negative range reaches one further than the positive: -9223372036854775808 passes
        // and -9223372036854775809 does not.
        if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
            return false;
        last_integer_ = negative ? std::nullopt : std::optional<std::uint64_t>(magnitude);
        return true;
    }

    // The unsigned value of the integer read last; none after a negative one.
    std::optional<std::uint64_t> last_unsigned() const { return last_integer_; }

  private:
    bool literal(std::string_view word) {
        // Near the end of the text substr gives fewer bytes, which then differ from the word. What
        // follows the word is left to the caller: `truex` fails there, for want of a comma or
        // closing bracket.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool object(std::size_t level) {
        // The levels also bound the recursion between value(), object() and array(), so deeply
        // nested input cannot exhaust the stack.
        if (level > ct::base::json::kDefaultMaxDepth)
            return false;
        ++pos_;
        skip_white_space();
        if (take('}'))
            return true;
        std::string_view previous;
        for (bool first = true;; first = false) {
            skip_white_space();
            std::string_view name;
            // Reached again after a comma, so a trailing comma as in `{"a":1,}` fails here.
            if (!next_is('"') || !plain_name(name))
                return false;
            // The tree's objects are maps in byte order of their names: text in another order,
            // or naming a member twice, would not come back the same.
            if (!first && !(previous < name))
                return false;
            previous = name;
            skip_white_space();
            if (!take(':'))
                return false;
            skip_white_space();
            if (!value(level + 1))
                return false;
            skip_white_space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool array(std::size_t level) {
        if (level > ct::base::json::kDefaultMaxDepth)
            return false;
        ++pos_;
        skip_white_space();
        if (take(']'))
            return true;
        for (;;) {
            skip_white_space();
            if (!value(level + 1))
                return false;
            skip_white_space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }

    // A string the writer would write with these very bytes: well-formed UTF-8 as it is, and
    // only the escapes the writer itself uses (the short ones, and \u00xx in lower case for
    // the other control characters).
    bool string() {
        // Steps over the opening quote, which the caller has already seen; on success the cursor
        // is just past the closing one.
        ++pos_;
        while ((pos_ = ct::base::json::plain_ascii_end(text_, pos_)) < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // A raw control character is not allowed inside a JSON string; the writer would have
            // escaped it.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!escape())
                    return false;
            } else if (c < 0x80) {
                // Other ASCII bytes at which the fast run stopped need no escape and are taken as
                // they are.
                ++pos_;
            } else {
                const ct::base::Utf8Char decoded = ct::base::decode_utf8_char(text_, pos_);
                if (!decoded.valid)
                    return false;
                pos_ += decoded.length;
            }
        }
        return false;
    }

    bool escape() {
        // A backslash as the last byte has nothing to escape. The check also keeps the substr
        // below from starting beyond the end of the text.
        if (pos_ + 1 >= text_.size())
            return false;
        switch (text_[pos_ + 1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                pos_ += 2;
                return true;
            case 'u':
                break;
            // Other escapes, such as `\/`, are valid JSON, but the writer would write the plain
            // character.
            default:
                return false;
        }
        const std::string_view hex = text_.substr(pos_ + 2, 4);
        if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1'))
            return false;
        const char low = hex[3];
        const bool is_hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
        if (!is_hex)
            return false;
        const int code = (hex[2] - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
        // These have short escapes, which the writer uses instead.
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
            return false;
        // The backslash, the `u` and four digits.
        pos_ += 6;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Empty after a negative number, which is how a negative id is told from a usable one.
    std::optional<std::uint64_t> last_integer_;
};

template <typename Text>
void append_indentation(Text& out, std::size_t depth) {
    out.append(depth * 2, ' ');
}

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// For `{"id":7,"ok":true,"result":[1]}` this gives id 7, position 27, length 3 and the array mark.
// The position refers to `line`, so it is of use only while those bytes exist. The line's own
// members may come in any order, unlike those of nested objects, because only the bytes of the
// result are passed on.
std::optional<ScannedReply> scan_reply_line(std::string_view line) {
    CanonicalScan scan(line);
    scan.skip_white_space();
    if (!scan.take('{'))
        return std::nullopt;
    std::optional<std::uint64_t> id;
    std::optional<bool> ok;
    std::optional<ScannedReply> result;
    bool id_seen = false;
    scan.skip_white_space();
    if (scan.take('}'))
        return std::nullopt;
    for (;;) {
        scan.skip_white_space();
        std::string_view name;
        if (!scan.next_is('"') || !scan.plain_name(name))
            return std::nullopt;
        scan.skip_white_space();
        if (!scan.take(':'))
            return std::nullopt;
        scan.skip_white_space();
        const std::size_t start = scan.pos();
        if (name == "id") {
            // A second `id` is handed over, as is a negative or fractional one.
            if (id_seen || !scan.integer() || !scan.last_unsigned())
                return std::nullopt;
            id_seen = true;
            id = scan.last_unsigned();
        } else if (name == "ok") {
            if (ok)
                return std::nullopt;
            // Looks at the first byte before reading the value, so `ok` is either true or unset
            // and its presence alone is enough in the final check.
            if (scan.next_is('t') && scan.value(2)) {
                ok = true;
            } else {
                return std::nullopt;  // false (a failure, read by the tree) or not a boolean
            }
        } else if (name == "result") {
            if (result || !scan.value(2))
                return std::nullopt;
            // The id is 0 for now because it may come later in the line; it is filled in once the
            // whole line has passed.
            result = ScannedReply{0, start, scan.pos() - start, line[start] == '['};
        } else if (name == "op") {
            // A line that has an `op` member is left to the tree, whatever its value.
            return std::nullopt;
        } else if (!scan.value(2)) {
            return std::nullopt;
        }
        scan.skip_white_space();
        if (scan.take('}'))
            break;
        if (!scan.take(','))
            return std::nullopt;
    }
    scan.skip_white_space();
    // Bytes after the closing brace, or a missing `id`, `ok` or `result`, also hand the line over.
    if (!scan.at_end() || !id || !ok || !result)
        return std::nullopt;
    result->id = *id;
    return result;
}

template <typename Text>
void append_indented(std::string_view text, Text& out) {
    // An estimate to save reallocations: half as much again for line breaks and indentation.
    // Longer output still fits, as the string grows.
    out.reserve(out.size() + text.size() + text.size() / 2 + 16);
    // Counts the open brackets. They must be balanced in `text`, since a closing one at depth 0
    // would wrap this unsigned count.
    std::size_t depth = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Takes and returns a position instead of moving `i`, so the code below can look past an
    // opening bracket without using up the white space.
    const auto skip_white_space = [&](std::size_t at) {
        while (at < n && is_json_white_space(text[at]))
            ++at;
        return at;
    };
    while ((i = skip_white_space(i)) < n) {
        const char c = text[i];
        switch (c) {
            case '{':
            case '[': {
                const std::size_t next = skip_white_space(i + 1);
                // An empty container stays on one line, and white space inside it goes: `[ ]`
                // becomes `[]`. The depth does not change, as both brackets are written here.
                if (next < n && text[next] == (c == '{' ? '}' : ']')) {
                    out.push_back(c);
                    out.push_back(text[next]);
                    i = next + 1;
                    break;
                }
                out.push_back(c);
                out.push_back('\n');
                append_indentation(out, ++depth);
                ++i;
                break;
            }
            case '}':
            case ']':
                out.push_back('\n');
                // The depth drops before the indentation is written, so the closing bracket lines
                // up with the line that opened it.
                append_indentation(out, --depth);
                out.push_back(c);
                ++i;
                break;
            case ',':
                out.append(",\n");
                append_indentation(out, depth);
                ++i;
                break;
            case ':':
                out.append(": ");
                ++i;
                break;
            case '"': {
                // Copied as it is up to the closing quote; an escape's second byte is never
                // taken for one.
                std::size_t end = i + 1;
                for (;;) {
                    const void* found = std::memchr(text.data() + end, '"', n - end);
                    if (found == nullptr) {
                        end = n;
                        break;
                    }
                    end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
                    std::size_t backslashes = 0;
                    // An even number of backslashes before a quote are escaped backslashes, so the
                    // quote closes the string: `"a\\"` ends at its last quote. An odd number
                    // escapes the quote, as in `"a\"b"`, and the search goes on behind it. The
                    // count stops at the opening quote.
                    while (end - backslashes > i + 1 && text[end - backslashes - 1] == '\\')
                        ++backslashes;
                    ++end;
                    if (backslashes % 2 == 0)
                        break;
                }
                out.append(text.data() + i, end - i);
                i = end;
                break;
            }
            default: {
                std::size_t end = i;
                // Numbers and literals are copied unread. The byte at `i` is none of the stop
                // bytes, as those are handled above, so at least one byte is taken and the loop
                // moves on.
                while (end < n && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                       !is_json_white_space(text[end]))
                    ++end;
                out.append(text.data() + i, end - i);
                i = end;
                break;
            }
        }
    }
}

// The template's body is in this source file, so other sources can link only to the output types
// instantiated here; a further type needs a line of its own.
template void append_indented(std::string_view text, std::string& out);
template void append_indented(std::string_view text, ct::base::json::String& out);

}  // namespace ct::mcp
