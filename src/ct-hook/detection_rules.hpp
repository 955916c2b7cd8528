// The fixed table of token formats that the hook and the configuration scan look for, and the
// two extra patterns the detector uses: the generic assignment rule and the placeholder filter.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace ct::hook {

// A pattern compiled on first use, once, whichever thread asks first. A hook run compiles only
// the patterns that the text in front of it needs.
// Its source is put together only then too: `pattern` itself, or, `guarded`, the pattern behind
// one scalar that is no ASCII word character, capture group 1 the pattern's match. `pattern`
// must outlive it (the table's patterns are static text).
class LazyPattern {
  public:
    explicit LazyPattern(std::string_view pattern, bool guarded = false);
    ~LazyPattern();
    LazyPattern(const LazyPattern&) = delete;
    LazyPattern& operator=(const LazyPattern&) = delete;

    const re2::RE2& get() const;
    std::string source() const;

  private:
    std::string_view pattern_;
    bool guarded_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<const re2::RE2> compiled_;
};

struct DetectionRule {
    std::string id;     // template id that fits this secret; two rules share "openai"
    std::string label;  // human name of the secret kind, used in every message
    // The secret alone, no capture group. The boundaries around it are checked in code: a
    // Unicode word class in the pattern would make it slow to compile, and it would hide the
    // literal the pattern begins with from the search.
    std::shared_ptr<const LazyPattern> pattern;
    // The pattern behind one scalar that is no ASCII word character, capture group 1 the
    // secret: one forward search for the next match whose leading boundary holds, for the
    // rules with one, exact up to a non-ASCII scalar before the secret, which code checks.
    std::shared_ptr<const LazyPattern> guarded;
    // Space-free literals of which every match begins with one (a pattern). Blanking only
    // removes text and inserts spaces, so a rule whose literals the original text lacks finds
    // nothing.
    std::string literals;
    // The fixed texts that `literals` stands for ("gh[pousr]_" is "ghp_", "gho_", …): where a
    // match may begin.
    std::vector<std::string> starts;
    std::optional<std::string> store_hint;  // how to store it when no template applies directly
    bool ambiguous = false;    // several providers share the format: confirm the service
    bool header_only = false;  // matches a marker line: no placeholder filter, whole match shown
    bool boundary_before = false;  // the scalar before the secret must not be a word character
    bool boundary_after = false;   // the scalar after the secret must not be a word character
};

// The 27 rules in the order in which they run, made once per process; no pattern is compiled
// before a search needs it.
const std::vector<DetectionRule>& build_detection_rules();

// Keyword, assignment mark and value (the only capture group); case-insensitive.
const re2::RE2& generic_assignment_pattern();

// The same for the generic rule: every keyword holds one of these. Not "api key": a blanked
// match becomes a space, which can join "api" and "key".
std::string_view generic_keyword_literals();

// The fixed texts those literals stand for, as written there (lower case); the pattern matches
// each in any case, as RE2 folds it. Every keyword begins with one of them.
const std::vector<std::string>& generic_keyword_starts();

// The parts of the generic pattern, for running it in code: its keywords as fixed texts in
// lower case (matched in any case, as the pattern folds it; no two of them can stand at one
// place), the white space it skips around the mark (a pattern of one scalar of that class),
// its assignment marks (in lower case too) and the scalars besides white space that end a
// value.
const std::vector<std::string>& generic_keywords();
const re2::RE2& generic_white_space_pattern();
std::span<const std::string_view> generic_marks();
std::string_view generic_value_stops();

// Marks of example values and references to environment variables; case-insensitive.
const re2::RE2& placeholder_pattern();

// One scalar of the Unicode word class: letters, combining marks, decimal digits and
// connector punctuation of any script.
const re2::RE2& word_character_pattern();

}  // namespace ct::hook
