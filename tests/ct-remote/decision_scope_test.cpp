// The scope routines of a decision taken on this device.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ct-remote/approvals/decision_scope.hpp"

namespace ct::remote {
namespace {

using ct::records::ApprovalRequest;
using ct::records::DecisionScope;
using ct::records::DecisionScopeLevel;
using ct::records::ScopeMode;
using ct::records::ScopeOption;
using ct::records::Tier;

// The ends of the 64-bit range, used to show that a sum stops at the limit and that a span too
// large to represent is refused.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(OwnerIntents, ParseScopeOptionTable) {
    struct Case {
        const char* option;
        std::int64_t now;
        std::optional<DecisionScope> scope;  // none: "invalid_scope"
    };
    // Returns an optional so that valid rows fit the same field as the rows with nullopt.
    const auto scope = [](ScopeMode mode, DecisionScopeLevel level, std::int64_t until) {
        DecisionScope s;
        s.mode = mode;
        s.level = level;
        s.until = until;
        return std::optional<DecisionScope>(s);
    };
    using M = ScopeMode;
    using L = DecisionScopeLevel;
    // A remember option becomes an absolute end: at 1000, remember:1h gives 1000 + 3600 = 4600,
    // and near kMax the sum stops at kMax. The other modes leave until at 0. That value alone does
    // not mean "no end", as remember:1h at -3600 also gives 0. Names must match exactly, so other
    // case, a trailing space, a missing suffix or an unlisted span are refused.
    const Case cases[] = {
        {"per_use", 1000, scope(M::per_use, L::credential, 0)},
        {"per_credential", 1000, scope(M::per_credential, L::credential, 0)},
        {"per_session", 1000, scope(M::per_session, L::device, 0)},
        {"remember:1h", 1000, scope(M::remember, L::credential, 4600)},
        {"remember:8h", 1000, scope(M::remember, L::credential, 29800)},
        {"remember:24h", 1000, scope(M::remember, L::credential, 87400)},
        {"remember:8h", kMax - 10, scope(M::remember, L::credential, kMax)},
        {"remember:1h", -3600, scope(M::remember, L::credential, 0)},
        {"standing:credential", 1000, scope(M::standing, L::credential, 0)},
        {"standing:device", 1000, scope(M::standing, L::device, 0)},
        {"remember", 1000, std::nullopt},
        {"standing", 1000, std::nullopt},
        {"Per_use", 1000, std::nullopt},
        {"per_use ", 1000, std::nullopt},
        {"remember:2h", 1000, std::nullopt},
        {"", 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_scope_option(c.option, c.now);
        if (!c.scope) {
            // Fatal, because the next line reads the error, which exists only on failure.
            ASSERT_FALSE(got.ok()) << c.option;
            EXPECT_EQ(got.error().code, "invalid_scope") << c.option;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.option;
        EXPECT_EQ(*got, *c.scope) << c.option << " at " << c.now;
        // Checked on its own so that a leftover field is reported by itself.
        EXPECT_TRUE(got->extra_fields.empty()) << c.option;
    }
}

TEST(OwnerIntents, CheckDecisionScopeTable) {
    using M = ScopeMode;
    using L = DecisionScopeLevel;
    using O = ScopeOption;
    // The check sees the scope, the time the decision was issued and two parts of the request: its
    // tier and the options it offered.
    struct Case {
        const char* name;
        Tier tier;
        std::vector<O> offered;
        M mode;
        L level;
        std::int64_t until;
        std::int64_t issued_at;
        bool passes;
    };
    // Offering everything leaves the tier, the level or the span as the reason for a refusal, and
    // not a missing option.
    const std::vector<O> all = {O::per_use,      O::per_credential, O::per_session,         O::remember_1h,
                                O::remember_8h,  O::remember_24h,   O::standing_credential, O::standing_device};
    // For remember, until minus issued_at must be exactly the span of an offered option: 3700 -
    // 100 = 3600 passes as 1h, while 3701 gives 3601 and fails. kMax minus -1 and kMin minus 1 do
    // not fit in 64 bits and are refused, yet kMax minus (kMax - 86400) is a valid 24h. Tier T2
    // refuses per_session even when it is offered. The level matters for per_credential, remember
    // and standing, but not for per_use or per_session. A standing scope passes with a stray until
    // of 5.
    const Case cases[] = {
        {"T2 per_use", Tier::T2, all, M::per_use, L::device, 0, 100, true},
        {"T2 per_session offered", Tier::T2, all, M::per_session, L::device, 0, 100, false},
        {"T1 per_session", Tier::T1, all, M::per_session, L::device, 0, 100, true},
        {"per_session at level credential", Tier::T0, {O::per_session}, M::per_session, L::credential, 0, 100, true},
        {"per_use at level device", Tier::T0, {O::per_use}, M::per_use, L::device, 0, 100, true},
        {"per_use not offered", Tier::T0, {O::per_session}, M::per_use, L::credential, 0, 100, false},
        {"nothing offered", Tier::T0, {}, M::per_use, L::credential, 0, 100, false},
        {"per_credential", Tier::T0, {O::per_credential}, M::per_credential, L::credential, 0, 100, true},
        {"per_credential at level device", Tier::T0, all, M::per_credential, L::device, 0, 100, false},
        {"remember 1h", Tier::T0, {O::remember_1h}, M::remember, L::credential, 3700, 100, true},
        {"remember 8h", Tier::T0, {O::remember_8h}, M::remember, L::credential, 28900, 100, true},
        {"remember 24h", Tier::T0, {O::remember_24h}, M::remember, L::credential, 86500, 100, true},
        {"remember 1h offered only 8h", Tier::T0, {O::remember_8h}, M::remember, L::credential, 3700, 100, false},
        {"remember span 3601", Tier::T0, all, M::remember, L::credential, 3701, 100, false},
        {"remember span 0", Tier::T0, all, M::remember, L::credential, 100, 100, false},
        {"remember span -3600", Tier::T0, all, M::remember, L::credential, -3500, 100, false},
        {"remember at level device", Tier::T0, all, M::remember, L::device, 3700, 100, false},
        {"remember span overflows", Tier::T0, all, M::remember, L::credential, kMax, -1, false},
        {"remember span underflows", Tier::T0, all, M::remember, L::credential, kMin, 1, false},
        {"remember span at the top", Tier::T0, all, M::remember, L::credential, kMax, kMax - 86400, true},
        {"standing credential", Tier::T0, {O::standing_credential}, M::standing, L::credential, 0, 100, true},
        {"standing device, only credential offered", Tier::T0, {O::standing_credential}, M::standing, L::device, 0,
         100, false},
        {"standing device", Tier::T1, {O::standing_device}, M::standing, L::device, 5, 100, true},
    };
    for (const auto& c : cases) {
        // Built anew for each row; fields the table does not name keep their defaults.
        ApprovalRequest request;
        request.tier = c.tier;
        request.scope_options = c.offered;
        DecisionScope scope;
        scope.mode = c.mode;
        scope.level = c.level;
        scope.until = c.until;
        const auto checked = check_decision_scope(scope, c.issued_at, request);
        EXPECT_EQ(checked.ok(), c.passes) << c.name;
        if (!checked.ok()) {
            EXPECT_EQ(checked.error().code, "invalid_scope") << c.name;
        }
    }

    // A scope made from an option with the same clock reading always passes its own check.
    ApprovalRequest request;
    // The tier keeps its default here. With T2, per_session would be refused despite being
    // offered.
    request.scope_options = all;
    // The same 5000 goes to both calls. With a later issue time the remember spans would come out
    // short, for example 3599 after one second, and be refused.
    for (const char* option : {"per_use", "per_credential", "per_session", "remember:1h", "remember:8h",
                               "remember:24h", "standing:credential", "standing:device"})
        EXPECT_TRUE(check_decision_scope(parse_scope_option(option, 5000).value(), 5000, request).ok()) << option;
}

}  // namespace
}  // namespace ct::remote
