#include "ct-hook/secret_detector.hpp"

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-hook/detection_rules.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ct::hook {

namespace {

using ct::base::SecretString;

// --- UTF-8 stepping. A byte that starts no valid sequence is one scalar of its own, read as
// U+FFFD (no word character) when text is scanned or a preview is built.

struct Scalar {
    char32_t code;  // for an invalid byte: kInvalidBase + the byte, so it still counts as distinct
    std::size_t size;
    bool valid;
};

constexpr char32_t kInvalidBase = 0x110000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

Scalar decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const Scalar invalid{kInvalidBase + b0, 1, false};
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t n = 0;
    char32_t code = 0;
    unsigned char lo = 0x80;  // bounds of the second byte, which exclude overlong forms,
    unsigned char hi = 0xBF;  // surrogates and values past U+10FFFF
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        code = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        code = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return invalid;
    }
    if (s.size() - i < n)
        return invalid;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
            return invalid;
        code = (code << 6) | (b & 0x3F);
    }
    return {code, n, true};
}

// The bytes of the scalar that ends at `end` (end > 0).
std::string_view scalar_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    const Scalar sc = decode_at(s, start);
    if (sc.valid && start + sc.size == end)
        return s.substr(start, sc.size);
    return s.substr(end - 1, 1);
}

re2::StringPiece piece(std::string_view s) {
    return {s.data(), s.size()};
}

// Which scalars a class of one scalar (word characters, white space) holds, one block of 256 at
// a time, each block asked of the class's pattern once, on first need: the text around
// candidates repeats a few scripts, and asking the pattern at each candidate would be the
// slowest step on text in one of them.
//
// Made at compile time (its pattern is named by the function that compiles it, as a template
// argument), so that the tables lie in zeroed static memory: only the blocks a run fills are
// ever paged in.
template <const re2::RE2& (*Pattern)()>
class ScalarClass {
  public:
    constexpr ScalarClass() = default;

    bool contains(char32_t code) {
        const std::size_t block = code >> 8;
        if (!filled_[block].load(std::memory_order_acquire)) {
            const std::lock_guard lock(filling_);
            if (!filled_[block].load(std::memory_order_relaxed)) {
                fill(block);
                filled_[block].store(true, std::memory_order_release);
            }
        }
        return words_[block][code & 0xFF];
    }

  private:
    void fill(std::size_t block) {
        const re2::RE2& pattern = Pattern();
        std::string scalar;
        for (char32_t low = 0; low < 256; ++low) {
            const char32_t code = static_cast<char32_t>(block << 8) | low;
            if (code >= 0xD800 && code <= 0xDFFF)
                continue;  // surrogates are no scalars
            scalar.clear();
            ct::base::append_utf8(scalar, code);
            words_[block][low] = re2::RE2::FullMatch(piece(scalar), pattern);
        }
    }

    static constexpr std::size_t kBlocks = 0x110000 >> 8;
    std::mutex filling_;
    std::array<std::atomic<bool>, kBlocks> filled_{};
    std::array<std::bitset<256>, kBlocks> words_;
};

// Of the ASCII scalars, the word class holds only letters, digits and '_'.
bool is_ascii_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the scalar `scalar` holds (its bytes; one byte that starts no valid sequence counts
// as U+FFFD) is a word character.
bool is_word_scalar(std::string_view scalar) {
    if (scalar.size() == 1)
        return is_ascii_word_byte(scalar.front());
    const Scalar sc = decode_at(scalar, 0);
    static constinit ScalarClass<&word_character_pattern> words;
    return sc.valid && words.contains(sc.code);
}

bool word_character_at(std::string_view s, std::size_t pos) {
    return pos < s.size() && is_word_scalar(s.substr(pos, decode_at(s, pos).size));
}

// Whether a secret may begin at `pos` (> 0): the scalar before it is no word character.
bool boundary_before(std::string_view s, std::size_t pos) {
    const char before = s[pos - 1];
    if (static_cast<unsigned char>(before) < 0x80)
        return !is_ascii_word_byte(before);
    return !is_word_scalar(scalar_before(s, pos));
}

std::uint64_t eight_bytes_at(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

bool eight_ascii_bytes(const char* bytes) { return (eight_bytes_at(bytes) & 0x8080808080808080u) == 0; }

// The working copy: a space in front, so that a secret at the very start has a non-word scalar
// before it, and every byte that starts no valid UTF-8 sequence replaced by U+FFFD (no word
// character), so the text is scanned as its lossy UTF-8 reading.
SecretString working_copy(std::string_view text) {
    SecretString out;
    out.reserve(text.size() + 16);
    out.push_back(' ');
    std::size_t run = 0;  // start of the valid bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
        if (i + 32 <= text.size()) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 16));
            if (_mm_movemask_epi8(_mm_or_si128(first, second)) == 0) {
                i += 32;
                continue;
            }
        }
        if (text.size() - i >= 16 &&
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) == 0) {
            i += 16;
            continue;
        }
#else
        if (i + 32 <= text.size() && ((eight_bytes_at(text.data() + i) | eight_bytes_at(text.data() + i + 8) |
                                       eight_bytes_at(text.data() + i + 16) | eight_bytes_at(text.data() + i + 24)) &
                                      0x8080808080808080u) == 0) {
            i += 32;
            continue;
        }
#endif
        if (i + 8 <= text.size() && eight_ascii_bytes(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // The common valid forms at once: two bytes, and three bytes of a lead whose second byte
        // may be any continuation byte (most of the BMP, CJK included).
        const auto continuation = [&](std::size_t k) {
            return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        };
        if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {
            i += 2;
            continue;
        }
        if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && continuation(1) && continuation(2)) {
            i += 3;
            continue;
        }
        const Scalar sc = decode_at(text, i);
        if (sc.valid) {
            i += sc.size;
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(kReplacement);
        i += 1;
        run = i;
    }
    out.append(text.substr(run));
    return out;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// --- Candidate places: where a rule's fixed starts and the generic rule's keywords stand.

// The scalars that RE2 matches for an ASCII letter of a case-insensitive pattern: the letter in
// either case, and for "k" and "s" the Kelvin sign and the long s, which fold to them.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A
constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F

// Whether `s` stands in `text` at `at`. The texts compared are a few bytes long, and most
// places fail at the first or second byte: a loop costs less than a call to memcmp.
bool stands_at(std::string_view text, std::size_t at, std::string_view s) {
    if (text.size() - at < s.size())
        return false;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (text[at + k] != s[k])
            return false;
    return true;
}

// The length of the text at `at` that `lower` matches with case folded as RE2 folds it, or 0.
std::size_t folded_match_at(std::string_view text, std::size_t at, std::string_view lower) {
    std::size_t pos = at;
    for (const char c : lower) {
        if (pos >= text.size())
            return 0;
        const char t = text[pos];
        if (c >= 'a' && c <= 'z') {
            if (t == c || t == static_cast<char>(c - 'a' + 'A')) {
                ++pos;
                continue;
            }
            const std::string_view other = c == 'k' ? kKelvinSign : c == 's' ? kLongS : std::string_view();
            if (!other.empty() && stands_at(text, pos, other)) {
                pos += other.size();
                continue;
            }
            return 0;
        }
        if (t != c)
            return 0;
        ++pos;
    }
    return pos - at;
}

// The texts a scalar written in a folded pattern stands for: an ASCII letter in either case
// (and the two scalars above), anything else itself.
std::vector<std::string> folded_forms(std::string_view lower, std::size_t& at) {
    const char c = lower[at];
    if (c >= 'a' && c <= 'z') {
        ++at;
        std::vector<std::string> out{std::string(1, c), std::string(1, static_cast<char>(c - 'a' + 'A'))};
        if (c == 'k')
            out.emplace_back(kKelvinSign);
        if (c == 's')
            out.emplace_back(kLongS);
        return out;
    }
    const std::size_t size = decode_at(lower, at).size;
    std::vector<std::string> out{std::string(lower.substr(at, size))};
    at += size;
    return out;
}

// The first three bytes of every text that `lower` matches folded; every keyword is three
// bytes long at least in each of its forms.
std::vector<std::string> folded_first_bytes(std::string_view lower) {
    std::vector<std::string> out{""};
    for (std::size_t at = 0; at < lower.size() && out.front().size() < 3;) {
        std::vector<std::string> longer;
        const auto forms = folded_forms(lower, at);
        for (const auto& head : out)
            for (const auto& form : forms)
                longer.push_back(head + form);
        out = std::move(longer);
    }
    for (auto& text : out)
        text.resize(3);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Which texts may begin at a pair of bytes: the starts of the rules (exact) and the keywords of
// the generic rule (folded), looked up by the pair, so that one pass reads the text once for all.
class PlaceTable {
  public:
    struct Entry {
        std::string text;
        std::size_t rule;  // kKeyword: a keyword of the generic rule
        std::size_t pair = 0;
        // The first up to eight bytes of a start as they stand in memory, and which bytes of a
        // word those are; of a keyword whose case varies, only its first pair.
        std::uint64_t head = 0;
        std::uint64_t mask = 0;
        bool bounded = false;  // a start of a rule with a leading boundary
    };
    static constexpr std::size_t kKeyword = static_cast<std::size_t>(-1);

    // With the generic rule's keywords, or without them for a search that does not run it.
    explicit PlaceTable(bool keywords) {
        const auto& rules = build_detection_rules();
        for (std::size_t r = 0; r < rules.size(); ++r)
            for (const auto& start : rules[r].starts)
                entries_.push_back({start, r});
        static const std::vector<std::string> no_keywords;
        for (const auto& keyword : keywords ? generic_keyword_starts() : no_keywords) {
            std::size_t last_pair = kPairs;
            for (const auto& head : folded_first_bytes(keyword)) {
                mark_triple(triple_hash(head, 0));
                mark_free(triple_hash(head, 0));
                if (pair_at(head, 0) != last_pair)  // sorted: one entry for each pair
                    entries_.push_back({keyword, kKeyword, pair_at(head, 0)});
                last_pair = pair_at(head, 0);
            }
        }
        for (auto& entry : entries_) {
            if (entry.rule != kKeyword)
                mark_triple(triple_hash(entry.text, 0));
            if (entry.rule != kKeyword)
                entry.pair = pair_at(entry.text, 0);
            const bool exact = entry.rule != kKeyword || std::none_of(entry.text.begin(), entry.text.end(), [](char c) {
                return c >= 'a' && c <= 'z';
            });
            const std::size_t known = exact ? std::min<std::size_t>(8, entry.text.size()) : 2;
            std::array<char, 8> bytes{};
            std::array<unsigned char, 8> ones{};
            for (std::size_t k = 0; k < known; ++k) {
                bytes[k] = exact ? entry.text[k] : static_cast<char>(entry.pair >> (8 * k));
                ones[k] = 0xFF;
            }
            entry.head = eight_bytes_at(bytes.data());
            entry.mask = eight_bytes_at(reinterpret_cast<const char*>(ones.data()));
        }
        for (auto& entry : entries_)
            entry.bounded = entry.rule != kKeyword && rules[entry.rule].boundary_before;
        // By pair, in the order made within a pair: sorted as (pair, index) words, then moved.
        std::vector<std::uint64_t> order(entries_.size());
        for (std::size_t k = 0; k < entries_.size(); ++k)
            order[k] = static_cast<std::uint64_t>(entries_[k].pair) << 32 | k;
        std::sort(order.begin(), order.end());
        std::vector<Entry> sorted;
        sorted.reserve(entries_.size());
        for (const std::uint64_t key : order)
            sorted.push_back(std::move(entries_[key & 0xFFFFFFFFu]));
        entries_ = std::move(sorted);
        // A slot's indexes are bytes (end 0: a free slot), and a free slot ends every probe. The
        // table is fixed: a test runs every rule through here.
        if (entries_.size() >= 256)
            std::abort();
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            const std::size_t pair = entries_[k].pair;
            std::size_t s = slot_of(pair);
            while (slots_[s].end != 0 && slots_[s].pair != pair)
                s = (s + 1) & (kSlots - 1);
            if (slots_[s].end == 0) {
                slots_[s].pair = static_cast<std::uint16_t>(pair);
                slots_[s].first = static_cast<std::uint8_t>(k);
            }
            slots_[s].end = static_cast<std::uint8_t>(k + 1);
            if (entries_[k].rule != kKeyword && !entries_[k].bounded)
                mark_free(triple_hash(entries_[k].text, 0));  // the keywords' are marked above
        }
    }

    static std::size_t pair_at(std::string_view text, std::size_t at) {
        return static_cast<unsigned char>(text[at]) | static_cast<std::size_t>(static_cast<unsigned char>(text[at + 1])) << 8;
    }

    // Of the three bytes at `at`, a hash into a table small enough to stay in the cache.
    static std::size_t triple_hash(std::string_view text, std::size_t at) {
        return hash_of_triple(static_cast<std::uint32_t>(pair_at(text, at)) |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 2])) << 16);
    }

    // The same of the three bytes of a word's low end, as they stand in memory.
    static std::size_t hash_of_triple(std::uint32_t word) {
        return ((word & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kTripleBits);
    }

    // Whether a start or keyword may begin with the three bytes at `at` (at + 2 < size); every
    // one is three bytes long at least.
    bool may_begin(std::string_view text, std::size_t at) const { return triple_marked(triple_hash(text, at)); }

    // The same for the four bytes at a place read as one word (the fourth is ignored): one load
    // in place of three.
    bool may_begin_word(std::uint32_t word) const {
        return triple_marked(hash_of_triple(word));
    }

    // Whether a keyword or a start of a rule without a leading boundary may begin with the three
    // bytes at `at` (at + 2 < size).
    bool free_at(std::string_view text, std::size_t at) const { return free_marked(triple_hash(text, at)); }

    // The entries for the pair of bytes at `at` (at + 1 < size), none for most pairs.
    std::span<const Entry> at(std::string_view text, std::size_t at) const {
        const std::size_t pair = pair_at(text, at);
        for (std::size_t s = slot_of(pair);; s = (s + 1) & (kSlots - 1)) {
            const PairSlot& slot = slots_[s];
            if (slot.end == 0)
                return {};
            if (slot.pair == pair)
                return {entries_.data() + slot.first, entries_.data() + slot.end};
        }
    }

  private:
    static constexpr std::size_t kPairs = 1 << 16;
    static constexpr unsigned kTripleBits = 16;
    // The pairs that have entries, by a hash of the pair, probed in turn: a few dozen pairs
    // among 65,536, so the table is small, made at once and stays cached, where tables indexed
    // by the pair itself would be cleared and paged in at every start of the hook.
    struct PairSlot {
        std::uint16_t pair = 0;
        std::uint8_t first = 0;  // index of the pair's first entry
        std::uint8_t end = 0;    // index + 1 of its last; 0: a free slot
    };
    static constexpr unsigned kSlotBits = 9;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static std::size_t slot_of(std::size_t pair) {
        return (static_cast<std::uint32_t>(pair) * 0x9E3779B1u) >> (32 - kSlotBits);
    }

    // Each group of 64 hashes has two words side by side: which may begin a start or keyword,
    // and which of those may begin one that needs no boundary before it. The second is read
    // only after the first passed, so it stands in the same cache line.
    static std::size_t begin_word(std::size_t hash) { return (hash >> 6) * 2; }
    void mark_triple(std::size_t hash) { triple_words_[begin_word(hash)] |= std::uint64_t{1} << (hash & 63); }
    void mark_free(std::size_t hash) { triple_words_[begin_word(hash) + 1] |= std::uint64_t{1} << (hash & 63); }
    bool triple_marked(std::size_t hash) const {
        return ((triple_words_[begin_word(hash)] >> (hash & 63)) & 1u) != 0;
    }
    bool free_marked(std::size_t hash) const {
        return ((triple_words_[begin_word(hash) + 1] >> (hash & 63)) & 1u) != 0;
    }

    // By triple_hash, the two bits above for each.
    std::array<std::uint64_t, (std::size_t{1} << kTripleBits) / 64 * 2> triple_words_{};
    std::vector<Entry> entries_;  // by pair
    std::array<PairSlot, kSlots> slots_{};
};

// Kept to the process's end: a hook run ends right after its search. Code and prose are full of
// the keywords ("token", "api", "secret"), so a search without the generic rule uses a table
// without them, which passes far fewer places.
const PlaceTable& place_table(bool keywords) {
    if (keywords) {
        static const PlaceTable* const with_keywords = new PlaceTable(true);
        return *with_keywords;
    }
    static const PlaceTable* const without_keywords = new PlaceTable(false);
    return *without_keywords;
}

// Whether one of `rule`'s starts stands at `at`.
bool rule_start_at(const DetectionRule& rule, std::string_view text, std::size_t at) {
    return std::any_of(rule.starts.begin(), rule.starts.end(),
                       [&](const std::string& start) { return stands_at(text, at, start); });
}

// The bytes at place `k` of a run of eight, `low` the run's and `high` the next eight, as one
// word (of which the triple tests read three bytes).
template <std::size_t K>
std::uint32_t word_at_place(std::uint64_t low, std::uint64_t high) {
    if constexpr (K == 0)
        return static_cast<std::uint32_t>(low);
    else
        return static_cast<std::uint32_t>((low >> (8 * K)) | (high << (64 - 8 * K)));
}

// Which places of a run a start or keyword may begin at, a bit for each; written out for each
// place.
template <std::size_t... K>
unsigned may_begin_places(const PlaceTable& table, std::uint64_t low, std::uint64_t high, std::index_sequence<K...>) {
    return ((static_cast<unsigned>(table.may_begin_word(word_at_place<K>(low, high))) << K) | ...);
}

// The places of every rule's starts and of the generic rule's keywords in the working copy,
// found in one pass, and kept through blanking: none of these texts holds a space, so each place
// in a blanked text is the place of one in the text before, moved by the bytes blanked before it.
// A place that a blanked span cut into is kept, moved, and found wanting by the check at its use.
//
// Of a rule with a leading boundary only the places where it holds are kept: most starts in code
// and prose are glued to a word. Blanking changes the scalar before a place only where a span
// ended, now its space, so the starts that stand there are looked for again. Of a rule without
// one every place is kept: blanking makes no new place for it, as no start holds a space.
class CandidatePlaces {
  public:
    // The keywords' places only when `keywords` is true.
    CandidatePlaces(std::string_view text, std::size_t rule_count, bool keywords)
        : table_(place_table(keywords)), rules_(rule_count), present_(rule_count) {
        const PlaceTable& table = table_;
        const auto visit = [&](std::size_t at) {
            const bool whole_head = at + 8 <= text.size();
            const std::uint64_t head = whole_head ? eight_bytes_at(text.data() + at) : 0;
            // Most starts in code and prose are glued to a word, and most words are ASCII.
            const bool glued = at > 0 && is_ascii_word_byte(text[at - 1]);
            if (glued && !table.free_at(text, at))
                return;  // every entry here needs the boundary that fails
            for (const auto& entry : table.at(text, at)) {
                if (entry.bounded && glued)
                    continue;
                if (whole_head && (head & entry.mask) != entry.head)
                    continue;  // differs in its first bytes
                if (entry.rule == PlaceTable::kKeyword) {
                    if (folded_match_at(text, at, entry.text) > 0 && (keywords_.empty() || keywords_.back() != at))
                        keywords_.push_back(at);
                } else if ((whole_head && entry.text.size() <= 8) || stands_at(text, at, entry.text)) {
                    auto& places = rules_[entry.rule];
                    if (!entry.bounded) {
                        present_[entry.rule] = true;
                        if (places.empty() || places.back() != at)
                            places.push_back(at);
                        continue;
                    }
                    if ((places.empty() || places.back() != at) && boundary_before(text, at))
                        places.push_back(at);
                }
            }
        };
        // The places of a run of eight are tested at once, their triples cut out of two words
        // read once, and only the places that pass are visited, by their bits: most runs hold
        // none, and a branch for each place would be mispredicted on text dense with them.
        constexpr std::size_t kRun = 8;
        std::size_t at = 0;
        for (; at + 2 * kRun <= text.size(); at += kRun) {
            const std::uint64_t low = eight_bytes_at(text.data() + at);
            const std::uint64_t high = eight_bytes_at(text.data() + at + kRun);
            for (unsigned places = may_begin_places(table, low, high, std::make_index_sequence<kRun>()); places != 0;
                 places &= places - 1)
                visit(at + static_cast<std::size_t>(std::countr_zero(places)));
        }
        for (; at + 2 < text.size(); ++at)
            if (table.may_begin(text, at))
                visit(at);
    }

    // Whether a start of rule `rule` may stand in the current text: false only if none does
    // (for a rule with a leading boundary: none where the boundary holds).
    bool any(std::size_t rule) const { return present_[rule] || !rules_[rule].empty(); }

    // Places of rule `rule`'s starts in the current text, in order, where its leading boundary
    // holds (every place, for a rule without one); a superset of them.
    const std::vector<std::size_t>& of_rule(std::size_t rule) const { return rules_[rule]; }
    const std::vector<std::size_t>& of_keywords() const { return keywords_; }

    // `text` has had `spans` blanked, each to one space: the places of the rules from
    // `first_rule` on and of the keywords follow it.
    // Whether the places of rule `rule` are those of the first pass, each exactly where a start
    // stands, or have been moved since, when a blanked span may have cut into a start.
    bool moved(std::size_t rule) const { return moved_[rule]; }

    void blank(std::string_view text, const std::vector<Span>& spans, std::size_t first_rule) {
        for (std::size_t rule = first_rule; rule < moved_.size(); ++rule)
            moved_[rule] = true;
        // The starts that stand where a span's space ends, found by the place table as in the
        // first pass: (rule, place) in the blanked text.
        const PlaceTable& table = table_;
        std::vector<std::pair<std::size_t, std::size_t>> found;
        std::size_t removed = 0;
        for (const auto& span : spans) {
            const std::size_t at = span.begin - removed + 1;
            removed += span.end - span.begin - 1;
            if (at + 2 >= text.size() || !table.may_begin(text, at))
                continue;
            for (const auto& entry : table.at(text, at))
                if (entry.bounded && entry.rule >= first_rule && stands_at(text, at, entry.text))
                    found.emplace_back(entry.rule, at);
        }
        std::sort(found.begin(), found.end());
        auto next_found = found.begin();
        for (std::size_t rule = first_rule; rule < rules_.size(); ++rule) {
            move(rules_[rule], spans);
            std::vector<std::size_t> added;
            for (; next_found != found.end() && next_found->first == rule; ++next_found)
                if (added.empty() || added.back() != next_found->second)
                    added.push_back(next_found->second);
            if (added.empty())
                continue;
            std::vector<std::size_t> merged;
            merged.reserve(rules_[rule].size() + added.size());
            std::set_union(rules_[rule].begin(), rules_[rule].end(), added.begin(), added.end(),
                           std::back_inserter(merged));
            rules_[rule] = std::move(merged);
        }
        move(keywords_, spans);
    }

  private:
    static void move(std::vector<std::size_t>& places, const std::vector<Span>& spans) {
        std::size_t kept = 0;
        std::size_t removed = 0;  // bytes taken out by the spans that end at or before a place
        auto span = spans.begin();
        for (const std::size_t place : places) {
            while (span != spans.end() && span->end <= place) {
                removed += span->end - span->begin - 1;
                ++span;
            }
            if (span != spans.end() && span->begin <= place)
                continue;  // inside a span: now its space, where no start stands
            places[kept++] = place - removed;
        }
        places.resize(kept);
    }

    const PlaceTable& table_;
    std::vector<std::vector<std::size_t>> rules_;
    std::vector<bool> present_;  // of the rules without a leading boundary
    std::vector<bool> moved_ = std::vector<bool>(rules_.size());
    std::vector<std::size_t> keywords_;
};

// --- Matching.

// Where a pattern matches first at or after `from` (group 0), or nothing.
std::optional<Span> search(const re2::RE2& pattern, std::string_view text, std::size_t from, re2::RE2::Anchor anchor) {
    re2::StringPiece match;
    if (!pattern.Match(piece(text), from, text.size(), anchor, &match, 1))
        return std::nullopt;
    const auto begin = static_cast<std::size_t>(match.data() - text.data());
    return Span{begin, begin + match.size()};
}

// The characters of every secret the rules with a leading boundary find. A pattern that fails
// at a candidate has read no further than the run of them that starts there.
bool key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '+' || c == '/' || c == '=';
}

// A rule's pattern read as a small tree and matched in code at a candidate: the table's
// patterns are literal characters, ASCII classes, non-capturing groups of alternatives and the
// quantifiers ?, +, * and counts, and a matcher that tries each choice in the pattern's order,
// the longest run first, matches as RE2's leftmost-first search anchored there does, without the
// cost of entering RE2 at each of many candidates. A pattern in any other form is left to RE2.
class RuleShape {
  public:
    static std::optional<RuleShape> read(std::string_view pattern) {
        RuleShape shape;
        Reader reader{pattern};
        Node root{.alternatives = {}, .group = true};
        if (!reader.alternatives(root.alternatives) || reader.at != pattern.size())
            return std::nullopt;
        shape.linear_ = std::all_of(root.alternatives.begin(), root.alternatives.end(), linear);
        shape.root_.push_back(std::move(root));
        return shape;
    }

    // The end of the match that begins at `at`, or nothing.
    std::optional<std::size_t> match_at(std::string_view text, std::size_t at) const {
        if (linear_) {
            for (const auto& alternative : root_.front().alternatives)
                if (const std::size_t end = match_linear(text, alternative, at); end != kNone)
                    return end;
            return std::nullopt;
        }
        const Frame frame{&root_, 0, nullptr};
        const std::size_t end = match(text, &frame, at);
        if (end == kNone)
            return std::nullopt;
        return end;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct Node {
        std::bitset<128> bytes;                         // a character or a class
        std::vector<std::vector<Node>> alternatives;   // a group
        bool group = false;
        std::size_t min = 1;
        std::size_t max = 1;  // kNone: no bound
        // The class as ranges of bytes, lowest first, for reading a long run sixteen bytes at a
        // time; none where it has more of them than are kept, or the node may repeat only a few
        // times.
        std::array<std::pair<char, char>, 8> ranges{};
        std::size_t range_count = 0;
    };

    // Fills in a class node's ranges, when they are few and the node may repeat often.
    static void find_ranges(Node& node) {
        if (node.group || node.max < 8)
            return;
        std::size_t count = 0;
        for (unsigned b = 0; b < 128;) {
            if (!node.bytes[b]) {
                ++b;
                continue;
            }
            const unsigned low = b;
            while (b < 128 && node.bytes[b])
                ++b;
            if (count == node.ranges.size() || b == 128)
                return;  // too many, or one that ends at 0x7F, which a signed compare cannot bound
            node.ranges[count++] = {static_cast<char>(low), static_cast<char>(b - 1)};
        }
        node.range_count = count;
    }

    // What is left to match after a node: the rest of its sequence, then what its group's
    // frame leaves.
    struct Frame {
        const std::vector<Node>* sequence;
        std::size_t index;
        const Frame* next;
    };

    struct Reader {
        std::string_view pattern;
        std::size_t at = 0;

        bool more() const { return at < pattern.size(); }

        bool alternatives(std::vector<std::vector<Node>>& out) {
            out.emplace_back();
            if (!sequence(out.back()))
                return false;
            while (more() && pattern[at] == '|') {
                ++at;
                out.emplace_back();
                if (!sequence(out.back()))
                    return false;
            }
            return true;
        }

        bool sequence(std::vector<Node>& out) {
            while (more() && pattern[at] != '|' && pattern[at] != ')') {
                Node node;
                if (!atom(node) || !quantifier(node))
                    return false;
                find_ranges(node);
                out.push_back(std::move(node));
            }
            return true;
        }

        static bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

        bool atom(Node& node) {
            const char c = pattern[at++];
            if (c == '\\') {
                if (!more() || !ascii(pattern[at]) || std::isalnum(static_cast<unsigned char>(pattern[at])))
                    return false;  // \d, \b, \p and the like are no literal
                node.bytes.set(static_cast<unsigned char>(pattern[at++]));
                return true;
            }
            if (c == '[')
                return set(node);
            if (c == '(') {
                if (pattern.substr(at, 2) != "?:")
                    return false;
                at += 2;
                node.group = true;
                if (!alternatives(node.alternatives) || !more() || pattern[at] != ')')
                    return false;
                ++at;
                return true;
            }
            if (!ascii(c) || std::string_view(".^$*+?{}]|)").find(c) != std::string_view::npos)
                return false;
            node.bytes.set(static_cast<unsigned char>(c));
            return true;
        }

        // A class of ASCII characters and ranges; a '-' first or last is itself.
        bool set(Node& node) {
            if (more() && pattern[at] == '^')
                return false;
            const std::size_t first = at;
            while (more() && pattern[at] != ']') {
                const char c = pattern[at];
                if (!ascii(c) || c == '\\' || c == '[')
                    return false;
                if (c == '-' && at != first && at + 1 < pattern.size() && pattern[at + 1] != ']') {
                    const auto low = static_cast<unsigned char>(pattern[at - 1]);
                    const auto high = static_cast<unsigned char>(pattern[at + 1]);
                    if (!ascii(pattern[at + 1]) || high < low)
                        return false;
                    for (unsigned b = low; b <= high; ++b)
                        node.bytes.set(b);
                    at += 2;
                    continue;
                }
                node.bytes.set(static_cast<unsigned char>(c));
                ++at;
            }
            if (!more())
                return false;
            ++at;
            return true;
        }

        bool quantifier(Node& node) {
            if (!more())
                return true;
            const char c = pattern[at];
            if (c == '?' || c == '+' || c == '*') {
                ++at;
                node.min = c == '+' ? 1 : 0;
                node.max = c == '?' ? 1 : kNone;
            } else if (c == '{') {
                const std::size_t close = pattern.find('}', at);
                if (close == std::string_view::npos)
                    return false;
                const std::string_view counts = pattern.substr(at + 1, close - at - 1);
                const std::size_t comma = counts.find(',');
                const auto number = [](std::string_view digits, std::size_t& out) {
                    out = 0;
                    if (digits.empty() || digits.size() > 4)
                        return false;
                    for (const char d : digits) {
                        if (d < '0' || d > '9')
                            return false;
                        out = out * 10 + static_cast<std::size_t>(d - '0');
                    }
                    return true;
                };
                if (!number(counts.substr(0, comma), node.min))
                    return false;
                if (comma == std::string_view::npos)
                    node.max = node.min;
                else if (comma + 1 == counts.size())
                    node.max = kNone;
                else if (!number(counts.substr(comma + 1), node.max) || node.max < node.min)
                    return false;
                at = close + 1;
            } else {
                return true;
            }
            if (more() && (pattern[at] == '?' || pattern[at] == '+'))
                return false;  // lazy or possessive
            // A group is matched once or left out; a repeated group is left to RE2.
            return !node.group || node.max == 1;
        }
    };

    // A sequence of characters and classes in which a run that may end early is last, or is
    // followed by one that must match and holds none of its characters: then giving back part
    // of the run leaves the next one facing a character it lacks, so the longest run is the only
    // one that can match, and no choice is ever undone. Most of the table's patterns are such.
    static bool linear(const std::vector<Node>& sequence) {
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            const Node& node = sequence[k];
            if (node.group)
                return false;
            if (node.max == node.min || k + 1 == sequence.size())
                continue;
            const Node& next = sequence[k + 1];
            if (next.group || next.min == 0 || (node.bytes & next.bytes).any())
                return false;
        }
        return true;
    }

    // How many of a character or class's repeats stand at `pos`, up to its most.
    static std::size_t run_at(std::string_view text, const Node& node, std::size_t pos) {
        std::size_t run = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time while they lie in the text: the count of leading bytes in the
        // class. Signed compares: every byte from 0x80 up is negative, outside each range.
        if (node.range_count > 0) {
            while (run < node.max && text.size() - pos - run >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos + run));
                __m128i in = _mm_setzero_si128();
                for (std::size_t r = 0; r < node.range_count; ++r)
                    in = _mm_or_si128(in, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(node.ranges[r].first - 1))),
                                                        _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(node.ranges[r].second + 1)))));
                const auto outside = static_cast<unsigned>(~_mm_movemask_epi8(in)) & 0xFFFFu;
                if (outside != 0) {
                    run += static_cast<std::size_t>(std::countr_zero(outside));
                    return std::min(run, node.max);
                }
                run += 16;
            }
            if (run >= node.max)
                return node.max;
        }
#endif
        while (run < node.max && pos + run < text.size() && static_cast<unsigned char>(text[pos + run]) < 0x80 &&
               node.bytes[static_cast<unsigned char>(text[pos + run])])
            ++run;
        return run;
    }

    static std::size_t match_linear(std::string_view text, const std::vector<Node>& sequence, std::size_t pos) {
        for (const Node& node : sequence) {
            const std::size_t run = run_at(text, node, pos);
            if (run < node.min)
                return kNone;
            pos += run;
        }
        return pos;
    }

    static std::size_t match(std::string_view text, const Frame* frame, std::size_t pos) {
        while (frame != nullptr && frame->index == frame->sequence->size())
            frame = frame->next;
        if (frame == nullptr)
            return pos;
        const Node& node = (*frame->sequence)[frame->index];
        const Frame rest{frame->sequence, frame->index + 1, frame->next};
        if (node.group) {
            for (const auto& alternative : node.alternatives) {
                const Frame inner{&alternative, 0, &rest};
                if (const std::size_t end = match(text, &inner, pos); end != kNone)
                    return end;
            }
            return node.min == 0 ? match(text, &rest, pos) : kNone;
        }
        const std::size_t run = run_at(text, node, pos);
        if (run < node.min)
            return kNone;
        for (std::size_t taken = run + 1; taken-- > node.min;) {
            if (const std::size_t end = match(text, &rest, pos + taken); end != kNone)
                return end;
        }
        return kNone;
    }

    std::vector<Node> root_;
    bool linear_ = false;  // every alternative of the root is linear
};

// The shape of the table's rule `index`, read when a search first needs it (a text holds the
// starts of a few rules); none where its pattern is left to RE2. Kept to the process's end.
const RuleShape* rule_shape(std::size_t index) {
    struct Lazy {
        std::once_flag once;
        std::optional<RuleShape> shape;
    };
    const auto& rules = build_detection_rules();
    static Lazy* const shapes = new Lazy[rules.size()];
    Lazy& lazy = shapes[index];
    std::call_once(lazy.once, [&] { lazy.shape = RuleShape::read(rules[index].pattern->source()); });
    return lazy.shape ? &*lazy.shape : nullptr;
}

// Successive matches of a rule with a leading boundary. Candidates are the places where a start
// occurs; most of them sit inside a word of code or prose and are turned down by the scalar
// before them, without running the pattern, which then runs anchored at the candidate.
//
// A pattern can fail late (a run of the key's characters, then a missing part), and a run full
// of candidates would then be read once for each of them. So a candidate inside the run of one
// that failed is searched for with the guarded pattern instead: one forward search to the next
// match whose boundary holds, which reads each byte once.
class BoundedMatches {
  public:
    // No places: every place is a candidate, and the guarded pattern alone searches for them.
    BoundedMatches(const DetectionRule& rule, const RuleShape* shape, std::string_view text,
                   const std::vector<std::size_t>* places, bool places_moved)
        : rule_(rule), shape_(shape), text_(text), places_(places), places_moved_(places_moved) {}

    std::optional<Span> next(std::size_t from) {
        if (places_ == nullptr)
            return guarded_from(from);
        for (;;) {
            const std::size_t at = next_start(from);
            if (at >= text_.size())
                return std::nullopt;
            if (!boundary_before(text_, at)) {
                // No place inside a run of ASCII word characters can start a secret either.
                from = at + 1;  // every start is ASCII
                while (from < text_.size() && is_ascii_word_byte(text_[from - 1]))
                    ++from;
                continue;
            }
            if (at < failed_run_end_)
                return guarded_from(at);
            if (shape_ != nullptr) {
                if (const auto end = shape_->match_at(text_, at))
                    return Span{at, *end};
            } else if (auto match = search(rule_.pattern->get(), text_, at, re2::RE2::ANCHOR_START)) {
                return match;
            }
            failed_run_end_ = at;
            while (failed_run_end_ < text_.size() && key_character(text_[failed_run_end_]))
                ++failed_run_end_;
            from = at + 1;
        }
    }

  private:
    // The first place at or after `from` where one of the rule's starts stands. Calls come with
    // `from` growing, so the places are read once.
    std::size_t next_start(std::size_t from) {
        const auto& places = *places_;
        while (place_ < places.size() &&
               (places[place_] < from || (places_moved_ && !rule_start_at(rule_, text_, places[place_]))))
            ++place_;
        return place_ < places.size() ? places[place_] : std::string_view::npos;
    }

    // The guarded pattern consumes the scalar before the secret, so it starts one scalar early.
    // Its boundary class is exact for ASCII; a non-ASCII scalar before the secret may still be a
    // letter, which code checks.
    std::optional<Span> guarded_from(std::size_t at) {
        const re2::RE2& guarded = rule_.guarded->get();
        re2::StringPiece groups[2];
        while (guarded.Match(piece(text_), at - scalar_before(text_, at).size(), text_.size(), re2::RE2::UNANCHORED,
                             groups, 2)) {
            const auto begin = static_cast<std::size_t>(groups[1].data() - text_.data());
            if (boundary_before(text_, begin))
                return Span{begin, begin + groups[1].size()};
            at = begin + 1;
        }
        return std::nullopt;
    }

    const DetectionRule& rule_;
    const RuleShape* shape_;  // none: the pattern runs
    std::string_view text_;
    const std::vector<std::size_t>* places_;
    bool places_moved_;  // a place may no longer hold a start
    std::size_t place_ = 0;  // the first place not yet passed
    std::size_t failed_run_end_ = 0;
};

// Successive matches of a rule without a leading boundary, by its shape at the places of its
// starts in turn: every match begins with a start, so the first place from where the search
// stands at which the shape matches is where the pattern's unanchored search finds its match.
// A shape that fails has read no further than the run of key characters at its place (a PEM
// line's few fixed words apart), so a place inside a long run after one that failed is searched
// for by the pattern instead, from there on: one forward search, which reads each byte once.
class PlacedMatches {
  public:
    PlacedMatches(const DetectionRule& rule, const RuleShape& shape, std::string_view text,
                  const std::vector<std::size_t>& places, bool places_moved)
        : rule_(rule), shape_(shape), text_(text), places_(places), places_moved_(places_moved) {}

    std::optional<Span> next(std::size_t from) {
        for (; place_ < places_.size(); ++place_) {
            const std::size_t at = places_[place_];
            if (at < from || (places_moved_ && !rule_start_at(rule_, text_, at)))
                continue;
            if (at < failed_run_end_)
                return search(rule_.pattern->get(), text_, at, re2::RE2::UNANCHORED);
            if (const auto end = shape_.match_at(text_, at))
                return Span{at, *end};
            std::size_t run_end = at;
            while (run_end < text_.size() && key_character(text_[run_end]))
                ++run_end;
            if (run_end - at >= kLongRun)
                failed_run_end_ = run_end;
        }
        return std::nullopt;
    }

  private:
    // Rereading a shorter run at each place in it costs at most this many bytes a place.
    static constexpr std::size_t kLongRun = 64;

    const DetectionRule& rule_;
    const RuleShape& shape_;
    std::string_view text_;
    const std::vector<std::size_t>& places_;
    bool places_moved_;
    std::size_t place_ = 0;  // the first place not yet passed
    std::size_t failed_run_end_ = 0;
};

// Bytes of text for each place, fewer of which make a rule's places dense.
constexpr std::size_t kDensePlaces = 64;

// Successive non-overlapping matches of a rule's secret, left to right. A candidate whose
// trailing boundary fails is no match: the search goes on from the scalar after its start.
// All of this keeps a search linear in the text.
std::vector<Span> rule_matches(const DetectionRule& rule, const RuleShape* shape, std::string_view text,
                               const std::vector<std::size_t>* places, bool places_moved) {
    std::vector<Span> spans;
    std::optional<BoundedMatches> bounded;
    std::optional<PlacedMatches> placed;
    // A rule without a leading boundary is matched by its shape at its places while they are
    // few; where they are dense (a prefix glued to words all through the text), one forward
    // search of the pattern costs less than a try at each place, and finds the same matches.
    if (rule.boundary_before)
        bounded.emplace(rule, shape, text, places, places_moved);
    else if (shape != nullptr && places != nullptr && places->size() * kDensePlaces < text.size())
        placed.emplace(rule, *shape, text, *places, places_moved);
    std::size_t pos = 1;  // past the working copy's leading space
    while (pos < text.size()) {
        const auto match = bounded  ? bounded->next(pos)
                           : placed ? placed->next(pos)
                                    : search(rule.pattern->get(), text, pos, re2::RE2::UNANCHORED);
        if (!match)
            break;
        const auto [begin, end] = *match;
        if (rule.boundary_after && word_character_at(text, end)) {
            pos = begin + decode_at(text, begin).size;
            continue;
        }
        spans.push_back({begin, end});
        pos = end > begin ? end : begin + 1;
    }
    return spans;
}

// The generic rule in code. Its pattern allows one way through a text from a given place: no
// two keywords can stand at one place, the run of quotes and white space before the mark cannot
// hold a mark's first scalar, no two marks begin alike, and the white space, the quote and the
// value after the mark hold none of each other's scalars. So each part takes all it can, as
// RE2's leftmost-first match of the greedy pattern does, and nothing is ever given back; RE2
// would find the value's bounds with its slowest engine, as the pattern's Unicode classes make
// its program too large for the others.
class GenericMatcher {
  public:
    GenericMatcher() {
        for (const char c : generic_value_stops())
            if (static_cast<unsigned char>(c) < 0x80) {
                ascii_stops_[static_cast<unsigned char>(c)] = true;
#if defined(__SSE2__)
                if (ascii_stop_count_ < std::size(ascii_stop_vectors_))
                    ascii_stop_vectors_[ascii_stop_count_++] = _mm_set1_epi8(c);
                else
                    ascii_stop_overflow_ = true;
#endif
            }
        for (std::size_t at = 0; at < generic_value_stops().size();) {
            const std::size_t size = decode_at(generic_value_stops(), at).size;
            if (size > 1)
                wide_stops_.push_back(generic_value_stops().substr(at, size));
            at += size;
        }
        for (const auto& keyword : generic_keywords())
            file_by_first_bytes(keywords_, keyword);
        for (const std::string_view mark : generic_marks())
            file_by_first_bytes(marks_, mark);
    }

    // The value of a match that begins at `at`, or nothing; the match ends where its value does.
    std::optional<Span> value_at(std::string_view text, std::size_t at) {
        std::size_t pos = at;
        std::size_t size = folded_match_of(keywords_, text, pos);
        if (size == 0)
            return std::nullopt;
        pos += size;
        while (pos < text.size() && (text[pos] == '"' || text[pos] == '\'' || (size = white_space_at(text, pos)) > 0))
            pos += text[pos] == '"' || text[pos] == '\'' ? 1 : size;
        size = folded_match_of(marks_, text, pos);
        if (size == 0)
            return std::nullopt;
        pos += size;
        while (pos < text.size() && (size = white_space_at(text, pos)) > 0)
            pos += size;
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'' || text[pos] == '`'))
            ++pos;
        const std::size_t begin = pos;
        std::size_t count = 0;  // scalars
        for (;;) {
            // A value is mostly ASCII: its bytes are read sixteen at a time up to the first
            // that is white space, a stop or no ASCII, which is then read as a scalar.
            const std::size_t run = ascii_value_run(text, pos);
            pos += run;
            count += run;
            if (pos >= text.size() || (size = value_scalar_at(text, pos)) == 0)
                break;
            pos += size;
            ++count;
        }
        constexpr std::size_t kShortestValue = 12;
        if (count < kShortestValue)
            return std::nullopt;
        return Span{begin, pos};
    }

  private:
    // Texts written in lower case, by the first byte of each form their letters fold to.
    using ByFirstByte = std::array<std::vector<std::string_view>, 256>;

    static void file_by_first_bytes(ByFirstByte& table, std::string_view lower) {
        std::size_t at = 0;
        for (const auto& form : folded_forms(lower, at))
            table[static_cast<unsigned char>(form.front())].push_back(lower);
    }

    // The length of the first of the texts that stands at `at` folded, or 0; the texts of each
    // table begin differently, so no two of them can stand at one place.
    static std::size_t folded_match_of(const ByFirstByte& table, std::string_view text, std::size_t at) {
        if (at >= text.size())
            return 0;
        for (const std::string_view lower : table[static_cast<unsigned char>(text[at])])
            if (const std::size_t size = folded_match_at(text, at, lower); size > 0)
                return size;
        return 0;
    }

    // The size of the white-space scalar at `at`, or 0.
    std::size_t white_space_at(std::string_view text, std::size_t at) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80)
            return (b >= '\t' && b <= '\r') || b == ' ' ? 1 : 0;
        const Scalar sc = decode_at(text, at);
        return sc.valid && white_space_.contains(sc.code) ? sc.size : 0;
    }

    // How many bytes from `at` on, read sixteen at a time while they lie in the text, are ASCII
    // and may stand in a value.
    std::size_t ascii_value_run(std::string_view text, std::size_t at) const {
        std::size_t run = 0;
#if defined(__SSE2__)
        while (!ascii_stop_overflow_ && text.size() - at - run >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + run));
            // Tab to carriage return and the space; every byte from 0x80 up sets its own bit.
            __m128i ends = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)),
                                                      _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1))),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
            for (std::size_t k = 0; k < ascii_stop_count_; ++k)
                ends = _mm_or_si128(ends, _mm_cmpeq_epi8(v, ascii_stop_vectors_[k]));
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ends, v)));
            if (bits != 0)
                return run + static_cast<std::size_t>(std::countr_zero(bits));
            run += 16;
        }
#endif
        while (at + run < text.size()) {
            const auto b = static_cast<unsigned char>(text[at + run]);
            if (b >= 0x80 || (b >= '\t' && b <= '\r') || b == ' ' || ascii_stops_[b])
                break;
            ++run;
        }
        return run;
    }

    // The size of the scalar at `at` if a value may hold it, or 0.
    std::size_t value_scalar_at(std::string_view text, std::size_t at) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80)
            return (b >= '\t' && b <= '\r') || b == ' ' || ascii_stops_[b] ? 0 : 1;
        const Scalar sc = decode_at(text, at);
        if (!sc.valid || white_space_.contains(sc.code))
            return 0;  // the working copy holds no invalid byte
        const std::string_view scalar = text.substr(at, sc.size);
        return std::find(wide_stops_.begin(), wide_stops_.end(), scalar) != wide_stops_.end() ? 0 : sc.size;
    }

    static constinit inline ScalarClass<&generic_white_space_pattern> white_space_;
    ByFirstByte keywords_;
    ByFirstByte marks_;
    std::array<bool, 128> ascii_stops_{};
    std::vector<std::string_view> wide_stops_;
#if defined(__SSE2__)
    __m128i ascii_stop_vectors_[8] = {};  // the ASCII stops, each in every byte
    std::size_t ascii_stop_count_ = 0;
    bool ascii_stop_overflow_ = false;  // more than fit: the runs are read byte by byte
#endif
};

// The values of the generic rule's successive matches in `text`, which the rules' matches
// were blanked out of; `keywords` holds (at least) every place where a keyword stands, so that
// the first of them, from where the last match ended, at which a match begins is where an
// unanchored search finds the next one. `every_place` searches with the pattern instead.
std::vector<std::string_view> generic_values(std::string_view text, const std::vector<std::size_t>& keywords,
                                             RuleScreen screen) {
    std::vector<std::string_view> values;
    if (screen == RuleScreen::every_rule) {
        const re2::RE2& pattern = generic_assignment_pattern();
        re2::StringPiece groups[2];
        std::size_t pos = 1;
        while (pos < text.size() && pattern.Match(piece(text), pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
            values.emplace_back(groups[1].data(), groups[1].size());
            pos = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        }
        return values;
    }
    if (keywords.empty())
        return values;  // every match begins with a keyword
    static GenericMatcher matcher;
    std::size_t pos = 1;
    for (const std::size_t at : keywords) {
        if (at < pos)
            continue;
        if (const auto value = matcher.value_at(text, at)) {
            values.push_back(text.substr(value->begin, value->end - value->begin));
            pos = value->end;
        }
    }
    return values;
}

// Each match becomes a single space, so later rules see neither the match nor a word joined
// across it. The text only shrinks, so it is rewritten in place, and what is cut off is wiped.
void blank_spans(SecretString& text, const std::vector<Span>& spans) {
    char* bytes = text.data();
    std::size_t out = 0;
    std::size_t pos = 0;
    for (const auto& span : spans) {
        std::memmove(bytes + out, bytes + pos, span.begin - pos);
        out += span.begin - pos;
        bytes[out++] = ' ';
        pos = span.end;
    }
    std::memmove(bytes + out, bytes + pos, text.size() - pos);
    text.truncate(out + text.size() - pos);
}

// Drops each finding whose value an earlier finding holds, so that each is reported once; the
// findings' hashes, by index, are in `hashes`. Which candidates become findings does not depend
// on what was seen before, so the repeats can go at the end: sorted by hash and index, equal
// values stand together with the first of them first. A table looked up at each finding would
// miss the cache at each one on a text of many.
void drop_repeated_values(std::vector<DetectionFinding>& findings, std::vector<std::size_t>& hashes) {
    const std::size_t count = findings.size();
    if (count < 2)
        return;
    // One word a finding, sorted: the hash's high bits above the index. Equal values have equal
    // high bits; a run of equal high bits is compared value by value.
    const unsigned index_bits = static_cast<unsigned>(std::bit_width(count));
    const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
    // Sorted in two steps: spread over buckets by the words' top bits, in one pass that reads
    // and writes each word once, then each bucket sorted alone; the buckets hold a few words
    // each, so most of the branches of a whole sort of random words go.
    const unsigned bucket_bits = std::max(1u, index_bits > 3 ? index_bits - 3 : 1u);
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    std::vector<std::size_t> starts(buckets + 1);
    for (std::size_t k = 0; k < count; ++k)
        ++starts[(static_cast<std::uint64_t>(hashes[k]) >> (64 - bucket_bits)) + 1];
    for (std::size_t b = 1; b <= buckets; ++b)
        starts[b] += starts[b - 1];
    std::vector<std::uint64_t> order(count);
    {
        std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t word = (static_cast<std::uint64_t>(hashes[k]) & ~index_mask) | k;
            order[fill[word >> (64 - bucket_bits)]++] = word;
        }
    }
    for (std::size_t b = 0; b < buckets; ++b)
        std::sort(order.begin() + starts[b], order.begin() + starts[b + 1]);
    std::vector<bool> repeated(count);
    for (std::size_t run = 0; run < count;) {
        std::size_t end = run + 1;
        while (end < count && (order[end] & ~index_mask) == (order[run] & ~index_mask))
            ++end;
        for (std::size_t i = run; i < end; ++i) {
            const std::size_t first = order[i] & index_mask;
            if (repeated[first])
                continue;
            for (std::size_t j = i + 1; j < end; ++j)
                if (findings[order[j] & index_mask].value.view() == findings[first].value.view())
                    repeated[order[j] & index_mask] = true;
        }
        run = end;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (repeated[k])
            continue;
        if (kept != k)
            findings[kept] = std::move(findings[k]);
        ++kept;
    }
    findings.erase(findings.begin() + static_cast<std::ptrdiff_t>(kept), findings.end());
    ct::base::secure_wipe(order.data(), order.size() * sizeof(order[0]));
}

// The hash by which repeated values are grouped: any hash gives the same findings, as values
// of equal hash are compared whole; this one reads eight bytes a step and spreads them to the
// high bits, which the grouping reads first.
std::size_t value_hash(std::string_view value) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t h = value.size() * kMultiplier;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8)
        h = (std::rotl(h, 29) ^ eight_bytes_at(value.data() + i)) * kMultiplier;
    std::uint64_t last = 0;
    for (std::size_t k = i; k < value.size(); ++k)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(value[k])) << (8 * (k - i));
    h = (std::rotl(h, 29) ^ last) * kMultiplier;
    h ^= h >> 32;
    h *= kMultiplier;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

bool is_ascii(std::string_view value) {
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8)
        if (!eight_ascii_bytes(value.data() + i))
            return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// At least ten different scalars; stops counting at ten. ASCII values are counted by
// screen_ascii.
bool has_ten_distinct_scalars(std::string_view value) {
    constexpr std::size_t kWanted = 10;
    std::array<char32_t, kWanted> distinct{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size() && count < kWanted;) {
        const Scalar sc = decode_at(value, i);
        if (std::find(distinct.begin(), distinct.begin() + count, sc.code) == distinct.begin() + count)
            distinct[count++] = sc.code;
        i += sc.size;
    }
    ct::base::secure_wipe(distinct.data(), sizeof distinct);
    return count == kWanted;
}

// --- Placeholder screen. Nearly every value is ASCII and holds no placeholder mark, and for
// ASCII text the placeholder pattern's marks are fixed texts whose letters match in either
// case and in no other form: the screen answers for such values in code, and the pattern runs
// only where the screen finds a mark, or on a value with any other byte (there "s" also
// matches "ſ" and the ellipsis is a mark). The marks are the pattern's, letters in lower case;
// "<.*>" is looked for apart.
constexpr std::array<std::string_view, 11> kPlaceholderMarks = {
    "xxxxxx", "***", "...", "your", "example", "placeholder", "dummy", "redacted", "${", "process.env", "os.environ",
};

// A branch on each byte that begins a mark would be mispredicted at every few bytes of a
// random key body: each byte is mapped to a class (0: in no mark), and only a pair of classes
// that begins a mark, about one pair in a hundred of such bodies, costs a branch and a compare.
constexpr std::size_t kMarkClasses = 32;

constexpr std::array<std::uint8_t, 128> mark_byte_classes() {
    std::array<std::uint8_t, 128> classes{};
    std::uint8_t next = 1;
    for (const std::string_view mark : kPlaceholderMarks)
        for (const char c : mark) {
            const auto lower = static_cast<unsigned char>(c);
            if (classes[lower] == 0) {
                classes[lower] = next;
                classes[static_cast<unsigned char>(ct::base::ascii_upper(c))] = next;
                ++next;
            }
        }
    return classes;
}
constexpr std::array<std::uint8_t, 128> kMarkByteClass = mark_byte_classes();
static_assert(*std::max_element(kMarkByteClass.begin(), kMarkByteClass.end()) < kMarkClasses);

constexpr std::array<bool, kMarkClasses * kMarkClasses> mark_first_pairs() {
    std::array<bool, kMarkClasses * kMarkClasses> pairs{};
    for (const std::string_view mark : kPlaceholderMarks)
        pairs[kMarkByteClass[static_cast<unsigned char>(mark[0])] * kMarkClasses +
              kMarkByteClass[static_cast<unsigned char>(mark[1])]] = true;
    return pairs;
}

bool mark_begins(std::string_view text) {
    // Setting the bit that tells an ASCII letter's cases apart maps both cases of the first
    // letter onto the mark's: a test that turns down nearly every mark before the whole compare.
    const char first = text.empty() ? '\0' : static_cast<char>(text.front() | 0x20);
    return std::any_of(kPlaceholderMarks.begin(), kPlaceholderMarks.end(), [text, first](std::string_view mark) {
        return (mark.front() | 0x20) == first && text.size() >= mark.size() &&
               ct::base::equal_ignoring_ascii_case(text.substr(0, mark.size()), mark);
    });
}

// The filter's tests of an ASCII value in one pass: which bytes occur (digits, letters, how
// many distinct) and whether a mark may begin. Empty for a value with any other byte.
struct AsciiScreen {
    bool passes_counts = false;  // an ASCII digit, an ASCII letter, ten distinct bytes
    bool may_hold_mark = false;  // false only where the placeholder pattern cannot match
};

#if defined(__SSE2__)
// The first two bytes of each mark with the bit that tells an ASCII letter's cases apart set.
template <std::size_t K>
constexpr std::array<char, kPlaceholderMarks.size()> mark_bytes() {
    std::array<char, kPlaceholderMarks.size()> out{};
    for (std::size_t m = 0; m < kPlaceholderMarks.size(); ++m)
        out[m] = static_cast<char>(kPlaceholderMarks[m][K] | 0x20);
    return out;
}

// Of sixteen places, those where a pair of bytes that begins a mark may stand, a bit for each:
// `here` holds the bytes at the places, `next` the bytes after them. Both are folded by setting
// that bit, which maps each letter's upper case to its lower; it maps some other bytes onto the
// marks' bytes too, so a place found is only one where a mark may begin.
// Written out for each mark, so that each compares with a constant.
template <std::size_t... M>
[[gnu::always_inline]] inline unsigned mark_pair_places(__m128i here, __m128i next, std::index_sequence<M...>) {
    static constexpr auto kFirst = mark_bytes<0>();
    static constexpr auto kSecond = mark_bytes<1>();
    const __m128i fold = _mm_set1_epi8(0x20);
    here = _mm_or_si128(here, fold);
    next = _mm_or_si128(next, fold);
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(kFirst[M])),
                                            _mm_cmpeq_epi8(next, _mm_set1_epi8(kSecond[M]))))),
     ...);
    return static_cast<unsigned>(_mm_movemask_epi8(any));
}
#endif

std::optional<AsciiScreen> screen_ascii(std::string_view value) {
    static constexpr std::array<bool, kMarkClasses * kMarkClasses> kFirstPairs = mark_first_pairs();
    // Which bytes occur, 0-63 and 64-127, in two words that stay in registers (nothing of the
    // value reaches memory, so there is nothing to wipe): a set in memory indexed by the byte
    // would chain each byte's store to the next byte's load. The distinct bytes are counted as
    // they are first seen.
    std::uint64_t seen_low = 0;
    std::uint64_t seen_high = 0;
    unsigned distinct = 0;
    constexpr std::uint64_t kDigits = ((std::uint64_t{1} << 10) - 1) << '0';
    constexpr std::uint64_t kLetters = (((std::uint64_t{1} << 26) - 1) << ('A' - 64)) |
                                       (((std::uint64_t{1} << 26) - 1) << ('a' - 64));
    // The counts hold after a few bytes of most values: they are taken a run of eight bytes at a
    // time until they do.
    bool counts = false;
    unsigned high = 0;
    std::size_t counted = 0;
#if defined(__SSE2__)
    // Most values show a digit, a letter and ten distinct bytes in their first sixteen, which are
    // tested at once, each byte against every one before it; a value that does not is counted
    // byte by byte below.
    if (value.size() >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data()));
        const auto in_range = [v](char lo, char hi) {
            return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
        };
        const bool digit = _mm_movemask_epi8(in_range('0', '9')) != 0;
        const bool letter = _mm_movemask_epi8(_mm_or_si128(in_range('A', 'Z'), in_range('a', 'z'))) != 0;
        const auto repeats = [v]<int... K>(std::integer_sequence<int, K...>) {
            __m128i any = _mm_setzero_si128();
            ((any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_slli_si128(v, K + 1)))), ...);
            return any;  // the bytes equal to one before them; the shifted-in zeros fall on none
        };
        // A shifted-in zero byte equals a zero byte of the value: such a byte counts as a repeat
        // and the count falls short, which only sends the value to the exact count.
        const unsigned repeated = static_cast<unsigned>(_mm_movemask_epi8(repeats(std::make_integer_sequence<int, 15>())));
        // Ten distinct of sixteen: at most six repeats, counted without a call (no popcnt
        // instruction is assumed).
        unsigned count = repeated - ((repeated >> 1) & 0x5555u);
        count = (count & 0x3333u) + ((count >> 2) & 0x3333u);
        count = (count + (count >> 4)) & 0x0F0Fu;
        count = (count + (count >> 8)) & 0x1Fu;
        counts = digit && letter && count <= 6;
    }
#endif
    while (counted < value.size() && !counts) {
        for (const std::size_t end = std::min(value.size(), counted + 8); counted < end; ++counted) {
            const auto b = static_cast<unsigned char>(value[counted]);
            high |= b;
            const unsigned low = b & 0x7Fu;
            const std::uint64_t bit = std::uint64_t{1} << (low & 63);
            const std::uint64_t in_high = std::uint64_t{0} - (low >> 6);  // all ones for 64-127
            const std::uint64_t seen = (seen_low & ~in_high) | (seen_high & in_high);
            distinct += (seen & bit) == 0 ? 1u : 0u;
            seen_low |= bit & ~in_high;
            seen_high |= bit & in_high;
        }
        counts = (seen_low & kDigits) != 0 && (seen_high & kLetters) != 0 && distinct >= 10;
    }
    // Counts that fail have read the whole value: an ASCII one fails the filter whatever marks
    // it holds.
    if (!counts)
        return (high & 0x80u) == 0 ? std::optional(AsciiScreen{}) : std::nullopt;
    // Whether the value is ASCII and whether a mark begins in it: sixteen places at a time
    // where the bytes allow, then one at a time, a mark looked for only where a pair of bytes
    // that begins one stands.
    bool mark = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 17 <= value.size(); i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
        if (_mm_movemask_epi8(here) != 0)
            return std::nullopt;
        if (mark)
            continue;
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i + 1));
        for (unsigned places = mark_pair_places(here, next, std::make_index_sequence<kPlaceholderMarks.size()>()); places != 0 && !mark; places &= places - 1)
            mark = mark_begins(value.substr(i + static_cast<std::size_t>(std::countr_zero(places))));
    }
    // The last sixteen bytes, which may overlap the blocks before: the byte after each is the
    // next one, and after the last none, so its place is left out.
    if (value.size() >= 16 && i < value.size()) {
        const std::size_t last = value.size() - 16;
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + last));
        if (_mm_movemask_epi8(here) != 0)
            return std::nullopt;
        const unsigned places = mark_pair_places(here, _mm_srli_si128(here, 1), std::make_index_sequence<kPlaceholderMarks.size()>());
        for (unsigned left = places & 0x7FFFu; left != 0 && !mark; left &= left - 1)
            mark = mark_begins(value.substr(last + static_cast<std::size_t>(std::countr_zero(left))));
        i = value.size();
    }
#endif
    for (std::size_t k = std::max(i, counted); k < value.size(); ++k)
        high |= static_cast<unsigned char>(value[k]);
    if ((high & 0x80u) != 0)
        return std::nullopt;
    for (std::size_t k = i; !mark && k + 1 < value.size(); ++k)
        if (kFirstPairs[kMarkByteClass[static_cast<unsigned char>(value[k])] * kMarkClasses +
                        kMarkByteClass[static_cast<unsigned char>(value[k + 1])]])
            mark = mark_begins(value.substr(k));
    if (!mark) {
        const std::size_t open = value.find('<');
        mark = open != std::string_view::npos && value.find('>', open + 1) != std::string_view::npos;
    }
    return AsciiScreen{.passes_counts = counts, .may_hold_mark = mark};
}

// Room for `more` findings and their hashes. Each rule's matches are known before they become
// findings, but not the later rules': the room grows at least twice, so that a text on which
// many rules find many keys moves its findings a few times, not once a rule.
void reserve_more(std::vector<DetectionFinding>& findings, std::vector<std::size_t>& hashes, std::size_t more) {
    const std::size_t wanted = findings.size() + more;
    if (wanted > findings.capacity())
        findings.reserve(std::max(wanted, 2 * findings.capacity()));
    if (wanted > hashes.capacity())
        hashes.reserve(std::max(wanted, 2 * hashes.capacity()));
}

}  // namespace

bool passes_placeholder_filter(std::string_view value) {
    const auto matches_pattern = [value] {
        return placeholder_pattern().Match(piece(value), 0, value.size(), re2::RE2::UNANCHORED, nullptr, 0);
    };
    if (const auto ascii = screen_ascii(value))
        return ascii->passes_counts && (!ascii->may_hold_mark || !matches_pattern());
    const bool digit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    return digit && letter && has_ten_distinct_scalars(value) && !matches_pattern();
}

std::string mask_secret(std::string_view value) {
    if (is_ascii(value)) {  // one byte, one scalar
        constexpr std::string_view kEllipsis = "…";
        const std::size_t head = value.size() <= 12 ? std::min<std::size_t>(3, value.size()) : 6;
        const std::size_t tail = value.size() > 12 ? 4 : 0;
        // Written into its final size at once: the preview of nearly every key fits the
        // string's own buffer, and appending piece by piece costs more than the copies.
        std::string out(head + kEllipsis.size() + tail, '\0');
        std::memcpy(out.data(), value.data(), head);
        std::memcpy(out.data() + head, kEllipsis.data(), kEllipsis.size());
        std::memcpy(out.data() + head + kEllipsis.size(), value.data() + value.size() - tail, tail);
        return out;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); i += decode_at(value, i).size)
        ++count;
    const std::size_t head = count <= 12 ? std::min<std::size_t>(3, count) : 6;
    const std::size_t tail = count <= 12 ? count : count - 4;  // the first scalar of the shown end
    std::string out;
    std::size_t k = 0;
    for (std::size_t i = 0; i < value.size(); ++k) {
        const Scalar sc = decode_at(value, i);
        if (k == head)
            out.append("…");
        if (k < head || k >= tail)
            out.append(sc.valid ? value.substr(i, sc.size) : kReplacement);
        i += sc.size;
    }
    if (head == count)
        out.append("…");
    return out;
}

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic) {
    return find_secrets(text, include_generic, RuleScreen::prefilter);
}

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic, RuleScreen screen) {
    std::vector<DetectionFinding> findings;
    if (text.size() < 16)
        return findings;
    std::vector<std::size_t> hashes;  // of the findings' values, by index
    SecretString work = working_copy(text);  // later rules search only what earlier rules left
    const auto& rules = build_detection_rules();
    // A rule none of whose starts occurs finds nothing: blanking only removes text and inserts
    // spaces, which no start holds.
    CandidatePlaces places(work.view(), rules.size(), include_generic);

    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (screen == RuleScreen::prefilter && !places.any(index))
            continue;
        const DetectionRule& rule = rules[index];
        // The reference runs each rule's patterns alone, over the whole text.
        const bool screened = screen == RuleScreen::prefilter;
        const auto spans = rule_matches(rule, screened ? rule_shape(index) : nullptr, work.view(),
                                        screened ? &places.of_rule(index) : nullptr, places.moved(index));
        if (spans.empty())
            continue;
        reserve_more(findings, hashes, spans.size());
        for (const auto& span : spans) {
            const std::string_view matched = work.view().substr(span.begin, span.end - span.begin);
            if (!rule.header_only && !passes_placeholder_filter(matched))
                continue;
            // Built in its place: a finding moved in would be one more to wipe and free.
            findings.emplace_back(SecretString(matched), rule.label,
                                  rule.header_only ? std::string(matched) : mask_secret(matched), rule.id,
                                  rule.store_hint, rule.ambiguous);
            hashes.push_back(value_hash(findings.back().value.view()));
        }
        // Every match goes, the filtered and repeated ones too, so that no other rule reports
        // a piece of it.
        blank_spans(work, spans);
        places.blank(work.view(), spans, index + 1);
    }

    if (include_generic) {
        const auto values = generic_values(work.view(), places.of_keywords(), screen);
        reserve_more(findings, hashes, values.size());
        for (const auto& value : values) {
            if (!passes_placeholder_filter(value))
                continue;
            findings.emplace_back(SecretString(value), std::string(kGenericFindingLabel), mask_secret(value));
            hashes.push_back(value_hash(findings.back().value.view()));
        }
    }
    drop_repeated_values(findings, hashes);
    ct::base::secure_wipe(hashes.data(), hashes.size() * sizeof(hashes[0]));
    return findings;
}

}  // namespace ct::hook
