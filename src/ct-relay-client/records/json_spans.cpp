/*
 * Checks JSON text against the grammar and hands out spans of its values, then walks and converts
 * those spans on request. scan_json comes first: Scanner recurses through the whole text, and the
 * later steps lean on what it proved, such as closed strings, colons after keys and paired
 * surrogates. Walking a container scans its entries again to find their borders, so no tree is
 * kept. Spans are views, so the scanned text must outlive them and stay unchanged. Spans built by
 * hand from unchecked text break the assumptions of the decoding code.
 */
#include "ct-relay-client/records/json_spans.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "ct-base/random.hpp"
#include "ct-base/utf.hpp"

namespace ct::relay_client {

using ct::base::Error;
using ct::base::Result;

namespace {

// Whether eight bytes hold only printable ASCII other than '"' and '\\' (no byte below
// 0x20, none from 0x80): each test sets a byte's top bit where the byte matches.
bool plain_word(const char* p) {
    std::uint64_t x;
    // Copying the bytes lets `p` have any alignment. Byte order does not matter, because the
    // result is only compared with zero. The caller must guarantee eight readable bytes.
    std::memcpy(&x, p, sizeof x);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // A zero byte minus 1 borrows and becomes 0xFF, which sets its top bit, while `~v` drops bytes
    // that had that bit already. The borrow can also mark a higher neighbour wrongly, but only
    // when a real match lies below it, so the test for any match stays exact.
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // The same trick with 0x20: 0x1F wraps to 0xFF and is marked, 0x20 becomes 0 and is not.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    const std::uint64_t special =
        zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\')) | below_space | (x & highs);
    return special == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the four hexadecimal digits at `p`, or -1.
long hex4(std::string_view s, std::size_t p) {
    if (p + 4 > s.size())
        return -1;
    const auto bytes = ct::base::from_hex(s.substr(p, 4));
    // The first byte is the high half: "20ac" gives 0x20 and 0xAC, joined to 0x20AC. The -1 for
    // bad digits cannot clash with a code unit, which lies in 0 to 0xFFFF.
    return bytes ? ((*bytes)[0] << 8) | (*bytes)[1] : -1;
}

// Checks one value starting at `pos_` and leaves `pos_` just after it.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    void skip_space() {
        while (pos_ < s_.size() && is_space(s_[pos_]))
            ++pos_;
    }
    bool at_end() const { return pos_ == s_.size(); }
    std::size_t pos() const { return pos_; }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    // Moves without a bounds check, so it is for a character already known to be there.
    void advance() { ++pos_; }

    // `depth` is the number of containers around this value. After an error `pos_` stays wherever
    // the check stopped, so the scanner cannot go on from there.
    Result<JsonSpan> value(std::size_t depth) {
        if (pos_ >= s_.size())
            return fault("a value");
        const std::size_t start = pos_;
        JsonSpan span;
        switch (s_[pos_]) {
            case '{':
                span.kind = JsonKind::object;
                CT_TRY(container(depth, '}'));
                break;
            case '[':
                span.kind = JsonKind::array;
                CT_TRY(container(depth, ']'));
                break;
            case '"': {
                span.kind = JsonKind::string;
                CT_ASSIGN_OR_RETURN(span.escaped, string());
                break;
            }
            case 't':
                span.kind = JsonKind::boolean;
                CT_TRY(literal("true"));
                break;
            case 'f':
                span.kind = JsonKind::boolean;
                CT_TRY(literal("false"));
                break;
            case 'n':
                span.kind = JsonKind::null;
                CT_TRY(literal("null"));
                break;
            // Any other first character is tried as a number, so a stray letter or a closing
            // bracket is reported as a missing value by number().
            default:
                span.kind = JsonKind::number;
                CT_TRY(number());
        }
        // The span keeps the quotes or brackets and leaves out surrounding space; functions that
        // want the content cut the first and last character off.
        span.text = s_.substr(start, pos_ - start);
        return span;
    }

    // The string at `pos_`; whether it held an escape.
    Result<bool> string() {
        // Skipped unchecked: callers must have seen the quote, or be reading text that was scanned
        // before.
        ++pos_;  // the opening quote
        bool escaped = false;
        // Each round passes a plain run and then deals with the one byte that ended it. For 20
        // plain characters and a closing quote, the word loop takes 16, the byte loop takes 4, and
        // the quote ends the string. After an escape or a multibyte character the next round
        // starts with whole words again.
        for (;;) {
            // The common case first: a run of plain ASCII, eight bytes at a time.
            while (pos_ + 8 <= s_.size() && plain_word(s_.data() + pos_))
                pos_ += 8;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++pos_;
            }
            if (pos_ >= s_.size())
                return fault("the end of a string");
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return escaped;
            }
            if (c < 0x20)
                return Error::invalid("control character in a string at byte " + std::to_string(pos_));
            if (c >= 0x80) {
                const ct::base::Utf8Char character = ct::base::decode_utf8_char(s_, pos_);
                if (!character.valid)
                    return Error::invalid("invalid UTF-8 at byte " + std::to_string(pos_));
                pos_ += character.length;
                continue;
            }
            escaped = true;
            CT_TRY(escape());
        }
    }

  private:
    Error fault(std::string_view expected) const {
        return Error::invalid("invalid JSON at byte " + std::to_string(pos_) + ": expected " + std::string(expected));
    }

    ct::base::Status container(std::size_t depth, char close) {
        // The outermost container has depth 0, so depths 0 to 126 pass, which makes 127 nested
        // containers; the next one is refused. This bounds the recursion between value() and
        // container().
        if (depth >= kJsonSpanMaxDepth)
            return Error::invalid("recursion limit exceeded at byte " + std::to_string(pos_));
        const bool object = close == '}';
        ++pos_;
        skip_space();
        // Only an empty container may close here. Inside the loop a closing bracket is accepted
        // after a value but not after a comma, so `[1,]` and `{"a":1,}` are refused.
        if (peek(close)) {
            ++pos_;
            return {};
        }
        for (;;) {
            if (object) {
                if (!peek('"'))
                    return fault("a key");
                // Keys are checked as strings but not compared, so repeated keys pass the scan;
                // named_members refuses them for the names it is given.
                CT_TRY(string());
                skip_space();
                if (!peek(':'))
                    return fault("`:`");
                ++pos_;
                skip_space();
            }
            CT_TRY(value(depth + 1));
            skip_space();
            if (peek(',')) {
                ++pos_;
                skip_space();
                continue;
            }
            if (peek(close)) {
                ++pos_;
                return {};
            }
            return fault(object ? "`,` or `}`" : "`,` or `]`");
        }
    }

    ct::base::Status escape() {
        ++pos_;  // the backslash
        if (pos_ >= s_.size())
            return fault("an escape");
        switch (s_[pos_]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++pos_;
                return {};
            case 'u': {
                // `pos_` stands on the 'u', so the digits start one further on, and the step of 5
                // below passes the 'u' and its four digits.
                const long unit = hex4(s_, pos_ + 1);
                if (unit < 0)
                    return fault("four hexadecimal digits");
                pos_ += 5;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return Error::invalid("unpaired surrogate at byte " + std::to_string(pos_));
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const long low = pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u'
                                         ? hex4(s_, pos_ + 2)
                                         : -1;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return Error::invalid("unpaired surrogate at byte " + std::to_string(pos_));
                    pos_ += 6;
                }
                return {};
            }
            default:
                return fault("an escape");
        }
    }

    ct::base::Status literal(std::string_view word) {
        // A remainder shorter than the word compares unequal. What follows the word is left to the
        // caller: in `truex` the `true` passes and the `x` is then refused.
        if (s_.substr(pos_, word.size()) != word)
            return fault("a value");
        pos_ += word.size();
        return {};
    }

    ct::base::Status number() {
        if (peek('-'))
            ++pos_;
        // A leading zero ends the integer part. For `01` the scan stops after the 0, and the
        // caller refuses the 1 as an unexpected character. Only the form is checked here; the
        // range is tested when span_i64 or span_u64 converts the number.
        if (peek('0')) {
            ++pos_;
        } else if (pos_ < s_.size() && is_digit(s_[pos_])) {
            while (pos_ < s_.size() && is_digit(s_[pos_]))
                ++pos_;
        } else {
            return fault("a value");
        }
        if (peek('.')) {
            ++pos_;
            if (!(pos_ < s_.size() && is_digit(s_[pos_])))
                return fault("a digit");
            while (pos_ < s_.size() && is_digit(s_[pos_]))
                ++pos_;
        }
        if (peek('e') || peek('E')) {
            ++pos_;
            if (peek('+') || peek('-'))
                ++pos_;
            if (!(pos_ < s_.size() && is_digit(s_[pos_])))
                return fault("a digit");
            while (pos_ < s_.size() && is_digit(s_[pos_]))
                ++pos_;
        }
        return {};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

std::string_view kind_name(JsonKind kind) {
    switch (kind) {
        case JsonKind::null: return "null";
        case JsonKind::boolean: return "boolean";
        case JsonKind::number: return "number";
        case JsonKind::string: return "string";
        case JsonKind::array: return "sequence";
        case JsonKind::object: return "map";
    }
    return "value";
}

// Walks the members or elements of a container span, one callback per entry.
template <class OnEntry>
ct::base::Status walk(const JsonSpan& container, JsonKind kind, std::string_view expected, OnEntry on_entry) {
    if (container.kind != kind)
        return invalid_kind(container, expected);
    // Scans the container's own text from its opening bracket. That text must come from an earlier
    // scan, which is why the bracket and the colons are stepped over without a test.
    Scanner scan(container.text);
    scan.advance();  // the opening bracket
    scan.skip_space();
    const char close = kind == JsonKind::object ? '}' : ']';
    if (scan.peek(close))
        return {};
    for (;;) {
        std::optional<JsonSpan> key;
        if (kind == JsonKind::object) {
            const std::size_t start = scan.pos();
            CT_ASSIGN_OR_RETURN(const bool escaped, scan.string());
            // The key's span keeps its quotes, like other string spans, so span_text can decode
            // it.
            key = JsonSpan{container.text.substr(start, scan.pos() - start), JsonKind::string, escaped};
            scan.skip_space();
            scan.advance();  // the colon
            scan.skip_space();
        }
        // Depth restarts at 1 whatever the real nesting was. That is no deeper than in the first
        // scan, so the limit cannot refuse here what passed there.
        CT_ASSIGN_OR_RETURN(const JsonSpan value, scan.value(1));
        // An error from the callback ends the walk at once and becomes its result.
        CT_TRY(on_entry(key, value));
        scan.skip_space();
        if (!scan.peek(','))
            return {};
        scan.advance();
        scan.skip_space();
    }
}

}  // namespace

Error missing_field(std::string_view key) { return Error::invalid("missing field `" + std::string(key) + "`"); }

Error invalid_kind(const JsonSpan& found, std::string_view expected) {
    return Error::invalid("invalid type: " + std::string(kind_name(found.kind)) + ", expected " +
                          std::string(expected));
}

Result<JsonSpan> scan_json(std::string_view text) {
    Scanner scan(text);
    scan.skip_space();
    CT_ASSIGN_OR_RETURN(const JsonSpan value, scan.value(0));
    scan.skip_space();
    // Only one value may stand in the text: `{} {}` is refused at the second brace.
    if (!scan.at_end())
        return Error::invalid("trailing characters at byte " + std::to_string(scan.pos()));
    return value;
}

Result<std::vector<JsonMember>> object_members(const JsonSpan& object) {
    std::vector<JsonMember> members;
    const auto take = [&](const std::optional<JsonSpan>& key, const JsonSpan& value) -> ct::base::Status {
        // Decoding copies the key, so it no longer depends on the scanned text; the value beside
        // it is still a view. The key is present because walk sets it for objects.
        CT_ASSIGN_OR_RETURN(std::string name, span_text(*key));
        members.push_back(JsonMember{std::move(name), value});
        return {};
    };
    CT_TRY(walk(object, JsonKind::object, "a map", take));
    return members;
}

Result<std::vector<JsonSpan>> array_elements(const JsonSpan& array) {
    std::vector<JsonSpan> elements;
    const auto take = [&](const std::optional<JsonSpan>&, const JsonSpan& value) -> ct::base::Status {
        elements.push_back(value);
        return {};
    };
    CT_TRY(walk(array, JsonKind::array, "a sequence", take));
    return elements;
}

Result<std::vector<std::optional<JsonSpan>>> named_members(const JsonSpan& object,
                                                            std::span<const std::string_view> names) {
    // One slot per name, at the same index, so callers can address members by their place in
    // `names`.
    std::vector<std::optional<JsonSpan>> found(names.size());
    const auto take = [&](const std::optional<JsonSpan>& key, const JsonSpan& value) -> ct::base::Status {
        // Keys are compared decoded; most hold no escape and are compared in place.
        std::string decoded;
        std::string_view name = key->text.substr(1, key->text.size() - 2);
        if (key->escaped) {
            CT_ASSIGN_OR_RETURN(decoded, span_text(*key));
            name = decoded;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != name)
                continue;
            if (found[i])
                return Error::invalid("duplicate field `" + std::string(names[i]) + "`");
            found[i] = value;
            // A key fills the first matching slot only, so a name listed twice in `names` would
            // leave its second slot empty.
            break;
        }
        return {};
    };
    CT_TRY(walk(object, JsonKind::object, "a map", take));
    return found;
}

Result<std::string> span_text(const JsonSpan& value) {
    if (value.kind != JsonKind::string)
        return invalid_kind(value, "a string");
    const std::string_view inner = value.text.substr(1, value.text.size() - 2);
    if (!value.escaped)
        return std::string(inner);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // The scanner has refused a string that ends inside an escape, so a character follows each
        // backslash here, and the digits after a 'u' are known to be valid.
        const char e = inner[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                char32_t cp = static_cast<char32_t>(hex4(inner, i + 1));
                // Leaves `i` on the last digit, and the loop's own step moves past it. The digits
                // of a low surrogate therefore start at i + 3, behind its backslash and 'u', and 6
                // more reach its last digit.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<char32_t>(hex4(inner, i + 3));
                    // Each half carries ten bits: for D83D and DE00, 0x3D << 10 is 0xF400 and the
                    // low part is 0x200, which with 0x10000 gives 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                ct::base::append_utf8(out, cp);
                break;
            }
            default: out.push_back(e);  // '"', '\\' and '/'
        }
    }
    return out;
}

Result<std::string_view> span_plain_text(const JsonSpan& value) {
    if (value.kind != JsonKind::string)
        return invalid_kind(value, "a string");
    if (value.escaped)
        return Error::invalid("invalid value: a string with an escape, expected a plain string");
    return value.text.substr(1, value.text.size() - 2);
}

namespace {

// The digits of an integer span (without its sign), refusing a fraction or an exponent.
Result<std::string_view> integer_digits(const JsonSpan& value, std::string_view width, bool& negative) {
    if (value.kind != JsonKind::number)
        return invalid_kind(value, width);
    std::string_view digits = value.text;
    // The scanner accepts no number without a digit, so `front` has a character to read and at
    // least one digit remains after the sign.
    negative = digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    // Judged by notation, not by value: `1.0` and `1e3` are refused although both are whole
    // numbers.
    if (digits.find_first_of(".eE") != std::string_view::npos)
        return Error::invalid("invalid type: floating point, expected " + std::string(width));
    return digits;
}

}  // namespace

Result<std::int64_t> span_i64(const JsonSpan& value) {
    bool negative = false;
    CT_ASSIGN_OR_RETURN(const std::string_view digits, integer_digits(value, "i64", negative));
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The magnitude is parsed unsigned because the lowest i64 has one that no positive i64 can
    // hold: 9223372036854775808 is allowed after a minus sign, and 9223372036854775807 is the most
    // without one.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
        return Error::invalid("invalid value: integer out of range, expected i64");
    if (!negative)
        return static_cast<std::int64_t>(magnitude);
    // Negating the largest negative magnitude as an i64 would overflow, so that case returns the
    // minimum directly. Smaller ones fit: `-5` becomes 5 and is negated.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> span_u64(const JsonSpan& value) {
    bool negative = false;
    CT_ASSIGN_OR_RETURN(const std::string_view digits, integer_digits(value, "u64", negative));
    // Refuses by the sign, not the value, so `-0` fails here while span_i64 reads it as 0.
    if (negative)
        return Error::invalid("invalid value: negative integer, expected u64");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars reports overflow in `ec`, so 18446744073709551616, one above the largest u64, is
    // refused rather than wrapped to 0.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return Error::invalid("invalid value: integer out of range, expected u64");
    return n;
}

Result<bool> span_bool(const JsonSpan& value) {
    if (value.kind != JsonKind::boolean)
        return invalid_kind(value, "a boolean");
    // The scanner gives this kind only to the exact words `true` and `false`, so one comparison
    // settles it.
    return value.text == "true";
}

}  // namespace ct::relay_client
