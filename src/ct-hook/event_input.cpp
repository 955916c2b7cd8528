#include "ct-hook/event_input.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "ct-base/json_unescape.hpp"

namespace ct::hook {

std::optional<std::uint64_t> EventValue::unsigned_integer() const noexcept {
    if (kind_ != Kind::number || !flag_)
        return std::nullopt;
    return size_;
}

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

const EventValue* EventValue::find(std::string_view key) const noexcept {
    const auto all = members();
    const auto it = std::lower_bound(all.begin(), all.end(), key,
                                     [](const EventMember& m, std::string_view k) { return m.key < k; });
    return it != all.end() && it->key == key ? &it->value : nullptr;
}

EventDocument::EventDocument() = default;
EventDocument::EventDocument(EventDocument&&) noexcept = default;
EventDocument& EventDocument::operator=(EventDocument&&) noexcept = default;
EventDocument::~EventDocument() = default;

namespace {

bool event_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool event_digit(char c) { return c >= '0' && c <= '9'; }

// Whether one of the 8 bytes at `p` ends or escapes a string or is a control character: the
// plain bytes before one are passed 8 at a time (a 100 KB file write is one string).
bool event_string_stop(const unsigned char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Whether the number token `token` (already known to follow the JSON grammar) is finite as a
// double, the range the strict reader allows. Only a value beyond the largest double is out of
// range: one too small for a double reads as zero or a subnormal there, which is allowed.
bool finite_number(std::string_view token) {
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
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
            exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
        }
        if (negative)
            exponent = -exponent;
    }
    const long long magnitude = int_digits > 0 ? exponent + int_digits - 1 : exponent - leading_zeros - 1;
    return magnitude < 0;
}

}  // namespace

class EventReader {
  public:
    EventReader(std::string_view text, std::size_t max_depth, EventDocument& doc)
        : text_(text), max_depth_(max_depth), doc_(doc) {}

    bool document() {
        doc_.unescaped_.reserve(text_.size());
        if (!value(doc_.root_, 0))
            return false;
        skip_space();
        return pos_ == text_.size();
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() && event_space(text_[pos_]))
            ++pos_;
    }

    bool literal(std::string_view word) {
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
        if (integer && !negative) {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size()) {
                out.flag_ = true;
                out.size_ = v;
                return true;
            }
        }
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
        const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t n = text_.size();
        const std::size_t start = pos_ + 1;
        std::size_t i = start;
        for (;;) {
            while (i + 8 <= n && !event_string_stop(p + i))
                i += 8;
            if (i >= n)
                return false;
            const unsigned c = p[i];
            if (c == '"') {
                out = text_.substr(start, i - start);
                pos_ = i + 1;
                return true;
            }
            if (c == '\\')
                break;
            if (c < 0x20)
                return false;
            ++i;
        }
        ct::base::SecretString& arena = doc_.unescaped_;
        const std::size_t begin = arena.size();
        arena.append(text_.substr(start, i - start));
        for (;;) {
            if (i >= n)
                return false;
            const unsigned c = p[i];
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                const std::size_t run = i++;
                for (;;) {
                    while (i + 8 <= n && !event_string_stop(p + i))
                        i += 8;
                    if (i >= n || p[i] == '"' || p[i] == '\\' || p[i] < 0x20)
                        break;
                    ++i;
                }
                arena.append(text_.substr(run, i - run));
                continue;
            }
            i = ct::base::json::append_unescaped(text_, i, arena);
            if (i == 0)
                return false;
        }
        pos_ = i + 1;
        out = std::string_view(arena.data() + begin, arena.size() - begin);
        return true;
    }

    bool array(EventValue& out, std::size_t depth) {
        if (depth >= max_depth_)
            return false;
        ++pos_;
        const std::size_t first = elements_.size();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
        } else {
            for (;;) {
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
        std::stable_sort(begin, members_.end(),
                         [](const EventMember& a, const EventMember& b) { return a.key < b.key; });
        auto kept = begin;
        for (auto it = begin; it != members_.end(); ++it) {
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

std::optional<EventDocument> parse_event(std::string_view text, std::size_t max_depth) {
    EventDocument doc;
    EventReader reader(text, max_depth, doc);
    if (!reader.document())
        return std::nullopt;
    return doc;
}

}  // namespace ct::hook
