#include "ct-hook/secret_detector.hpp"

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-hook/detection_rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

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

// Which scalars are word characters, one block of 256 at a time, each block asked of the
// pattern once, on first need: the text around candidates repeats a few scripts, and asking the
// pattern at each candidate would be the slowest step on text in one of them.
class WordScalars {
  public:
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
        std::string scalar;
        for (char32_t low = 0; low < 256; ++low) {
            const char32_t code = static_cast<char32_t>(block << 8) | low;
            if (code >= 0xD800 && code <= 0xDFFF)
                continue;  // surrogates are no scalars
            scalar.clear();
            ct::base::append_utf8(scalar, code);
            words_[block][low] = re2::RE2::FullMatch(piece(scalar), word_character_pattern());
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
    static WordScalars words;
    return sc.valid && words.contains(sc.code);
}

bool word_character_at(std::string_view s, std::size_t pos) {
    return pos < s.size() && is_word_scalar(s.substr(pos, decode_at(s, pos).size));
}

// Whether a secret may begin at `pos` (> 0): the scalar before it is no word character.
bool boundary_before(std::string_view s, std::size_t pos) { return !is_word_scalar(scalar_before(s, pos)); }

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
        if (i + 8 <= text.size() && eight_ascii_bytes(text.data() + i)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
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
    };
    static constexpr std::size_t kKeyword = static_cast<std::size_t>(-1);

    PlaceTable() {
        const auto& rules = build_detection_rules();
        for (std::size_t r = 0; r < rules.size(); ++r)
            for (const auto& start : rules[r].starts)
                entries_.push_back({start, r});
        for (const auto& keyword : generic_keyword_starts()) {
            std::size_t last_pair = kPairs;
            for (const auto& head : folded_first_bytes(keyword)) {
                triples_[triple_hash(head, 0)] = true;
                if (pair_at(head, 0) != last_pair)  // sorted: one entry for each pair
                    entries_.push_back({keyword, kKeyword, pair_at(head, 0)});
                last_pair = pair_at(head, 0);
            }
        }
        for (auto& entry : entries_) {
            if (entry.rule != kKeyword)
                triples_[triple_hash(entry.text, 0)] = true;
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
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.pair < b.pair; });
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            if (first_[entries_[k].pair] == 0)
                first_[entries_[k].pair] = static_cast<std::uint8_t>(k + 1);
            ends_[entries_[k].pair] = static_cast<std::uint8_t>(k + 1);
            used_[entries_[k].pair] = true;
        }
    }

    static std::size_t pair_at(std::string_view text, std::size_t at) {
        return static_cast<unsigned char>(text[at]) | static_cast<std::size_t>(static_cast<unsigned char>(text[at + 1])) << 8;
    }

    // Of the three bytes at `at`, a hash into a table small enough to stay in the cache.
    static std::size_t triple_hash(std::string_view text, std::size_t at) {
        const auto word = static_cast<std::uint32_t>(pair_at(text, at)) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + 2])) << 16;
        return (word * 0x9E3779B1u) >> (32 - kTripleBits);
    }

    // Whether a start or keyword may begin with the three bytes at `at` (at + 2 < size); every
    // one is three bytes long at least.
    bool may_begin(std::string_view text, std::size_t at) const { return triples_[triple_hash(text, at)]; }

    // The entries for the pair of bytes at `at` (at + 1 < size), none for most pairs.
    std::span<const Entry> at(std::string_view text, std::size_t at) const {
        const std::size_t pair = pair_at(text, at);
        if (!used_[pair])
            return {};
        return {entries_.data() + first_[pair] - 1, entries_.data() + ends_[pair]};
    }

  private:
    static constexpr std::size_t kPairs = 1 << 16;
    static constexpr unsigned kTripleBits = 16;
    std::bitset<std::size_t{1} << kTripleBits> triples_;  // by triple_hash: true where one may begin
    std::vector<Entry> entries_;                // by pair
    std::bitset<kPairs> used_;                  // which pairs have entries: small enough to stay cached
    std::array<std::uint8_t, kPairs> first_{};  // index + 1 of a pair's first entry
    std::array<std::uint8_t, kPairs> ends_{};   // index + 1 of its last
};

const PlaceTable& place_table() {
    static const PlaceTable table;
    return table;
}

// Whether one of `rule`'s starts stands at `at`.
bool rule_start_at(const DetectionRule& rule, std::string_view text, std::size_t at) {
    return std::any_of(rule.starts.begin(), rule.starts.end(),
                       [&](const std::string& start) { return stands_at(text, at, start); });
}

bool keyword_at(std::string_view text, std::size_t at) {
    const auto& keywords = generic_keyword_starts();
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& keyword) { return folded_match_at(text, at, keyword) > 0; });
}

// The places of every rule's starts and of the generic rule's keywords in the working copy,
// found in one pass, and kept through blanking: none of these texts holds a space, so each place
// in a blanked text is the place of one in the text before, moved by the bytes blanked before it.
// A place that a blanked span cut into is kept, moved, and found wanting by the check at its use.
class CandidatePlaces {
  public:
    CandidatePlaces(std::string_view text, std::size_t rule_count) : rules_(rule_count) {
        const PlaceTable& table = place_table();
        const auto visit = [&](std::size_t at) {
            const std::uint64_t head = at + 8 <= text.size() ? eight_bytes_at(text.data() + at) : 0;
            for (const auto& entry : table.at(text, at)) {
                if (at + 8 <= text.size() && (head & entry.mask) != entry.head)
                    continue;  // differs in its first bytes
                if (entry.rule == PlaceTable::kKeyword) {
                    if (folded_match_at(text, at, entry.text) > 0 && (keywords_.empty() || keywords_.back() != at))
                        keywords_.push_back(at);
                } else if (stands_at(text, at, entry.text)) {
                    auto& places = rules_[entry.rule];
                    if (places.empty() || places.back() != at)
                        places.push_back(at);
                }
            }
        };
        // Most runs of eight places hold none: one test for all eight saves a branch for each.
        constexpr std::size_t kRun = 8;
        for (std::size_t at = 0; at + 2 < text.size(); at += kRun) {
            const std::size_t end = std::min(at + kRun, text.size() - 2);
            bool any = false;
            for (std::size_t k = at; k < end; ++k)
                any |= table.may_begin(text, k);
            if (!any)
                continue;
            for (std::size_t k = at; k < end; ++k)
                if (table.may_begin(text, k))
                    visit(k);
        }
    }

    // Whether a start of rule `rule` may stand in the current text: false only if none does.
    bool any(std::size_t rule) const { return !rules_[rule].empty(); }

    // Places of rule `rule`'s starts in the current text, in order; a superset of them.
    const std::vector<std::size_t>& of_rule(std::size_t rule) const { return rules_[rule]; }
    const std::vector<std::size_t>& of_keywords() const { return keywords_; }

    // The text has had `spans` blanked, each to one space: the places of the rules from
    // `first_rule` on and of the keywords follow it.
    void blank(const std::vector<Span>& spans, std::size_t first_rule) {
        for (std::size_t rule = first_rule; rule < rules_.size(); ++rule)
            move(rules_[rule], spans);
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

    std::vector<std::vector<std::size_t>> rules_;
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
    BoundedMatches(const DetectionRule& rule, std::string_view text, const std::vector<std::size_t>& places)
        : rule_(rule), text_(text), places_(places) {}

    std::optional<Span> next(std::size_t from) {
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
            if (auto match = search(rule_.pattern->get(), text_, at, re2::RE2::ANCHOR_START))
                return match;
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
        while (place_ < places_.size() && (places_[place_] < from || !rule_start_at(rule_, text_, places_[place_])))
            ++place_;
        return place_ < places_.size() ? places_[place_] : std::string_view::npos;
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
    std::string_view text_;
    const std::vector<std::size_t>& places_;
    std::size_t place_ = 0;  // the first place not yet passed
    std::size_t failed_run_end_ = 0;
};

// Successive non-overlapping matches of a rule's secret, left to right. A candidate whose
// trailing boundary fails is no match: the search goes on from the scalar after its start.
// All of this keeps a search linear in the text.
std::vector<Span> rule_matches(const DetectionRule& rule, std::string_view text, const std::vector<std::size_t>& places) {
    std::vector<Span> spans;
    std::optional<BoundedMatches> bounded;
    if (rule.boundary_before)
        bounded.emplace(rule, text, places);
    std::size_t pos = 1;  // past the working copy's leading space
    while (pos < text.size()) {
        const auto match =
            bounded ? bounded->next(pos) : search(rule.pattern->get(), text, pos, re2::RE2::UNANCHORED);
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

// The values of the generic rule's successive matches in `text`, which the rules' matches
// were blanked out of; `keywords` holds (at least) every place where a keyword stands.
std::vector<std::string_view> generic_values(std::string_view text, const std::vector<std::size_t>& keywords) {
    std::vector<std::string_view> values;
    if (keywords.empty())
        return values;  // every match begins with a keyword
    const re2::RE2& pattern = generic_assignment_pattern();
    const re2::StringPiece whole = piece(text);
    re2::StringPiece groups[2];
    const auto take = [&] {
        values.emplace_back(groups[1].data(), groups[1].size());
        return static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    };
    // A search anchored at a place costs about what an unanchored pass over this many bytes
    // does: where keywords stand closer, one pass through the text is the cheaper way.
    constexpr std::size_t kBytesPerAnchoredSearch = 128;
    if (keywords.size() * kBytesPerAnchoredSearch > text.size()) {
        std::size_t pos = 1;
        while (pos < text.size() && pattern.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups, 2))
            pos = take();
        return values;
    }
    // The pattern run anchored at each keyword's place from where the last match ended finds
    // what an unanchored search finds.
    std::size_t pos = 1;
    for (const std::size_t at : keywords) {
        if (at >= pos && keyword_at(text, at) && pattern.Match(whole, at, text.size(), re2::RE2::ANCHOR_START, groups, 2))
            pos = take();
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

// The values that the findings hold, so that each is reported once: an open table of indices
// into the findings by the hash of their value, which copies no secret and allocates only when
// it grows.
class SeenValues {
  public:
    explicit SeenValues(const std::vector<DetectionFinding>& findings) : findings_(findings) {}
    SeenValues(const SeenValues&) = delete;
    SeenValues& operator=(const SeenValues&) = delete;
    ~SeenValues() { ct::base::secure_wipe(slots_.data(), slots_.size() * sizeof(Slot)); }

    // The hash of a value, for the calls below. The slot it leads to is fetched into the cache
    // meanwhile: the table is large when findings are many, and the checks between the two calls
    // hide the wait.
    std::size_t hash_of(std::string_view value) const {
        const std::size_t hash = std::hash<std::string_view>{}(value);
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & mask()]);
        return hash;
    }

    bool contains(std::string_view value, std::size_t hash) const {
        if (slots_.empty())
            return false;
        for (std::size_t at = hash & mask(); slots_[at].index != 0; at = (at + 1) & mask()) {
            if (slots_[at].hash == hash && findings_[slots_[at].index - 1].value.view() == value)
                return true;
        }
        return false;
    }

    // Takes in the value of the finding added last, whose hash is `hash`.
    void add_last(std::size_t hash) {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place({hash, findings_.size()});
        ++count_;
    }

  private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t index = 0;  // of the finding, plus one; 0: free
    };

    std::size_t mask() const { return slots_.size() - 1; }

    void place(const Slot& slot) {
        std::size_t at = slot.hash & mask();
        while (slots_[at].index != 0)
            at = (at + 1) & mask();
        slots_[at] = slot;
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.index != 0)
                place(slot);
        }
        ct::base::secure_wipe(old.data(), old.size() * sizeof(Slot));
    }

    const std::vector<DetectionFinding>& findings_;
    std::vector<Slot> slots_;  // a power of two long, at most half full
    std::size_t count_ = 0;
};

bool is_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
    return std::any_of(kPlaceholderMarks.begin(), kPlaceholderMarks.end(), [text](std::string_view mark) {
        return text.size() >= mark.size() && ct::base::equal_ignoring_ascii_case(text.substr(0, mark.size()), mark);
    });
}

// The filter's tests of an ASCII value in one pass: which bytes occur (digits, letters, how
// many distinct) and whether a mark may begin. Empty for a value with any other byte.
struct AsciiScreen {
    bool passes_counts = false;  // an ASCII digit, an ASCII letter, ten distinct bytes
    bool may_hold_mark = false;  // false only where the placeholder pattern cannot match
};

std::optional<AsciiScreen> screen_ascii(std::string_view value) {
    static constexpr std::array<bool, kMarkClasses * kMarkClasses> kFirstPairs = mark_first_pairs();
    // Which bytes occur, 0-63 and 64-127, in two words that stay in registers (nothing of the
    // value reaches memory, so there is nothing to wipe): a set in memory indexed by the byte
    // would chain each byte's store to the next byte's load.
    std::uint64_t seen_low = 0;
    std::uint64_t seen_high = 0;
    unsigned high = 0;
    bool mark = false;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        high |= b;
        const unsigned low = b & 0x7Fu;
        const std::uint64_t bit = std::uint64_t{1} << (low & 63);
        const std::uint64_t in_high = std::uint64_t{0} - (low >> 6);  // all ones for 64-127
        seen_low |= bit & ~in_high;
        seen_high |= bit & in_high;
        const std::size_t current = kMarkByteClass[low];
        if (kFirstPairs[previous * kMarkClasses + current] && !mark)
            mark = mark_begins(value.substr(i - 1));
        previous = current;
    }
    constexpr std::uint64_t kDigits = ((std::uint64_t{1} << 10) - 1) << '0';
    constexpr std::uint64_t kLetters = (((std::uint64_t{1} << 26) - 1) << ('A' - 64)) |
                                       (((std::uint64_t{1} << 26) - 1) << ('a' - 64));
    const bool counts = (seen_low & kDigits) != 0 && (seen_high & kLetters) != 0 &&
                        std::popcount(seen_low) + std::popcount(seen_high) >= 10;
    if ((high & 0x80u) != 0)
        return std::nullopt;
    if (!mark) {
        const std::size_t open = value.find('<');
        mark = open != std::string_view::npos && value.find('>', open + 1) != std::string_view::npos;
    }
    return AsciiScreen{.passes_counts = counts, .may_hold_mark = mark};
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
        const std::size_t head = value.size() <= 12 ? std::min<std::size_t>(3, value.size()) : 6;
        std::string out(value.substr(0, head));
        out.append("…");
        if (value.size() > 12)
            out.append(value.substr(value.size() - 4));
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
    SeenValues seen(findings);
    SecretString work = working_copy(text);  // later rules search only what earlier rules left
    const auto& rules = build_detection_rules();
    // A rule none of whose starts occurs finds nothing: blanking only removes text and inserts
    // spaces, which no start holds.
    CandidatePlaces places(work.view(), rules.size());

    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (screen == RuleScreen::prefilter && !places.any(index))
            continue;
        const DetectionRule& rule = rules[index];
        const auto spans = rule_matches(rule, work.view(), places.of_rule(index));
        if (spans.empty())
            continue;
        findings.reserve(findings.size() + spans.size());
        for (const auto& span : spans) {
            const std::string_view matched = work.view().substr(span.begin, span.end - span.begin);
            const std::size_t hash = seen.hash_of(matched);
            if (!rule.header_only && !passes_placeholder_filter(matched))
                continue;
            if (seen.contains(matched, hash))
                continue;
            findings.push_back(DetectionFinding{
                .value = SecretString(matched),
                .label = rule.label,
                .preview = rule.header_only ? std::string(matched) : mask_secret(matched),
                .id = rule.id,
                .store_hint = rule.store_hint,
                .ambiguous = rule.ambiguous,
            });
            seen.add_last(hash);
        }
        // Every match goes, the filtered and repeated ones too, so that no other rule reports
        // a piece of it.
        blank_spans(work, spans);
        places.blank(spans, index + 1);
    }

    if (include_generic) {
        for (const auto& value : generic_values(work.view(), places.of_keywords())) {
            const std::size_t hash = seen.hash_of(value);
            if (!passes_placeholder_filter(value) || seen.contains(value, hash))
                continue;
            findings.push_back(DetectionFinding{
                .value = SecretString(value),
                .label = std::string(kGenericFindingLabel),
                .preview = mask_secret(value),
            });
            seen.add_last(hash);
        }
    }
    return findings;
}

}  // namespace ct::hook
