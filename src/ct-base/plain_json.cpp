/*
 * Reads JSON text in one pass without building a tree, and gives up at the first byte that departs
 * from a narrow form. read_plain_object runs a PlainScanner, whose methods share one cursor and
 * call each other recursively; one that succeeds has consumed exactly its own piece and leaves the
 * next byte for the enclosing container to judge. The outermost object alone records members, as
 * views into the caller's text, so that text must outlive them. The lookup and conversion
 * functions then work on those views.
 */
#include "ct-base/plain_json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ct::base::json {
namespace {

struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c <= 0x7e; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr PlainBytes kPlainBytes{};

// The cast matters where char is signed: byte 0xc3 would otherwise index at -61.
inline bool plain_byte(char c) { return kPlainBytes.plain[static_cast<unsigned char>(c)]; }

// The most digits an integer may have: 10^15 − 1 is below 2^53 − 1, so every such integer
// is within the canonical range.
constexpr std::size_t kPlainMaxDigits = 15;

class PlainScanner {
  public:
    explicit PlainScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool top_object(std::vector<PlainMember>& members) {
        if (!object(1, &members))
            return false;
        // A complete object with anything after it, even a line feed, is refused.
        return p_ == end_;
    }

  private:
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    // Past the run of plain string bytes at p_: 16 at a time while they last.
    void skip_plain_bytes() {
#if defined(__SSE2__)
        const __m128i low = _mm_set1_epi8(0x20);
        const __m128i del = _mm_set1_epi8(0x7f);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end_ - p_ >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            // Signed: bytes from 0x80 up compare below 0x20 too.
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(block, low), _mm_cmpeq_epi8(block, del)),
                                              _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
            // One bit per byte, the lowest for the first byte, so the count of trailing zeros is
            // the number of plain bytes before the stop: mask 0b1000 moves p_ on by 3.
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (mask != 0) {
                p_ += __builtin_ctz(mask);
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ != end_ && plain_byte(*p_))
            ++p_;
    }

    bool string(std::string_view& out) {
        if (!at('"'))
            return false;
        const char* start = ++p_;
        skip_plain_bytes();
        // The run also ends at a backslash, a control or non-ASCII byte, or the end of the text;
        // only a quote makes it a string.
        if (!at('"'))
            return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    bool number() {
        const char* start = p_;
        if (at('-'))
            ++p_;
        if (p_ == end_)
            return false;
        // A zero stands alone: for "01" this accepts the 0, and the container then refuses the 1.
        if (*p_ == '0') {
            if (p_ != start)  // "-0" reads as a double, written back as "0"
                return false;
            ++p_;
            return true;
        }
        const char* digits = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        // The minus sign is not counted. A count of zero also refuses any unknown byte that
        // value() sends here by default.
        const auto count = static_cast<std::size_t>(p_ - digits);
        // What follows is for the enclosing container to judge: a fraction or an exponent
        // is not a separator, so the container refuses it.
        return count >= 1 && count <= kPlainMaxDigits;
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool value(std::size_t depth) {
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{': return object(depth + 1, nullptr);
            case '[': return array(depth + 1);
            case '"': {
                std::string_view ignored;
                return string(ignored);
            }
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool object(std::size_t depth, std::vector<PlainMember>* members) {
        // The outermost object has depth 1 and each nested container adds 1, so with a limit of 32
        // the 33rd level is refused. This also bounds the recursion.
        if (depth > kPlainMaxDepth || !at('{'))
            return false;
        ++p_;
        if (at('}')) {
            ++p_;
            return true;
        }
        std::string_view previous;
        bool first = true;
        for (;;) {
            std::string_view name;
            if (!string(name))
                return false;
            // Strict order refuses a repeated name along with an unsorted one. `first` is needed
            // because an empty first name would not compare above the empty `previous`.
            if (!first && !(previous < name))
                return false;
            first = false;
            previous = name;
            if (!at(':'))
                return false;
            const char* value_start = ++p_;
            if (!value(depth))
                return false;
            // Nested objects get null here: they are checked but not recorded.
            if (members)
                members->push_back(PlainMember{name, std::string_view(value_start, static_cast<std::size_t>(p_ - value_start))});
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at('}'))
                return false;
            ++p_;
            return true;
        }
    }

    bool array(std::size_t depth) {
        if (depth > kPlainMaxDepth || !at('['))
            return false;
        ++p_;
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            // An empty slot, as in [1,], reaches number() at the bracket and fails there.
            if (!value(depth))
                return false;
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at(']'))
                return false;
            ++p_;
            return true;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool read_plain_object(std::string_view text, std::vector<PlainMember>& members) {
    members.clear();
    PlainScanner scanner(text);
    if (scanner.top_object(members))
        return true;
    // Members read before the failure are dropped, so a refused text leaves the vector empty.
    members.clear();
    return false;
}

bool is_plain_text(std::string_view text) noexcept {
    for (const char c : text)
        if (!plain_byte(c))
            return false;
    return true;
}

// The result points into `members` and holds only while that vector is unchanged.
const PlainMember* find_plain_member(const std::vector<PlainMember>& members, std::string_view name) noexcept {
    for (const PlainMember& member : members)
        if (member.name == name)
            return &member;
    return nullptr;
}

std::optional<std::uint64_t> plain_whole_number(std::string_view value) noexcept {
    // At most 15 digits, so the sum below cannot overflow 64 bits.
    if (value.empty() || value.size() > kPlainMaxDigits)
        return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out;
}

std::optional<std::string_view> plain_text_value(std::string_view value) noexcept {
    // The size test keeps out a lone quote, which is both front and back. The two characters ""
    // give an empty view, not nullopt.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::nullopt;
    return value.substr(1, value.size() - 2);
}

}  // namespace ct::base::json
