#include "ct-hook/detection_rules.hpp"

#include <re2/re2.h>

#include <array>
#include <string_view>
#include <utility>

namespace ct::hook {

namespace {

struct RuleRow {
    const char* id;
    const char* label;
    const char* pattern;
    const char* literals;  // space-free literals of which every match holds one
    const char* store_hint;  // nullptr: none
    bool ambiguous;
    bool header_only;
    bool boundary_before;
    bool boundary_after;
};

// Every pattern begins with one of its literals. Provider prefixes are literal and
// case-sensitive. Sentry publishes "sntrys_" (organisation tokens) and "sntryu_" (user
// tokens); the stem-and-letters shape alone would miss the second.
constexpr RuleRow kRows[] = {
    // id, label, pattern, literals, store_hint, ambiguous, header_only, boundary before, boundary after
    {"anthropic", "Anthropic API key", R"re(sk-ant-[A-Za-z0-9_-]{32,})re", R"re(sk-ant-)re", nullptr, false, false, false, false},
    {"openrouter", "OpenRouter API key", R"re(sk-or-v1-[A-Za-z0-9]{40,})re", R"re(sk-or-v1-)re", nullptr, false, false, false, false},
    {"openai", "OpenAI API key", R"re(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,})re", R"re(sk-)re", nullptr, false, false, false, false},
    {"openai", "OpenAI-style API key (OpenAI, DeepSeek, …)", R"re(sk-[A-Za-z0-9]{32,})re", R"re(sk-)re", nullptr, true, false, true, false},
    {"github", "GitHub token", R"re(gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{40,})re", R"re(gh[pousr]_|github_pat_)re", nullptr, false, false, true, false},
    {"gitlab", "GitLab token", R"re(glpat-[A-Za-z0-9_-]{20,})re", R"re(glpat-)re", nullptr, false, false, true, false},
    {"slack", "Slack token", R"re(xox[abeprs]-[A-Za-z0-9-]{20,})re", R"re(xox[abeprs]-)re", nullptr, false, false, true, false},
    {"stripe", "Stripe secret key", R"re([sr]k_(?:live|test)_[A-Za-z0-9]{20,})re", R"re([sr]k_(?:live|test)_)re", nullptr, false, false, true, false},
    {"google_gemini", "Google API key (Gemini or another Google API)", R"re(AIza[0-9A-Za-z_-]{35})re", R"re(AIza)re", nullptr, true, false, true, false},
    {"groq", "Groq API key", R"re(gsk_[A-Za-z0-9]{40,})re", R"re(gsk_)re", nullptr, false, false, true, false},
    {"xai", "xAI API key", R"re(xai-[A-Za-z0-9]{40,})re", R"re(xai-)re", nullptr, false, false, true, false},
    {"huggingface", "Hugging Face token", R"re(hf_[A-Za-z0-9]{30,})re", R"re(hf_)re", nullptr, false, false, true, false},
    {"replicate", "Replicate token", R"re(r8_[A-Za-z0-9]{30,})re", R"re(r8_)re", nullptr, false, false, true, false},
    {"perplexity", "Perplexity API key", R"re(pplx-[A-Za-z0-9]{40,})re", R"re(pplx-)re", nullptr, false, false, true, false},
    {"tavily", "Tavily API key", R"re(tvly-[A-Za-z0-9-]{20,})re", R"re(tvly-)re", nullptr, false, false, true, false},
    {"firecrawl", "Firecrawl API key", R"re(fc-[a-f0-9]{32})re", R"re(fc-)re", nullptr, false, false, true, true},
    {"pinecone", "Pinecone API key", R"re(pcsk_[A-Za-z0-9_]{40,})re", R"re(pcsk_)re", nullptr, false, false, true, false},
    {"npm", "npm token", R"re(npm_[A-Za-z0-9]{36})re", R"re(npm_)re", nullptr, false, false, true, true},
    {"sendgrid", "SendGrid API key", R"re(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})re", R"re(SG\.)re", nullptr, false, false, true, false},
    {"resend", "Resend API key", R"re(re_[A-Za-z0-9]{8,}_[A-Za-z0-9]{16,})re", R"re(re_)re", nullptr, false, false, true, false},
    {"notion", "Notion token", R"re((?:ntn_|secret_)[A-Za-z0-9]{40,})re", R"re(ntn_|secret_)re", nullptr, false, false, true, false},
    {"linear", "Linear API key", R"re(lin_api_[A-Za-z0-9]{40,})re", R"re(lin_api_)re", nullptr, false, false, true, false},
    {"digitalocean", "DigitalOcean token", R"re(do[opr]_v1_[a-f0-9]{64})re", R"re(do[opr]_v1_)re", nullptr, false, false, true, false},
    {"sentry", "Sentry token", R"re(sntr(?:[yu]s?|yu)_[A-Za-z0-9+/=_]{40,})re", R"re(sntr[yu])re", nullptr, false, false, true, false},
    {"aws", "AWS access key ID", R"re(AKIA[0-9A-Z]{16})re", R"re(AKIA)re", "credential_setup_aws", false, false, true, true},
    {"private_key", "private key (PEM)", R"re(-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----)re", R"re(-----BEGIN)re",
     "credential_set (value_file if it is in a file)", false, true, false, false},
    {"bearer", "JWT / bearer token", R"re(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})re", R"re(eyJ)re", nullptr, false, false, true, false},
};

// The generic rule's parts, of which its pattern is put together; the detector's matcher in
// code reads the same parts. Unicode white space (the White_Space property) is exactly these:
// tab to carriage return, the space, NEL and the separators.
constexpr std::string_view kGenericKeywords = "(?:api[_ -]?key|secret|token|password|passwd|pwd|密钥|密码|口令|令牌)";
constexpr std::string_view kGenericWhiteSpace = R"re(\t-\r \x{85}\p{Z})re";
constexpr std::array<std::string_view, 6> kGenericMarks = {":", "=", "：", "is", "是", "为"};
constexpr std::string_view kGenericValueStops = "\"'`,，;；";

std::string generic_assignment_source() {
    std::string out = "(?i)";
    out.append(kGenericKeywords).append("[\"'").append(kGenericWhiteSpace).append("]*(?:");
    for (std::size_t k = 0; k < kGenericMarks.size(); ++k)
        out.append(k == 0 ? "" : "|").append(kGenericMarks[k]);
    out.append(")[").append(kGenericWhiteSpace).append("]*[\"'`]?([^").append(kGenericWhiteSpace);
    out.append(kGenericValueStops).append("]{12,})");
    return out;
}

constexpr std::string_view kGenericKeywordLiterals = R"re((?i)(?:api|secret|token|passw|pwd|密钥|密码|口令|令牌))re";

// The detector answers for ASCII values from these marks in code (kPlaceholderMarks in
// secret_detector.cpp, "<.*>" apart), and runs this pattern only where one may stand: a mark
// added here goes there too.
constexpr const char* kPlaceholder =
    R"re((?i)(x{6,}|\*{3,}|\.{3}|…|your|example|placeholder|dummy|redacted|\$\{|<.*>|process\.env|os\.environ))re";

// Word characters of any script: letters, combining marks, decimal digits, connector punctuation.
constexpr std::string_view kWordClass = R"re(\p{L}\p{M}\p{Nd}\p{Pc})re";

// Reads the literal patterns of the table: characters, escaped characters, classes of single
// characters, non-capturing groups, alternatives and an optional atom. Each yields the fixed texts it matches.
class LiteralReader {
  public:
    explicit LiteralReader(std::string_view pattern) : pattern_(pattern) {}

    std::vector<std::string> alternatives() {
        std::vector<std::string> out = sequence();
        while (more() && pattern_[at_] == '|') {
            ++at_;
            for (auto& text : sequence())
                out.push_back(std::move(text));
        }
        return out;
    }

  private:
    bool more() const { return at_ < pattern_.size(); }

    std::vector<std::string> sequence() {
        std::vector<std::string> out{""};
        while (more() && pattern_[at_] != '|' && pattern_[at_] != ')') {
            // Most atoms are one character, which is added to every text in place.
            if (const std::size_t size = pattern_[at_] == '\\' ? 2 : 1;
                pattern_[at_] != '[' && pattern_[at_] != '(' && at_ + size <= pattern_.size() &&
                (at_ + size == pattern_.size() || pattern_[at_ + size] != '?')) {
                const char c = pattern_[at_ + size - 1];
                at_ += size;
                for (auto& head : out)
                    head.push_back(c);
                continue;
            }
            std::vector<std::string> longer;
            auto choices = atom();
            if (more() && pattern_[at_] == '?') {  // greedy: the atom first, then nothing
                ++at_;
                choices.emplace_back();
            }
            for (const auto& head : out)
                for (const auto& tail : choices)
                    longer.push_back(head + tail);
            out = std::move(longer);
        }
        return out;
    }

    std::vector<std::string> atom() {
        const char c = pattern_[at_++];
        if (c == '\\' && more())
            return {std::string(1, pattern_[at_++])};
        if (c == '[') {
            std::vector<std::string> out;
            while (more() && pattern_[at_] != ']')
                out.emplace_back(1, pattern_[at_++]);
            ++at_;
            return out;
        }
        if (c == '(') {
            at_ += 2;  // "?:"
            auto out = alternatives();
            ++at_;
            return out;
        }
        return {std::string(1, c)};
    }

    std::string_view pattern_;
    std::size_t at_ = 0;
};

std::shared_ptr<const LazyPattern> lazy(std::string_view pattern, bool guarded = false) {
    return std::make_shared<const LazyPattern>(pattern, guarded);
}

}  // namespace

LazyPattern::LazyPattern(std::string_view pattern, bool guarded) : pattern_(pattern), guarded_(guarded) {}

LazyPattern::~LazyPattern() = default;

std::string LazyPattern::source() const {
    if (!guarded_)
        return std::string(pattern_);
    return std::string("[^A-Za-z0-9_](").append(pattern_).append(")");
}

const re2::RE2& LazyPattern::get() const {
    std::call_once(once_, [this] { compiled_ = std::make_unique<const re2::RE2>(source()); });
    return *compiled_;
}

// Kept to the process's end: a hook run ends right after its search, and the search's other
// tables point into the rules.
const std::vector<DetectionRule>& build_detection_rules() {
    static const std::vector<DetectionRule>& rules = *new std::vector<DetectionRule>([] {
        std::vector<DetectionRule> out;
        out.reserve(std::size(kRows));
        for (const auto& row : kRows) {
            DetectionRule rule;
            rule.id = row.id;
            rule.label = row.label;
            rule.pattern = lazy(row.pattern);
            rule.guarded = lazy(row.pattern, true);
            rule.literals = row.literals;
            rule.starts = LiteralReader(row.literals).alternatives();
            if (row.store_hint != nullptr)
                rule.store_hint = row.store_hint;
            rule.ambiguous = row.ambiguous;
            rule.header_only = row.header_only;
            rule.boundary_before = row.boundary_before;
            rule.boundary_after = row.boundary_after;
            out.push_back(std::move(rule));
        }
        return out;
    }());
    return rules;
}

const re2::RE2& generic_assignment_pattern() {
    static const re2::RE2 pattern(generic_assignment_source());
    return pattern;
}

const std::vector<std::string>& generic_keywords() {
    static const std::vector<std::string> keywords = LiteralReader(kGenericKeywords).alternatives();
    return keywords;
}

const re2::RE2& generic_white_space_pattern() {
    static const re2::RE2 pattern("[" + std::string(kGenericWhiteSpace) + "]");
    return pattern;
}

std::span<const std::string_view> generic_marks() { return kGenericMarks; }

std::string_view generic_value_stops() { return kGenericValueStops; }

std::string_view generic_keyword_literals() { return kGenericKeywordLiterals; }

const std::vector<std::string>& generic_keyword_starts() {
    static const std::vector<std::string> starts = [] {
        constexpr std::string_view kCaseFlag = "(?i)";
        static_assert(kGenericKeywordLiterals.starts_with(kCaseFlag));
        return LiteralReader(kGenericKeywordLiterals.substr(kCaseFlag.size())).alternatives();
    }();
    return starts;
}

const re2::RE2& placeholder_pattern() {
    static const re2::RE2 pattern(kPlaceholder);
    return pattern;
}

const re2::RE2& word_character_pattern() {
    static const re2::RE2 pattern("[" + std::string(kWordClass) + "]");
    return pattern;
}

}  // namespace ct::hook
