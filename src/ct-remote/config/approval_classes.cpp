/*
 * Picks the lifetime of an approval by matching a request's credential and host against classes
 * from two sources. `class_expiry_for` walks both and keeps a running minimum, while the helpers
 * decide each match through the same two comparisons. Configured classes arrive typed; setting
 * members are raw JSON, interpreted at each call, and can make the call fail.
 */
#include "ct-remote/config/approval_classes.hpp"

#include <algorithm>
#include <vector>

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;

namespace {

constexpr std::uint64_t kLongestClassLifetime = 86400;

// A subject without a credential fails here whatever the pattern, even "**", which would match an
// empty text.
bool credential_matches(std::string_view pattern, const ClassSubject& subject) {
    return subject.credential && glob_match(pattern, *subject.credential);
}

bool host_matches(std::string_view host, const ClassSubject& subject) {
    return subject.host && host_equal_ignoring_ascii_case(host, *subject.host);
}

bool configured_class_matches(const ApprovalClass& approval_class, const ClassSubject& subject) {
    if (approval_class.match.credential && !credential_matches(*approval_class.match.credential, subject))
        return false;
    return !approval_class.match.host || host_matches(*approval_class.match.host, subject);
}

// A criterion that is not a text is ignored, so a member without usable
// criteria matches all.
bool setting_class_matches(const Json& member, const ClassSubject& subject) {
    const Json* match = ct::base::json::find_member(member, "match");
    if (match == nullptr)
        return true;
    if (const auto credential = ct::base::json::text_member(*match, "credential"))
        if (!credential_matches(*credential, subject))
            return false;
    if (const auto host = ct::base::json::text_member(*match, "host"))
        if (!host_matches(*host, subject))
            return false;
    return true;
}

// Called after the member has matched, so a bad `exp_s` in a member that does not match causes no
// error.
Result<std::uint64_t> setting_class_lifetime(const Json& member) {
    if (const Json* exp = ct::base::json::find_member(member, "exp_s")) {
        if (exp->is_number_unsigned())
            return exp->get<std::uint64_t>();
        if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(exp->get<std::int64_t>());
    }
    return Error::with_code("invalid_approval_class", "invalid_approval_class", ct::base::ErrorKind::invalid_data);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    std::uint64_t steps = 0;
    return glob_match(pattern, text, steps);
}

// After each pattern token, `old_row[j]` says whether the pattern so far matches the first j bytes
// of the text. With text "a/b/c", "a/" leaves only entry 2 true. A following "*" adds entry 3 and
// stops at the second "/", so entry 5 is false and the match fails; "**" carries on to entry 5 and
// matches.
bool glob_match(std::string_view pattern, std::string_view text, std::uint64_t& steps) {
    const std::size_t n = text.size();
    std::vector<bool> old_row(n + 1, false);
    std::vector<bool> new_row(n + 1, false);
    old_row[0] = true;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const bool double_star = pattern[p] == '*' && p + 1 < pattern.size() && pattern[p + 1] == '*';
        if (pattern[p] == '*') {
            new_row[0] = old_row[0];
            // A star either takes nothing (`old_row[j]`) or extends its run by one byte
            // (`new_row[j - 1]`), which is why the row must be filled left to right.
            for (std::size_t j = 1; j <= n; ++j)
                new_row[j] = old_row[j] || (new_row[j - 1] && (double_star || text[j - 1] != '/'));
        } else {
            // After a swap `new_row` holds stale values, so entry 0 must be cleared: a literal
            // byte cannot match an empty text.
            new_row[0] = false;
            for (std::size_t j = 1; j <= n; ++j)
                new_row[j] = old_row[j - 1] && text[j - 1] == pattern[p];
        }
        steps += n;
        if (double_star)
            ++p;
        std::swap(old_row, new_row);
    }
    return old_row[n];
}

bool host_equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Result<std::uint64_t> class_expiry_for(const ApprovalConfig& config, const std::optional<Json>& classes_setting,
                                       const ClassSubject& subject) {
    const Json* setting = classes_setting && classes_setting->is_object() ? &*classes_setting : nullptr;
    // Kept optional so that an offered 0 differs from no offer; 0 is a valid setting lifetime and
    // wins.
    std::optional<std::uint64_t> smallest;
    const auto offer = [&](std::uint64_t exp_s) { smallest = smallest ? std::min(*smallest, exp_s) : exp_s; };
    for (const ApprovalClass& approval_class : config.classes) {
        // The name alone decides, before any matching. If the configured "prod" gives 300 and the
        // setting's "prod" gives 900, 300 is never offered, even when the setting's member does
        // not match the subject.
        if (setting != nullptr && ct::base::json::find_member(*setting, approval_class.name) != nullptr)
            continue;
        if (configured_class_matches(approval_class, subject))
            offer(approval_class.exp_s);
    }
    if (setting != nullptr)
        for (const auto& [name, member] : setting->items()) {
            if (!setting_class_matches(member, subject))
                continue;
            CT_ASSIGN_OR_RETURN(const std::uint64_t exp_s, setting_class_lifetime(member));
            offer(exp_s);
        }
    // The cap applies to the default as well. Offers of 900 and 300 give 300; a single offer of
    // 100000 gives 86400.
    return std::min(smallest.value_or(config.default_exp_s), kLongestClassLifetime);
}

}  // namespace ct::remote
