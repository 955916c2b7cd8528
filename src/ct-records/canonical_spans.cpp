#include "ct-records/canonical_spans.hpp"

#include <cstdint>
#include <vector>

#include "ct-base/json_escape.hpp"
#include "ct-base/utf.hpp"

namespace ct::records {

namespace {

// Far below the strict reader's and the canonical writer's limits, so that neither refuses
// what these spans accept.
constexpr std::size_t kSpanMaxDepth = 32;
constexpr std::uint64_t kSpanMaxInteger = 9007199254740991ULL;  // 2^53 − 1

// One value of the text. An object's children are its members, each a name (a scalar node
// spanning the quoted name) followed by the value's nodes; an array's are its elements.
struct SpanNode {
    enum class Kind : std::uint8_t { object, array, scalar };
    Kind kind = Kind::scalar;
    std::uint32_t begin = 0;  // the value's first byte
    std::uint32_t end = 0;    // one past its last
    std::uint32_t count = 0;  // members or elements
    std::uint32_t size = 1;   // nodes of the subtree, this one included
};

class SpanReader {
  public:
    SpanReader(std::string_view text, bool canonical) : text_(text), canonical_(canonical) { nodes_.reserve(64); }

    // The nodes of the whole text, or false where it is not plainly read (or, in canonical
    // mode, not plainly canonical).
    bool read() {
        if (text_.size() >= UINT32_MAX)
            return false;
        return value(0) && at_ == text_.size();
    }

    const std::vector<SpanNode>& nodes() const noexcept { return nodes_; }

  private:
    bool more() const noexcept { return at_ < text_.size(); }
    char peek() const noexcept { return text_[at_]; }

    bool value(std::size_t depth) {
        if (!more())
            return false;
        switch (peek()) {
            case '{': return container(depth, true);
            case '[': return container(depth, false);
            case '"': return scalar([&] { return string(false); });
            case 't': return scalar([&] { return literal("true"); });
            case 'f': return scalar([&] { return literal("false"); });
            case 'n': return scalar([&] { return literal("null"); });
            default: return scalar([&] { return number(); });
        }
    }

    template <typename Read>
    bool scalar(Read read) {
        SpanNode node;
        node.begin = static_cast<std::uint32_t>(at_);
        if (!read())
            return false;
        node.end = static_cast<std::uint32_t>(at_);
        nodes_.push_back(node);
        return true;
    }

    bool container(std::size_t depth, bool object) {
        if (depth >= kSpanMaxDepth)
            return false;
        const std::size_t index = nodes_.size();
        SpanNode node;
        node.kind = object ? SpanNode::Kind::object : SpanNode::Kind::array;
        node.begin = static_cast<std::uint32_t>(at_);
        nodes_.push_back(node);
        ++at_;
        const char close = object ? '}' : ']';
        std::uint32_t count = 0;
        std::string_view previous_name;
        if (more() && peek() == close) {
            ++at_;
        } else {
            while (true) {
                if (object) {
                    if (!more() || peek() != '"')
                        return false;
                    const std::size_t name_begin = at_;
                    if (!scalar([&] { return string(true); }))
                        return false;
                    // Compared without their quotes: a quote sorts above '!' and the space.
                    const std::string_view name = text_.substr(name_begin + 1, at_ - name_begin - 2);
                    // Names in byte order are in UTF-16 order too while none holds a
                    // character from U+E000 up (checked with the name); strictly increasing
                    // means no name twice.
                    if (canonical_ && count != 0 && !(previous_name < name))
                        return false;
                    previous_name = name;
                    if (!more() || peek() != ':')
                        return false;
                    ++at_;
                }
                if (!value(depth + 1))
                    return false;
                ++count;
                if (!more())
                    return false;
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                if (peek() != close)
                    return false;
                ++at_;
                break;
            }
        }
        nodes_[index].end = static_cast<std::uint32_t>(at_);
        nodes_[index].count = count;
        nodes_[index].size = static_cast<std::uint32_t>(nodes_.size() - index);
        return true;
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

    bool number() {
        const std::size_t begin = at_;
        if (!canonical_) {
            while (more() && (digit(peek()) || peek() == '-' || peek() == '+' || peek() == '.' || peek() == 'e' ||
                              peek() == 'E'))
                ++at_;
            return at_ != begin;
        }
        const bool negative = more() && peek() == '-';
        if (negative)
            ++at_;
        const std::size_t digits = at_;
        std::uint64_t magnitude = 0;
        while (more() && digit(peek())) {
            if (at_ - digits >= 16)
                return false;
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(peek() - '0');
            ++at_;
        }
        const std::size_t length = at_ - digits;
        if (length == 0 || (length > 1 && text_[digits] == '0') || magnitude > kSpanMaxInteger)
            return false;
        // "-0" reads as zero, which the writer writes as "0"; a fraction or an exponent is
        // left to the writer.
        if (negative && magnitude == 0)
            return false;
        return !(more() && (peek() == '.' || peek() == 'e' || peek() == 'E'));
    }

    static bool lower_hex(char c) noexcept { return digit(c) || (c >= 'a' && c <= 'f'); }
    static int hex_value(char c) noexcept { return digit(c) ? c - '0' : c - 'a' + 10; }

    // The escape at `at_` (a backslash) as the writer writes it: the short forms, and \u00xx
    // in lower case for the other bytes below 0x20.
    bool canonical_escape() {
        if (at_ + 1 >= text_.size())
            return false;
        const char second = text_[at_ + 1];
        if (second == '"' || second == '\\' || second == 'b' || second == 'f' || second == 'n' || second == 'r' ||
            second == 't') {
            at_ += 2;
            return true;
        }
        if (second != 'u' || at_ + 6 > text_.size())
            return false;
        const std::string_view hex = text_.substr(at_ + 2, 4);
        if (hex[0] != '0' || hex[1] != '0' || !lower_hex(hex[2]) || !lower_hex(hex[3]))
            return false;
        const int code = hex_value(hex[2]) * 16 + hex_value(hex[3]);
        if (code >= 0x20 || code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
            return false;
        at_ += 6;
        return true;
    }

    bool any_escape() {
        if (at_ + 1 >= text_.size())
            return false;
        const char second = text_[at_ + 1];
        if (second == '"' || second == '\\' || second == '/' || second == 'b' || second == 'f' || second == 'n' ||
            second == 'r' || second == 't') {
            at_ += 2;
            return true;
        }
        if (second != 'u' || at_ + 6 > text_.size())
            return false;
        for (std::size_t k = at_ + 2; k < at_ + 6; ++k) {
            const char c = text_[k];
            if (!digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))
                return false;
        }
        at_ += 6;
        return true;
    }

    bool string(bool name) {
        ++at_;  // the opening quote
        const std::size_t begin = at_;
        bool high = false;
        bool escaped = false;
        while (true) {
            at_ = ct::base::json::plain_ascii_end(text_, at_);
            if (!more())
                return false;
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"')
                break;
            if (c >= 0x80) {
                high = true;
                if (name && canonical_ && c >= 0xEE)
                    return false;
                ++at_;
            } else if (c == '\\') {
                escaped = true;
                if (!(canonical_ ? canonical_escape() : any_escape()))
                    return false;
            } else {
                return false;  // a control byte
            }
        }
        const std::string_view content = text_.substr(begin, at_ - begin);
        ++at_;  // the closing quote
        if (!canonical_)
            return true;
        if (name && escaped)
            return false;
        // An escape stands for ASCII, so the escaped text is UTF-8 exactly when its value is.
        return !high || ct::base::is_valid_utf8(content);
    }

    std::string_view text_;
    bool canonical_;
    std::size_t at_ = 0;
    std::vector<SpanNode> nodes_;
};

std::string_view span_of(std::string_view text, const SpanNode& node) {
    return text.substr(node.begin, node.end - node.begin);
}

// Whether a's subtree at `i` and b's at `j` hold the same value, written alike.
bool same_span_value(std::string_view a_text, const std::vector<SpanNode>& a, std::size_t i, std::string_view b_text,
                     const std::vector<SpanNode>& b, std::size_t j) {
    const SpanNode& x = a[i];
    const SpanNode& y = b[j];
    if (x.kind != y.kind || x.count != y.count)
        return false;
    switch (x.kind) {
        case SpanNode::Kind::scalar: return span_of(a_text, x) == span_of(b_text, y);
        case SpanNode::Kind::array: {
            std::size_t p = i + 1;
            std::size_t q = j + 1;
            for (std::uint32_t n = 0; n < x.count; ++n) {
                if (!same_span_value(a_text, a, p, b_text, b, q))
                    return false;
                p += a[p].size;
                q += b[q].size;
            }
            return true;
        }
        case SpanNode::Kind::object: {
            if (x.count > 64)
                return false;
            std::uint64_t matched = 0;  // a's members that one of b's has taken
            std::size_t q = j + 1;
            for (std::uint32_t n = 0; n < y.count; ++n) {
                const std::string_view name = span_of(b_text, b[q]);
                std::size_t p = i + 1;
                bool found = false;
                for (std::uint32_t m = 0; m < x.count; ++m) {
                    if (span_of(a_text, a[p]) == name) {
                        if ((matched >> m) & 1U)
                            return false;
                        matched |= std::uint64_t{1} << m;
                        if (!same_span_value(a_text, a, p + 1, b_text, b, q + 1))
                            return false;
                        found = true;
                        break;
                    }
                    p += 1 + a[p + 1].size;
                }
                if (!found)
                    return false;
                q += 1 + b[q + 1].size;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

bool plainly_canonical(std::string_view text) {
    SpanReader reader(text, true);
    return reader.read();
}

bool same_value_text(std::string_view a, std::string_view b) {
    SpanReader first(a, false);
    SpanReader second(b, false);
    if (!first.read() || !second.read())
        return false;
    return same_span_value(a, first.nodes(), 0, b, second.nodes(), 0);
}

std::optional<std::string> canonical_text_without_member(std::string_view stored, std::string_view written,
                                                         std::string_view name) {
    SpanReader canonical(stored, true);
    SpanReader other(written, false);
    if (!canonical.read() || !other.read())
        return std::nullopt;
    const std::vector<SpanNode>& nodes = canonical.nodes();
    if (nodes[0].kind != SpanNode::Kind::object ||
        !same_span_value(stored, nodes, 0, written, other.nodes(), 0))
        return std::nullopt;
    std::size_t p = 1;
    for (std::uint32_t m = 0; m < nodes[0].count; ++m) {
        const SpanNode& key = nodes[p];
        const SpanNode& value = nodes[p + 1];
        const std::string_view quoted = span_of(stored, key);
        if (quoted.size() == name.size() + 2 && quoted.substr(1, name.size()) == name) {
            // The member and the comma before it; the first member with the comma after it.
            std::size_t cut_begin = key.begin;
            std::size_t cut_end = value.end;
            if (m != 0)
                --cut_begin;
            else if (nodes[0].count > 1)
                ++cut_end;
            std::string out;
            out.reserve(stored.size() - (cut_end - cut_begin));
            out.append(stored.substr(0, cut_begin));
            out.append(stored.substr(cut_end));
            return out;
        }
        p += 1 + value.size;
    }
    return std::nullopt;
}

}  // namespace ct::records
