#include "ct-hook/secret_detector.hpp"

#include "ct-hook/detection_rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <set>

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

bool word_character_at(std::string_view s, std::size_t pos) {
    return pos < s.size() && re2::RE2::FullMatch(piece(s.substr(pos, decode_at(s, pos).size)),
                                                 word_character_pattern());
}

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

// Successive non-overlapping matches of a rule's secret, left to right. A rule with a leading
// boundary consumes the scalar before the secret, so each of its searches starts one scalar
// early. A candidate whose trailing boundary fails is no match: the search goes on from the
// scalar after its start. All of this keeps a search linear in the text.
std::vector<Span> rule_matches(const DetectionRule& rule, std::string_view text) {
    std::vector<Span> spans;
    const re2::StringPiece whole = piece(text);
    re2::StringPiece groups[2];
    std::size_t pos = 1;  // past the working copy's leading space
    while (pos < text.size()) {
        const std::size_t from = rule.boundary_before ? pos - scalar_before(text, pos).size() : pos;
        if (!rule.pattern->Match(whole, from, text.size(), re2::RE2::UNANCHORED, groups, 2))
            break;
        const auto begin = static_cast<std::size_t>(groups[1].data() - text.data());
        const std::size_t end = begin + groups[1].size();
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

struct ViewLess {
    using is_transparent = void;
    bool operator()(const SecretString& a, const SecretString& b) const { return a.view() < b.view(); }
    bool operator()(const SecretString& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, const SecretString& b) const { return a < b.view(); }
};

using SeenValues = std::set<SecretString, ViewLess>;

// True the first time a text is offered.
bool first_sight(SeenValues& seen, std::string_view value) {
    if (seen.contains(value))
        return false;
    seen.emplace(value);
    return true;
}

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
    std::vector<std::size_t> starts;  // byte offset of each scalar
    for (std::size_t i = 0; i < value.size(); i += decode_at(value, i).size)
        starts.push_back(i);
    std::string out;
    const auto append_scalars = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const Scalar sc = decode_at(value, starts[k]);
            out.append(sc.valid ? value.substr(starts[k], sc.size) : kReplacement);
        }
    };
    const std::size_t n = starts.size();
    if (n <= 12) {
        append_scalars(0, std::min<std::size_t>(3, n));
        out.append("…");
    } else {
        append_scalars(0, 6);
        out.append("…");
        append_scalars(n - 4, n);
    }
    return out;
}

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic) {
    return find_secrets(text, include_generic, RuleScreen::prefilter);
}

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic, RuleScreen screen) {
    std::vector<DetectionFinding> findings;
    if (text.size() < 16)
        return findings;
    const RulePick pick = pick_rules(text, screen);
    SeenValues seen;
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
            if (!first_sight(seen, matched))
                continue;
            DetectionFinding finding;
            finding.value = SecretString(matched);
            finding.label = rule.label;
            finding.preview = rule.header_only ? std::string(matched) : mask_secret(matched);
            finding.id = rule.id;
            finding.store_hint = rule.store_hint;
            finding.ambiguous = rule.ambiguous;
            findings.push_back(std::move(finding));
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
            if (!passes_placeholder_filter(value) || !first_sight(seen, value))
                continue;
            DetectionFinding finding;
            finding.value = SecretString(value);
            finding.label = std::string(kGenericFindingLabel);
            finding.preview = mask_secret(value);
            findings.push_back(std::move(finding));
        }
    }
    return findings;
}

}  // namespace ct::hook
