/*
 * Parses an option text into a scope by table lookup, and checks a scope by mapping it back to the
 * single option it stands for and searching the request's list for that option. The table serves
 * parsing and the switch serves checking, so an option or duration added to one must be added to
 * the other as well. No state is kept, and the current or issuing time comes from the caller.
 */
#include "ct-remote/approvals/decision_scope.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "ct-base/saturating.hpp"
#include "ct-base/protocol_error.hpp"

namespace ct::remote {

using ct::records::DecisionScope;
using ct::records::DecisionScopeLevel;
using ct::records::ScopeMode;
using ct::records::ScopeOption;

namespace {

ct::base::Error invalid_scope() { return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_scope); }

struct OptionRow {
    std::string_view text;
    ScopeMode mode;
    DecisionScopeLevel level;
    std::int64_t span;  // seconds added to now; 0: `until` is 0
};

constexpr OptionRow kOptions[] = {
    {"per_use", ScopeMode::per_use, DecisionScopeLevel::credential, 0},
    {"per_credential", ScopeMode::per_credential, DecisionScopeLevel::credential, 0},
    {"per_session", ScopeMode::per_session, DecisionScopeLevel::device, 0},
    {"remember:1h", ScopeMode::remember, DecisionScopeLevel::credential, 3600},
    {"remember:8h", ScopeMode::remember, DecisionScopeLevel::credential, 28800},
    {"remember:24h", ScopeMode::remember, DecisionScopeLevel::credential, 86400},
    {"standing:credential", ScopeMode::standing, DecisionScopeLevel::credential, 0},
    {"standing:device", ScopeMode::standing, DecisionScopeLevel::device, 0},
};

using ct::base::saturating_add;

// No value means the scope matches no option. The level is not looked at for per_use and
// per_session, so either level is accepted there.
std::optional<ScopeOption> option_of(const DecisionScope& scope, std::int64_t issued_at) {
    const bool credential = scope.level == DecisionScopeLevel::credential;
    switch (scope.mode) {
        case ScopeMode::per_use: return ScopeOption::per_use;
        case ScopeMode::per_session: return ScopeOption::per_session;
        case ScopeMode::per_credential:
            if (credential)
                return ScopeOption::per_credential;
            return std::nullopt;
        case ScopeMode::remember: {
            std::int64_t span = 0;
            // The checked subtraction keeps extreme times from wrapping into a valid span. With
            // issued_at 1000, until 4600 gives 3600 and so remember_1h, while 4601 matches
            // nothing.
            if (!credential || __builtin_sub_overflow(scope.until, issued_at, &span))
                return std::nullopt;
            if (span == 3600)
                return ScopeOption::remember_1h;
            if (span == 28800)
                return ScopeOption::remember_8h;
            if (span == 86400)
                return ScopeOption::remember_24h;
            return std::nullopt;
        }
        case ScopeMode::standing: return credential ? ScopeOption::standing_credential : ScopeOption::standing_device;
    }
    return std::nullopt;
}

}  // namespace

ct::base::Result<DecisionScope> parse_scope_option(std::string_view option, std::int64_t now) {
    for (const auto& row : kOptions) {
        if (row.text != option)
            continue;
        DecisionScope scope;
        scope.mode = row.mode;
        scope.level = row.level;
        // If the sum saturates, `until` lies less than the row's span after `now`, and
        // check_decision_scope then finds no matching option for it.
        scope.until = row.span == 0 ? 0 : saturating_add(now, row.span);
        return scope;
    }
    return invalid_scope();
}

ct::base::Status check_decision_scope(const DecisionScope& scope, std::int64_t issued_at,
                                      const ct::records::ApprovalRequest& request) {
    // Tested before the offered list, so a T2 request that lists a broader option still gets
    // per_use only.
    if (request.tier == ct::records::Tier::T2 && scope.mode != ScopeMode::per_use)
        return invalid_scope();
    const auto option = option_of(scope, issued_at);
    if (!option)
        return invalid_scope();
    const auto& offered = request.scope_options;
    if (std::find(offered.begin(), offered.end(), *option) == offered.end())
        return invalid_scope();
    return {};
}

}  // namespace ct::remote
