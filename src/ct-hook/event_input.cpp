/*
 * Parses JSON text in one recursive pass into small tagged values that point either into the text
 * or into storage the document owns. Control runs from parse_event into the reader's value(),
 * which picks a branch by the first byte and comes back to itself through arrays and objects. The
 * readers share one position, and a false from one of them abandons the whole parse. Elements and
 * members are gathered on two stacks shared by the nesting levels, then copied to a heap block of
 * exact size when their container closes. The accessors rely on what the reader set up: the kind
 * says what the untyped pointer means, and lookup needs the sorted members that object() leaves.
 */
#include "ct-hook/event_input.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "ct-base/json_escape.hpp"
#include "ct-base/json_unescape.hpp"

namespace ct::hook {

// The flag is set by number() only for a plain run of digits that fits, so 7 gives 7, while 7.0,
// 7e0 and -7 give nothing although they are valid numbers.
std::optional<std::uint64_t> EventValue::unsigned_integer() const noexcept {
    if (kind_ != Kind::number || !flag_)
        return std::nullopt;
    return size_;
}

// The kind is tested before the cast because strings, arrays and objects share the same untyped
// pointer, and for a number the size field holds its value and not a length.
std::string_view EventValue::text() const noexcept {
    if (kind_ != Kind::string)
        return {};
    return {static_cast<const char*>(data_), static_cast<std::size_t>(size_)};
}

std::span<const EventValue> EventValue::elements() const noexcept {
    if (kind_ != Kind::array)
        return {};
    return {static_cast<const EventValue*>(data_), static_cast<std::size_t>(size_)};
}

std::span<const EventMember> EventValue::members() const noexcept {
    if (kind_ != Kind::object)
        return {};
    return {static_cast<const EventMember*>(data_), static_cast<std::size_t>(size_)};
}

// Binary search, correct only because object() stored the members sorted and without repeats under
// the same byte comparison. A value that is no object yields an empty span, so the search ends at
// once with null.
const EventValue* EventValue::find(std::string_view key) const noexcept {
    const auto all = members();
    const auto it = std::lower_bound(all.begin(), all.end(), key,
                                     [](const EventMember& m, std::string_view k) { return m.key < k; });
    return it != all.end() && it->key == key ? &it->value : nullptr;
}

UnescapedText::UnescapedText(UnescapedText&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

UnescapedText& UnescapedText::operator=(UnescapedText&& other) noexcept {
    if (this != &other) {
        // The old bytes must be wiped before the next line, as assigning the pointer frees the old
        // block without clearing it.
        wipe();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

UnescapedText::~UnescapedText() { wipe(); }

// The block is left uninitialised. Only the first size_ bytes get wiped later, so whoever writes
// here has to report the new end through written_to().
void UnescapedText::make(std::size_t capacity) {
    wipe();
    bytes_ = std::make_unique_for_overwrite<char[]>(capacity);
    size_ = 0;
}

void UnescapedText::wipe() noexcept {
    if (bytes_ != nullptr)
        ct::base::secure_wipe(bytes_.get(), size_);
    size_ = 0;
}

EventDocument::EventDocument() = default;
EventDocument::EventDocument(EventDocument&&) noexcept = default;
EventDocument& EventDocument::operator=(EventDocument&&) noexcept = default;
EventDocument::~EventDocument() = default;

namespace {

bool event_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool event_digit(char c) { return c >= '0' && c <= '9'; }

// The first offset at or after `i` whose byte ends or escapes a string or is a control
// character, or the text's size: the plain bytes before it, of any script, are passed 16 at a
// time (a 100 KB file write is one string).
std::size_t event_string_stop(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
        // Bit k of the mask stands for byte k of the block, so a lowest set bit of 3 means the
        // stop is at i + 3. The zero test comes first because counting trailing zeros of 0 is
        // undefined.
        if (const unsigned special = ct::base::json::escape_detail::classify(text.data() + i).special; special != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(special));
    }
#endif
    for (; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, would
        // compare below 0x20, and non-ASCII text would be taken for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20)
            return i;
    }
    return n;
}

// Writes at a place that is known to have room: the document's unescaped text.
struct UnescapedWriter {
    char* at;
    void push_back(char c) { *at++ = c; }
};

// Whether the number token `token` (already known to follow the JSON grammar) is finite as a
// double, the range the strict reader allows. Only a value beyond the largest double is out of
// range: one too small for a double reads as zero or a subnormal there, which is allowed.
bool finite_number(std::string_view token) {
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // On a range error from_chars leaves `value` untouched and reports the same code for too large
    // and too small, so the digits have to be examined to tell the two apart.
    if (ec != std::errc::result_out_of_range)
        return ec == std::errc() && end == token.data() + token.size();
    // Out of range one way or the other: the decimal exponent of the first non-zero digit says
    // which (overflow needs it at 308 or more, underflow at -324 or less).
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long int_digits = 0;
    long long leading_zeros = 0;
    bool nonzero = false;
    for (; i < token.size() && event_digit(token[i]); ++i) {
        if (token[i] != '0')
            nonzero = true;
        if (nonzero)
            ++int_digits;
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && event_digit(token[i]); ++i) {
            // Once a non-zero digit has been seen, further fraction digits cannot move the leading
            // digit's place; only the zeros directly after the point, before that digit, count.
            if (nonzero)
                continue;
            if (token[i] != '0')
                nonzero = true;
            else
                ++leading_zeros;
        }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        const bool negative = token[i] == '-';
        if (token[i] == '-' || token[i] == '+')
            ++i;
        for (; i < token.size(); ++i) {
            // The cap keeps an exponent of any length from overflowing the arithmetic, and it is
            // still far beyond what a double can hold, so the sign of the result below is
            // unaffected unless the token itself has about as many digits.
            exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
        }
        if (negative)
            exponent = -exponent;
    }
    // Decimal place of the first non-zero digit. For 12e400 it is 400 + 2 - 1 = 401, an overflow,
    // so the token is refused; for 0.05e-400 it is -400 - 1 - 1 = -402, an underflow, so it is
    // accepted. The sign alone decides because values near zero magnitude never reach this point.
    const long long magnitude = int_digits > 0 ? exponent + int_digits - 1 : exponent - leading_zeros - 1;
    return magnitude < 0;
}

}  // namespace

// Recursive descent over one text, used for a single document() call. Each reading method starts
// at pos_ and on success leaves it just behind what it consumed. After a failure neither the
// position, the stacks nor the output value is restored, so nothing may be read on from there.
class EventReader {
  public:
    EventReader(std::string_view text, std::size_t max_depth, EventDocument& doc)
        : text_(text), max_depth_(max_depth), doc_(doc) {}

    bool document() {
        if (!value(doc_.root_, 0))
            return false;
        skip_space();
        // Anything but white space behind the value fails here, so "1 2" is refused.
        return pos_ == text_.size();
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() && event_space(text_[pos_]))
            ++pos_;
    }

    bool literal(std::string_view word) {
        // substr shortens itself at the end of the text, so a cut-off "tru" simply compares
        // unequal. What follows the word is left to the caller: in "truex" the x is refused by the
        // check for a comma, a closing bracket or the end.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool value(EventValue& out, std::size_t depth) {
        skip_space();
        if (pos_ >= text_.size())
            return false;
        switch (text_[pos_]) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                std::string_view s;
                if (!string(s))
                    return false;
                out.kind_ = EventValue::Kind::string;
                out.data_ = s.data();
                out.size_ = s.size();
                return true;
            }
            case 't':
                out.kind_ = EventValue::Kind::boolean;
                out.flag_ = true;
                return literal("true");
            case 'f':
                out.kind_ = EventValue::Kind::boolean;
                out.flag_ = false;
                return literal("false");
            case 'n':
                out.kind_ = EventValue::Kind::null;
                return literal("null");
            default:
                // Every other byte lands here, including a stray ']' after a trailing comma;
                // number() refuses it because it needs a digit or a minus sign followed by one.
                return number(out);
        }
    }

    bool number(EventValue& out) {
        const std::size_t start = pos_;
        const std::size_t n = text_.size();
        std::size_t i = pos_;
        const bool negative = i < n && text_[i] == '-';
        if (negative)
            ++i;
        if (i >= n || !event_digit(text_[i]))
            return false;
        // A leading zero stands alone. For "01" the token is just "0", and the remaining 1 then
        // fails the caller's check of the next character.
        if (text_[i] == '0')
            ++i;
        else
            while (i < n && event_digit(text_[i]))
                ++i;
        bool integer = true;
        if (i < n && text_[i] == '.') {
            integer = false;
            ++i;
            if (i >= n || !event_digit(text_[i]))
                return false;
            while (i < n && event_digit(text_[i]))
                ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
            integer = false;
            ++i;
            if (i < n && (text_[i] == '+' || text_[i] == '-'))
                ++i;
            if (i >= n || !event_digit(text_[i]))
                return false;
            while (i < n && event_digit(text_[i]))
                ++i;
        }
        pos_ = i;
        const std::string_view token = text_.substr(start, i - start);
        out.kind_ = EventValue::Kind::number;
        out.flag_ = false;
        // The value is kept only on this path. 18446744073709551615 still fits and is stored; one
        // more does not, and falls through to the range check as a double.
        if (integer && !negative) {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size()) {
                out.flag_ = true;
                out.size_ = v;
                return true;
            }
        }
        // A negative integer that fits is accepted without storing its value, so it stays a number
        // for which unsigned_integer() gives nothing.
        if (integer && negative) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size())
                return true;
        }
        // An integer too large for 64 bits is read as a double, as every fraction is.
        return finite_number(token);
    }

    // The string at the position (its opening quote), unescaped.
    bool string(std::string_view& out) {
        const std::size_t start = pos_ + 1;
        std::size_t i = event_string_stop(text_, start);
        if (i >= text_.size())
            return false;
        if (text_[i] == '"') {
            // No escape before the closing quote: the result is a view into the input and nothing
            // is copied.
            out = text_.substr(start, i - start);
            pos_ = i + 1;
            return true;
        }
        if (text_[i] != '\\')
            return false;  // a control character
        // Room for every string from here on: each is written out no longer than it stands.
        UnescapedText& arena = doc_.unescaped_;
        // Made at most once per document, since a second block would leave earlier views dangling.
        // The capacity runs from this string's first byte to the end of the text, and later
        // strings lie inside that stretch, so the unchecked writes below stay within it.
        if (!arena.made())
            arena.make(text_.size() - start);
        char* const begin = arena.end();
        UnescapedWriter writer{begin};
        std::memcpy(writer.at, text_.data() + start, i - start);
        writer.at += i - start;
        for (;;) {
            // At a backslash.
            i = ct::base::json::append_unescaped(text_, i, writer);
            // Zero can only mean a bad escape: `i` was at a backslash behind an opening quote, so
            // a real next offset is larger. The bytes written so far are reported before leaving,
            // so that the wipe covers them.
            if (i == 0) {
                arena.written_to(writer.at);
                return false;
            }
            const std::size_t stop = event_string_stop(text_, i);
            std::memcpy(writer.at, text_.data() + i, stop - i);
            writer.at += stop - i;
            i = stop;
            if (i >= text_.size() || text_[i] != '\\')
                break;
        }
        // Reported before the closing quote is checked, so a string that breaks off at a control
        // character or at the end of the text is wiped as well.
        arena.written_to(writer.at);
        if (i >= text_.size() || text_[i] != '"')
            return false;
        pos_ = i + 1;
        out = std::string_view(begin, static_cast<std::size_t>(writer.at - begin));
        return true;
    }

    bool array(EventValue& out, std::size_t depth) {
        // The root has depth 0, so with a limit of 2 "[[1]]" is read and "[[[1]]]" is not; a limit
        // of 0 allows no container at all. The check also bounds the recursion.
        if (depth >= max_depth_)
            return false;
        ++pos_;
        // Marks where this array's elements begin on the shared stack. In "[1,[2,3],4]" the inner
        // array starts at 1, pushes two elements and cuts the stack back to 1 before it returns,
        // so the outer one finds its three side by side.
        const std::size_t first = elements_.size();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
        } else {
            for (;;) {
                // A local and not a slot in elements_, because reading a nested array may grow the
                // vector and move its storage.
                EventValue element;
                if (!value(element, depth + 1))
                    return false;
                elements_.push_back(element);
                skip_space();
                if (pos_ >= text_.size())
                    return false;
                const char c = text_[pos_++];
                if (c == ']')
                    break;
                if (c != ',')
                    return false;
            }
        }
        const std::size_t count = elements_.size() - first;
        out.kind_ = EventValue::Kind::array;
        out.size_ = count;
        if (count > 0) {
            auto stored = std::make_unique<EventValue[]>(count);
            std::copy(elements_.begin() + static_cast<std::ptrdiff_t>(first), elements_.end(), stored.get());
            // The pointer stays valid when arrays_ grows or the document is moved: the owning
            // pointers change place, the block does not. An empty array keeps a null pointer with
            // count 0.
            out.data_ = stored.get();
            doc_.arrays_.push_back(std::move(stored));
        }
        elements_.resize(first);
        return true;
    }

    bool object(EventValue& out, std::size_t depth) {
        if (depth >= max_depth_)
            return false;
        ++pos_;
        const std::size_t first = members_.size();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
        } else {
            for (;;) {
                skip_space();
                EventMember member;
                // A quote is required after each comma too, so a trailing comma as in {"a":1,} is
                // refused. The key comes back unescaped, so different spellings of the same key
                // are treated as repeats below.
                if (pos_ >= text_.size() || text_[pos_] != '"' || !string(member.key))
                    return false;
                skip_space();
                if (pos_ >= text_.size() || text_[pos_] != ':')
                    return false;
                ++pos_;
                if (!value(member.value, depth + 1))
                    return false;
                members_.push_back(member);
                skip_space();
                if (pos_ >= text_.size())
                    return false;
                const char c = text_[pos_++];
                if (c == '}')
                    break;
                if (c != ',')
                    return false;
            }
        }
        // Key order; of a repeated key the later value, as a map filled in text order keeps.
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
        // The sort must be stable: equal keys have to stay in text order for the loop below to let
        // the last one win.
        std::stable_sort(begin, members_.end(),
                         [](const EventMember& a, const EventMember& b) { return a.key < b.key; });
        auto kept = begin;
        for (auto it = begin; it != members_.end(); ++it) {
            // `kept` is the end of the members already settled. {"b":1,"a":2,"b":3} sorts to a:2,
            // b:1, b:3; the third overwrites the second, leaving a:2, b:3 and a count of 2.
            if (kept != begin && (kept - 1)->key == it->key)
                *(kept - 1) = *it;
            else
                *kept++ = *it;
        }
        members_.erase(kept, members_.end());
        const std::size_t count = members_.size() - first;
        out.kind_ = EventValue::Kind::object;
        out.size_ = count;
        if (count > 0) {
            auto stored = std::make_unique<EventMember[]>(count);
            std::copy(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(), stored.get());
            out.data_ = stored.get();
            doc_.objects_.push_back(std::move(stored));
        }
        // Back to the length found on entry, so that the enclosing object's members are on top of
        // the stack again.
        members_.resize(first);
        return true;
    }

    std::string_view text_;
    std::size_t max_depth_;
    EventDocument& doc_;
    std::size_t pos_ = 0;
    std::vector<EventValue> elements_;  // the elements of the open arrays, innermost last
    std::vector<EventMember> members_;  // the members of the open objects, innermost last
};

// On failure the local document is destroyed, which wipes any unescaped text already written. On
// success it is moved into the result; the views survive because the heap blocks keep their
// addresses, and the reader's stacks can go because each container has its own copy.
std::optional<EventDocument> parse_event(std::string_view text, std::size_t max_depth) {
    EventDocument doc;
    EventReader reader(text, max_depth, doc);
    if (!reader.document())
        return std::nullopt;
    return doc;
}

}  // namespace ct::hook
