// The detector as it stood at commit c697a90, before its candidate places were found in one
// pass, kept unchanged but for its namespace, one qualified call and this comment, so that the
// benchmark measures the detector of today beside the one it replaced, in the same run, and
// checks that both report the same findings. The rule table and ct-base are today's, shared by
// both.
#include "previous_detector.hpp"

#include "ct-base/utf.hpp"
#include "ct-hook/detection_rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace ct::hook::previous {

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

// Whether the scalar `scalar` holds (its bytes; one byte that starts no valid sequence counts
// as U+FFFD) is a word character.
bool is_word_scalar(std::string_view scalar) {
    if (scalar.size() == 1) {
        const char c = scalar.front();  // ASCII: of the class only letters, digits and '_'
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    const Scalar sc = decode_at(scalar, 0);
    static WordScalars words;
    return sc.valid && words.contains(sc.code);
}

bool word_character_at(std::string_view s, std::size_t pos) {
    return pos < s.size() && is_word_scalar(s.substr(pos, decode_at(s, pos).size));
}

// Whether a secret may begin at `pos` (> 0): the scalar before it is no word character.
bool boundary_before(std::string_view s, std::size_t pos) { return !is_word_scalar(scalar_before(s, pos)); }

// The working copy: a space in front, so that a secret at the very start has a non-word scalar
// before it, and every byte that starts no valid UTF-8 sequence replaced by U+FFFD (no word
// character), so the text is scanned as its lossy UTF-8 reading.
SecretString working_copy(std::string_view text) {
    SecretString out;
    out.reserve(text.size() + 16);
    out.push_back(' ');
    std::size_t run = 0;  // start of the valid bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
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

// Which rules can match anywhere in a text, and whether the generic rule can: one pass of all
// the rules' literals over the original text.
struct RulePick {
    std::vector<bool> rules;
    bool generic = false;
};

class Prefilter {
  public:
    Prefilter() : set_(re2::RE2::Options(), re2::RE2::UNANCHORED) {
        const auto& rules = build_detection_rules();
        for (const auto& rule : rules)
            add(rule.literals);
        generic_index_ = static_cast<int>(rules.size());
        add(generic_keyword_literals());
        ok_ = set_.Compile();
    }

    RulePick pick(std::string_view text) const {
        const std::size_t count = build_detection_rules().size();
        if (!ok_)
            return RulePick{std::vector<bool>(count, true), true};
        RulePick out{std::vector<bool>(count, false), false};
        std::vector<int> hits;
        re2::RE2::Set::ErrorInfo error{};
        if (!set_.Match(piece(text), &hits, &error)) {
            // No literal at all, or a search that gave up (out of memory): then every rule runs.
            if (error.kind != re2::RE2::Set::kNoError)
                return RulePick{std::vector<bool>(count, true), true};
        } else {
            for (const int hit : hits) {
                if (hit == generic_index_)
                    out.generic = true;
                else
                    out.rules[static_cast<std::size_t>(hit)] = true;
            }
        }
        return out;
    }

  private:
    void add(std::string_view pattern) {
        if (set_.Add(piece(pattern), nullptr) < 0)
            ok_ = false;
    }
    re2::RE2::Set set_;
    int generic_index_ = 0;
    bool ok_ = true;
};

RulePick pick_rules(std::string_view text, RuleScreen screen) {
    if (screen == RuleScreen::every_rule)
        return RulePick{std::vector<bool>(build_detection_rules().size(), true), true};
    static const Prefilter prefilter;
    return prefilter.pick(text);
}

// --- Matching.

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Where a pattern matches first at or after `from` (group 0), or nothing.
std::optional<Span> search(const re2::RE2& pattern, std::string_view text, std::size_t from, re2::RE2::Anchor anchor) {
    re2::StringPiece match;
    if (!pattern.Match(piece(text), from, text.size(), anchor, &match, 1))
        return std::nullopt;
    const auto begin = static_cast<std::size_t>(match.data() - text.data());
    return Span{begin, begin + match.size()};
}

// The next place at or after a position where one of a rule's fixed starts occurs. The prefix
// that all starts share is looked for, and at each of its places the starts are compared; with
// none shared, each start is looked for on its own. Each text searched for goes on from where it
// was last found, so all calls on one text read it once per text searched for.
class StartScan {
  public:
    StartScan(const std::vector<std::string>& starts, std::string_view text) : starts_(starts), text_(text) {
        std::string_view shared = starts.empty() ? std::string_view() : std::string_view(starts.front());
        for (const auto& start : starts)
            shared = shared.substr(0, static_cast<std::size_t>(
                                          std::mismatch(shared.begin(), shared.end(), start.begin(), start.end()).first -
                                          shared.begin()));
        if (shared.empty()) {
            for (const auto& start : starts)
                sought_.push_back(start);
        } else {
            sought_.push_back(shared);
            compare_ = shared.size() < starts.front().size() || starts.size() > 1;
        }
        next_.assign(sought_.size(), 0);
    }

    std::size_t next(std::size_t from) {
        for (;;) {
            std::size_t first = std::string_view::npos;
            for (std::size_t k = 0; k < sought_.size(); ++k) {
                if (next_[k] != std::string_view::npos && next_[k] < from)
                    next_[k] = text_.find(sought_[k], from);
                first = std::min(first, next_[k]);
            }
            if (first == std::string_view::npos || !compare_ || any_start_at(first))
                return first;
            from = first + 1;
        }
    }

  private:
    bool any_start_at(std::size_t at) const {
        return std::any_of(starts_.begin(), starts_.end(),
                           [&](const std::string& start) { return text_.substr(at).starts_with(start); });
    }

    const std::vector<std::string>& starts_;
    std::string_view text_;
    std::vector<std::string_view> sought_;
    std::vector<std::size_t> next_;  // npos: no more
    bool compare_ = false;           // a place of the shared prefix needs a whole start after it
};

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
    BoundedMatches(const DetectionRule& rule, std::string_view text)
        : rule_(rule), text_(text), starts_(rule.starts, text) {}

    std::optional<Span> next(std::size_t from) {
        for (;;) {
            const std::size_t at = starts_.next(from);
            if (at >= text_.size())
                return std::nullopt;
            if (!boundary_before(text_, at)) {
                // No place inside a run of ASCII word characters can start a secret either.
                from = at + 1;  // every start is ASCII
                while (from < text_.size() && is_word_scalar(text_.substr(from - 1, 1)))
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
    StartScan starts_;
    std::size_t failed_run_end_ = 0;
};

// Successive non-overlapping matches of a rule's secret, left to right. A candidate whose
// trailing boundary fails is no match: the search goes on from the scalar after its start.
// All of this keeps a search linear in the text.
std::vector<Span> rule_matches(const DetectionRule& rule, std::string_view text) {
    std::vector<Span> spans;
    std::optional<BoundedMatches> bounded;
    if (rule.boundary_before)
        bounded.emplace(rule, text);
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

// Each match becomes a single space, so later rules see neither the match nor a word joined
// across it.
SecretString blank_spans(std::string_view text, const std::vector<Span>& spans) {
    SecretString out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& span : spans) {
        out.append(text.substr(pos, span.begin - pos));
        out.push_back(' ');
        pos = span.end;
    }
    out.append(text.substr(pos));
    return out;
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

    bool contains(std::string_view value) const {
        if (slots_.empty())
            return false;
        const std::size_t hash = std::hash<std::string_view>{}(value);
        for (std::size_t at = hash & mask(); slots_[at].index != 0; at = (at + 1) & mask()) {
            if (slots_[at].hash == hash && findings_[slots_[at].index - 1].value.view() == value)
                return true;
        }
        return false;
    }

    // Takes in the value of the finding added last.
    void add_last() {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        const std::size_t index = findings_.size() - 1;
        place({std::hash<std::string_view>{}(findings_[index].value.view()), index + 1});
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

// At least ten different scalars; stops counting at ten.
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

}  // namespace

bool passes_placeholder_filter(std::string_view value) {
    if (re2::RE2::PartialMatch(piece(value), placeholder_pattern()))
        return false;
    const bool digit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    return digit && letter && has_ten_distinct_scalars(value);
}

std::string mask_secret(std::string_view value) {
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
    return previous::find_secrets(text, include_generic, RuleScreen::prefilter);  // ADL would find today's too
}

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic, RuleScreen screen) {
    std::vector<DetectionFinding> findings;
    if (text.size() < 16)
        return findings;
    const RulePick pick = pick_rules(text, screen);
    SeenValues seen(findings);
    SecretString work = working_copy(text);  // later rules search only what earlier rules left

    const auto& rules = build_detection_rules();
    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (!pick.rules[index])
            continue;
        const DetectionRule& rule = rules[index];
        const auto spans = rule_matches(rule, work.view());
        if (spans.empty())
            continue;
        for (const auto& span : spans) {
            const std::string_view matched = work.view().substr(span.begin, span.end - span.begin);
            if (!rule.header_only && !passes_placeholder_filter(matched))
                continue;
            if (seen.contains(matched))
                continue;
            findings.push_back(DetectionFinding{
                .value = SecretString(matched),
                .label = rule.label,
                .preview = rule.header_only ? std::string(matched) : mask_secret(matched),
                .id = rule.id,
                .store_hint = rule.store_hint,
                .ambiguous = rule.ambiguous,
            });
            seen.add_last();
        }
        // Every match goes, the filtered and repeated ones too, so that no other rule reports
        // a piece of it.
        work = blank_spans(work.view(), spans);
    }

    if (include_generic && pick.generic) {
        const std::string_view rest = work.view();
        const re2::StringPiece whole = piece(rest);
        re2::StringPiece groups[2];
        std::size_t pos = 1;
        while (pos < rest.size() &&
               generic_assignment_pattern().Match(whole, pos, rest.size(), re2::RE2::UNANCHORED, groups, 2)) {
            pos = static_cast<std::size_t>(groups[0].data() - rest.data()) + groups[0].size();
            const std::string_view value(groups[1].data(), groups[1].size());
            if (!passes_placeholder_filter(value) || seen.contains(value))
                continue;
            findings.push_back(DetectionFinding{
                .value = SecretString(value),
                .label = std::string(kGenericFindingLabel),
                .preview = mask_secret(value),
            });
            seen.add_last();
        }
    }
    return findings;
}

}  // namespace ct::hook::previous
