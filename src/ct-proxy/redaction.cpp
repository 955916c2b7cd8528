#include "ct-proxy/redaction.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace ct::proxy {

namespace {

using base::SecretBuffer;

constexpr std::uint8_t fold(std::uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }
constexpr std::uint8_t fold(char c) noexcept { return fold(static_cast<std::uint8_t>(c)); }

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether `length` bytes of the text at `pos` equal the needle's first `length` bytes, folded.
bool matches_at(std::string_view text, std::size_t pos, const SecretBuffer& needle, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i)
        if (fold(text[pos + i]) != fold(needle[i]))
            return false;
    return true;
}

// The longest redaction string that occurs at `pos` (they are tried longest first); 0 for none.
std::size_t match_length_at(std::string_view text, std::size_t pos, const RedactionStrings& needles) noexcept {
    for (const std::uint32_t index : needles.by_first_byte[fold(text[pos])]) {
        const SecretBuffer& needle = needles.strings[index];
        if (needle.size() <= text.size() - pos && matches_at(text, pos, needle, needle.size()))
            return needle.size();
    }
    return 0;
}

// ---- the nine forms ----

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool percent_unreserved(std::uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           std::string_view("!'()*-._~").find(static_cast<char>(b)) != std::string_view::npos;
}

SecretBuffer percent_form(std::string_view value, bool plus_for_space) {
    SecretBuffer out;
    out.reserve(value.size() * 3);
    for (const std::uint8_t b : bytes(value)) {
        if (percent_unreserved(b)) {
            out.push_back(b);
        } else if (b == ' ' && plus_for_space) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(static_cast<std::uint8_t>(kUpperHex[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(kUpperHex[b & 15]));
        }
    }
    return out;
}

SecretBuffer json_form(std::string_view value, bool escape_slash) {
    SecretBuffer out;
    out.reserve(value.size() * 2);
    const auto put = [&](std::string_view s) { out.append(bytes(s)); };
    for (const std::uint8_t b : bytes(value)) {
        switch (b) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\f': put("\\f"); break;
            case '\r': put("\\r"); break;
            case '/':
                put(escape_slash ? "\\/" : "/");
                break;
            default:
                if (b < 0x20) {
                    put("\\u00");
                    out.push_back(static_cast<std::uint8_t>(kLowerHex[b >> 4]));
                    out.push_back(static_cast<std::uint8_t>(kLowerHex[b & 15]));
                } else {
                    out.push_back(b);
                }
        }
    }
    return out;
}

SecretBuffer base64_form(std::string_view value, bool url_safe, bool padded) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto in = bytes(value);
    SecretBuffer out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(static_cast<std::uint8_t>(alphabet[(n >> shift) & 63]));
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{in[i]} << 16;
        if (rest == 2)
            n |= std::uint32_t{in[i + 1]} << 8;
        out.push_back(static_cast<std::uint8_t>(alphabet[(n >> 18) & 63]));
        out.push_back(static_cast<std::uint8_t>(alphabet[(n >> 12) & 63]));
        if (rest == 2)
            out.push_back(static_cast<std::uint8_t>(alphabet[(n >> 6) & 63]));
        if (padded)
            for (std::size_t pad = rest; pad < 3; ++pad)
                out.push_back('=');
    }
    return out;
}

SecretBuffer hex_form(std::string_view value) {
    SecretBuffer out;
    out.reserve(value.size() * 2);
    for (const std::uint8_t b : bytes(value)) {
        out.push_back(static_cast<std::uint8_t>(kLowerHex[b >> 4]));
        out.push_back(static_cast<std::uint8_t>(kLowerHex[b & 15]));
    }
    return out;
}

bool byte_less(const SecretBuffer& a, const SecretBuffer& b) { return a.view() < b.view(); }

using Range = std::pair<std::size_t, std::size_t>;  // [begin, end)

// Appends a range to a list sorted by start. Ranges that share a byte merge into one; ranges
// that merely touch stay two, as two separate occurrences get two markers.
void add_range(std::vector<Range>& runs, Range range) {
    if (!runs.empty() && range.first < runs.back().second)
        runs.back().second = std::max(runs.back().second, range.second);
    else
        runs.push_back(range);
}

}  // namespace

RedactionStrings redaction_needles(std::span<const std::string_view> secrets) {
    RedactionStrings out;
    auto& list = out.strings;
    for (const std::string_view secret : secrets) {
        if (secret.size() < kMinRedactedLength)
            continue;
        list.emplace_back(secret);
        list.push_back(percent_form(secret, false));
        list.push_back(percent_form(secret, true));
        list.push_back(json_form(secret, false));
        list.push_back(json_form(secret, true));
        list.push_back(base64_form(secret, false, true));
        list.push_back(base64_form(secret, false, false));
        list.push_back(base64_form(secret, true, false));
        list.push_back(hex_form(secret));
    }
    std::sort(list.begin(), list.end(), byte_less);
    // Dropped duplicates are wiped by their buffers' release.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const SecretBuffer& a, const SecretBuffer& b) { return a.size() > b.size(); });
    for (std::size_t i = 0; i < list.size(); ++i)
        out.by_first_byte[fold(list[i][0])].push_back(static_cast<std::uint32_t>(i));
    std::size_t marked = 0;
    for (std::size_t b = 0; b < out.begins.size(); ++b) {
        out.begins[b] = out.by_first_byte[fold(static_cast<std::uint8_t>(b))].empty() ? 0 : 1;
        if (out.begins[b] != 0 && marked++ < out.begin_bytes.size())
            out.begin_bytes[marked - 1] = static_cast<std::uint8_t>(b);
    }
    out.begin_count = marked <= out.begin_bytes.size() ? marked : 0;
    return out;
}

namespace {

// The runs of the text that lie inside an occurrence of a redaction string, merged and in order.
// The first position from `pos` on whose byte begins some form (the text's size for none). Most
// bytes begin no form; eight table look-ups at a time, without a branch between them.
std::size_t next_candidate(std::string_view text, std::size_t pos, const RedactionStrings& needles) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    const std::array<std::uint8_t, 256>& begins = needles.begins;
#if defined(__SSE2__)
    // A few beginning bytes (the usual case: one credential's forms begin with a handful):
    // sixteen bytes of the text are tested against each at once, about ten times faster over
    // a long body than the table.
    if (needles.begin_count > 0 && pos + 16 <= size) {
        __m128i wanted[16];
        for (std::size_t i = 0; i < needles.begin_count; ++i)
            wanted[i] = _mm_set1_epi8(static_cast<char>(needles.begin_bytes[i]));
        for (; pos + 16 <= size; pos += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
            __m128i hit = _mm_cmpeq_epi8(block, wanted[0]);
            for (std::size_t i = 1; i < needles.begin_count; ++i)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, wanted[i]));
            if (const int mask = _mm_movemask_epi8(hit); mask != 0)
                return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    while (pos + 8 <= size && (begins[p[pos]] | begins[p[pos + 1]] | begins[p[pos + 2]] | begins[p[pos + 3]] |
                               begins[p[pos + 4]] | begins[p[pos + 5]] | begins[p[pos + 6]] | begins[p[pos + 7]]) == 0)
        pos += 8;
    while (pos < size && begins[p[pos]] == 0)
        ++pos;
    return pos;
}

std::vector<Range> secret_runs(std::string_view text, const RedactionStrings& needles) {
    // One pass over the text: at each position the longest string found there covers every
    // shorter one starting at the same place, and ranges sharing a byte merge as they come.
    std::vector<Range> runs;
    if (needles.empty())
        return runs;
    for (std::size_t pos = next_candidate(text, 0, needles); pos < text.size();
         pos = next_candidate(text, pos + 1, needles)) {
        if (const std::size_t length = match_length_at(text, pos, needles))
            add_range(runs, {pos, pos + length});
    }
    return runs;
}

// The text with each run replaced by the marker.
SecretBuffer with_runs_replaced(std::string_view text, const std::vector<Range>& runs) {
    std::size_t size = text.size();
    for (const auto& [begin, end] : runs)
        size = size - (end - begin) + kRedactedMarker.size();
    SecretBuffer out;
    out.reserve(size);
    std::size_t copied = 0;
    for (const auto& [begin, end] : runs) {
        out.append(bytes(text.substr(copied, begin - copied)));
        out.append(bytes(kRedactedMarker));
        copied = end;
    }
    out.append(bytes(text.substr(copied)));
    return out;
}

}  // namespace

base::SecretBuffer replace_secret_variants(std::string_view text, const RedactionStrings& needles) {
    const std::vector<Range> runs = secret_runs(text, needles);
    if (runs.empty())
        return SecretBuffer(text);
    return with_runs_replaced(text, runs);
}

bool contains_secret_variant(std::string_view text, const RedactionStrings& needles) {
    if (needles.empty())
        return false;
    for (std::size_t pos = 0; pos < text.size(); ++pos)
        if (match_length_at(text, pos, needles) != 0)
            return true;
    return false;
}

StreamRedactor::StreamRedactor(RedactionStrings needles)
    : needles_(std::move(needles)), holdback_(needles_.empty() ? 0 : needles_.longest() - 1) {}

base::SecretBuffer StreamRedactor::push(std::string_view chunk) { return push(SecretBuffer(chunk)); }

base::SecretBuffer StreamRedactor::push(SecretBuffer chunk) {
    if (needles_.empty())
        return chunk;
    // The held-back tail goes in front of the chunk; without one the chunk's own buffer is
    // redacted and handed on, so a body without secrets is never copied here.
    SecretBuffer joined;
    if (carry_.empty()) {
        joined = std::move(chunk);
    } else {
        joined.reserve(carry_.size() + chunk.size());
        joined.append(carry_.span());
        joined.append(chunk.span());
        carry_.wipe();
        chunk.wipe();
    }
    const std::vector<Range> runs = secret_runs(joined.view(), needles_);
    SecretBuffer redacted = runs.empty() ? std::move(joined) : with_runs_replaced(joined.view(), runs);
    joined.wipe();

    // The longest tail that is the beginning of some form stays back for the next chunk.
    const std::string_view out = redacted.view();
    for (std::size_t n = std::min(out.size(), holdback_); n > 0; --n) {
        const std::size_t pos = out.size() - n;
        for (const std::uint32_t index : needles_.by_first_byte[fold(out[pos])]) {
            const SecretBuffer& needle = needles_.strings[index];
            if (needle.size() >= n && matches_at(out, pos, needle, n)) {
                carry_ = SecretBuffer(out.substr(pos));
                // The tail leaves the output; its bytes are wiped at once, not only on release.
                base::secure_wipe(redacted.data() + pos, n);
                redacted.resize(pos);
                return redacted;
            }
        }
    }
    return redacted;
}

base::SecretBuffer StreamRedactor::finish() {
    SecretBuffer last = replace_secret_variants(carry_.view(), needles_);
    carry_.wipe();
    return last;
}

}  // namespace ct::proxy
