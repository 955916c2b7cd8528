// Approval classes: the wildcard matcher and the lifetime chosen from
// configured and setting classes.
#include "ct-remote/config/approval_classes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;

// A single star stays inside one path segment, while two or more stars also cross slashes. Every
// other character stands for itself, so `?`, `[` and the backslash have no special meaning: the
// pattern backslash-star matches backslash-x because the backslash is compared literally and the
// star takes the x. Letter case counts here, unlike in the host comparison further down.
TEST(ApprovalClasses, GlobMatchesStarsSlashesCaseAndEmptyTexts) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"prod/*", "prod/db", true},
        {"prod/*", "prod/a/b", false},
        {"prod/**", "prod/db", true},
        {"prod/**", "prod/a/b", true},
        {"prod/*", "prod", false},
        {"prod/**", "prod", false},
        {"*", "", true},
        {"**", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"Prod/*", "prod/x", false},
        {"prod/*", "prod/", true},
        {"*", "a/b", false},
        {"**", "a/b", true},
        {"***", "a/b", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY/c", false},
        {"a**c", "a/b/c", true},
        {"exact", "exact", true},
        {"exact", "exactly", false},
        {"*.key", "db.key", true},
        {"?", "?", true},
        {"?", "a", false},
        {"[ab]", "a", false},
        {"\\*", "\\x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

// Bounds the work rather than the time, so the test does not depend on the speed of the machine. A
// matcher that retried every split of the text among the stars would go far past this limit.
TEST(ApprovalClasses, GlobTakesAtMostPatternTimesTextSteps) {
    // 64 pairs of star and letter against a text of only that letter let each star stop almost
    // anywhere. The final `b` can never match, so the matcher has to run out of possibilities
    // before it may answer false.
    std::string pattern;
    for (int i = 0; i < 64; ++i)
        pattern += "*a";
    const std::string text(4096, 'a');
    std::uint64_t steps = 0;
    EXPECT_FALSE(glob_match(pattern + "b", text, steps));
    // The pattern is 128 characters and the appended `b` makes 129, so the limit is 129 * 4096 =
    // 528384 steps.
    EXPECT_LE(steps, (pattern.size() + 1) * text.size());

    std::string stars(64, '*');
    // Cleared so that the second limit, 64 * 4096 = 262144, is checked without the count of the
    // first match.
    steps = 0;
    EXPECT_TRUE(glob_match(stars, text, steps));
    EXPECT_LE(steps, stars.size() * text.size());
}

// An empty optional leaves that criterion open, which is different from an empty pattern: the
// pattern "" matches only an empty text.
ApprovalClass configured(std::string name, std::optional<std::string> credential, std::optional<std::string> host,
                         std::uint64_t exp_s) {
    return ApprovalClass{std::move(name), ClassMatch{std::move(credential), std::move(host)}, exp_s};
}

// A null pointer means that no setting exists, which is not the same as a setting holding JSON
// null. The table uses it for the rows that test the configured classes alone.
std::optional<Json> setting_of(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    return Json::parse(text);
}

// The default is a fallback and not one more offer: `prod/web` gets 900 from its class although
// the default of 600 is smaller. Among matching classes the smallest lifetime wins, and the cap of
// 86400 applies to the outcome.
TEST(ApprovalClasses, TheSmallestOfferWinsCappedAtADay) {
    ApprovalConfig config;
    config.default_exp_s = 600;
    // The classes overlap on purpose: `prod/db` matches both `prod` with 900 and `db` with 300.
    // `gw` leaves the credential open, and `both` matches only when credential and host both fit.
    config.classes = {
        configured("prod", "prod/*", std::nullopt, 900),
        configured("db", "prod/db", std::nullopt, 300),
        configured("gw", std::nullopt, "Gateway-Host", 1200),
        configured("both", "svc/**", "api.example", 100),
    };
    struct Case {
        const char* label;
        std::optional<std::string> credential;
        std::optional<std::string> host;
        const char* setting;
        const char* result;  // a number or a code
    };
    // Replacement goes by name before matching. In the row with a setting class `db`, the
    // configured `db` drops out although its replacement wants the credential `other`, so only
    // `prod` is left and the result is 900 instead of 300. A malformed lifetime is an error only
    // in a member that matches; the member asking for host `h` is passed over with its text
    // lifetime unread.
    const std::vector<Case> cases = {
        {"two matches: the smaller", "prod/db", std::nullopt, nullptr, "300"},
        {"one match", "prod/web", std::nullopt, nullptr, "900"},
        {"no match: the default", "dev/db", std::nullopt, nullptr, "600"},
        {"no credential never matches a pattern", std::nullopt, std::nullopt, nullptr, "600"},
        {"host case is ignored", "x", "gateway-host", nullptr, "1200"},
        {"a host of another length", "x", "gateway-host.", nullptr, "600"},
        {"both criteria needed: host missing", "svc/a/b", std::nullopt, nullptr, "600"},
        {"both criteria needed: both match", "svc/a/b", "API.example", nullptr, "100"},
        {"a setting class replaces a configured one of its name even without "
         "matching",
         "prod/db", std::nullopt, R"({"db": {"match": {"credential": "other"}, "exp_s": 1}})", "900"},
        {"setting members offer too", "dev/db", std::nullopt,
         R"({"z": {"match": {"credential": "dev/*"}, "exp_s": 120}})", "120"},
        {"a member without match matches all", "dev/db", std::nullopt, R"({"all": {"exp_s": 450}})", "450"},
        {"a match of non-texts matches all", "dev/db", std::nullopt,
         R"({"all": {"match": {"credential": 5, "host": true}, "exp_s": 451}})", "451"},
        {"an array is no source", "prod/db", std::nullopt, R"([{"exp_s": 1}])", "300"},
        {"a text is no source", "prod/db", std::nullopt, R"("db")", "300"},
        {"capped at a day", "dev/db", std::nullopt, R"({"big": {"exp_s": 100000}})", "86400"},
        {"a matching member with exp_s -1", "dev/db", std::nullopt, R"({"bad": {"exp_s": -1}})",
         "invalid_approval_class"},
        {"a matching member with fractional exp_s", "dev/db", std::nullopt, R"({"bad": {"exp_s": 1.5}})",
         "invalid_approval_class"},
        {"a matching member without exp_s", "dev/db", std::nullopt, R"({"bad": {}})", "invalid_approval_class"},
        {"a member that does not match is not inspected", "dev/db", std::nullopt,
         R"({"bad": {"match": {"host": "h"}, "exp_s": "x"}})", "600"},
    };
    for (const Case& c : cases) {
        const auto result = class_expiry_for(config, setting_of(c.setting), ClassSubject{c.credential, c.host});
        // A lifetime and an error code are folded into one text so that a single column can hold
        // either. The question mark shows up as a mismatch if an error carries no code.
        const std::string got = result.ok() ? std::to_string(result.value()) : result.error().code.value_or("?");
        EXPECT_EQ(got, c.result) << c.label;
    }
}

// The cap also holds for classes from the configuration, not only for those from the setting:
// 100000 comes out as 86400.
TEST(ApprovalClasses, AConfiguredClassAboveADayIsCapped) {
    ApprovalConfig config;
    config.default_exp_s = 86400;
    config.classes = {configured("long", "**", std::nullopt, 100000)};
    const auto result = class_expiry_for(config, std::nullopt, ClassSubject{"anything", std::nullopt});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), 86400u);
}

}  // namespace
}  // namespace ct::remote
