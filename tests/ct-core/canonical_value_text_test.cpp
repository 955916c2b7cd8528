// The texts a store binds to its columns: canonical texts of records and values, enumeration
// names and optional lists, all made by the records' one canonical routine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-ipc/settings.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/value_text.hpp"

namespace ct::records {
namespace {

// Extras go in beside the named members, so a case can add a colliding name or names that sort
// oddly without touching `challenge` or `exp`.
ChallengeResponse challenge(std::int64_t exp, Json extras = Json::object()) {
    ChallengeResponse r;
    r.challenge = "c";
    r.exp = exp;
    r.extra_fields = std::move(extras);
    return r;
}

// Settings are serialised to a JSON value first, so they meet the same number rules as records:
// 8.0 hours is written `8`, and NaN, which JSON cannot express, ends as the error code.
std::string settings_text(const ct::ipc::Settings& settings) {
    return canonical_json_text(ct::ipc::serialize_settings(settings));
}

TEST(CanonicalValueText, RecordsAndValues) {
    Json repeats = Json::object();
    // The extra holds the same value, 1, as the record's own `exp`, so the refusal rests on the
    // repeated name and not on conflicting values.
    repeats["exp"] = 1;
    Json names = Json::object();
    names["alpha"] = 1;
    // Capitals sort before small letters by code unit: Z is 5A and a is 61, so `Zeta` precedes
    // `alpha` in the expected text.
    names["Zeta"] = 2;
    // These two names tell UTF-16 order from byte order: in UTF-8 the first starts with EF and the
    // second with F0, so a plain byte sort would swap them.
    names["\xef\xbc\x81"] = 3;          // U+FF01
    names["\xf0\x9f\x98\x80"] = 4;      // U+1F600: D83D DE00, before FF01 in UTF-16
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"an extra repeating a named member", canonical_json_text(challenge(1, repeats)), "invalid_json"},
        {"2^53 - 1", canonical_json_text(challenge(9007199254740991)), R"({"challenge":"c","exp":9007199254740991})"},
        {"-(2^53 - 1)", canonical_json_text(challenge(-9007199254740991)),
         R"({"challenge":"c","exp":-9007199254740991})"},
        {"2^53", canonical_json_text(challenge(9007199254740992)), "invalid_json"},
        {"-2^53", canonical_json_text(challenge(-9007199254740992)), "invalid_json"},
        {"names by UTF-16 units", canonical_json_text(challenge(1, names)),
         "{\"Zeta\":2,\"alpha\":1,\"challenge\":\"c\",\"exp\":1,\"\xf0\x9f\x98\x80\":4,\"\xef\xbc\x81\":3}"},
        {"a JSON value", canonical_json_text(Json::parse(R"({"b":[1.5,8.0],"a":null})")), R"({"a":null,"b":[1.5,8]})"},
        {"settings, 8.0 hours", settings_text({ct::ipc::GrantMode::per_session, 8.0, std::nullopt}),
         R"({"grant_mode":"per_session","remember_hours":8,"remember_until":null})"},
        {"settings, 1.5 hours", settings_text({ct::ipc::GrantMode::per_session, 1.5, std::nullopt}),
         R"({"grant_mode":"per_session","remember_hours":1.5,"remember_until":null})"},
        {"settings, NaN hours",
         settings_text({ct::ipc::GrantMode::per_session, std::numeric_limits<double>::quiet_NaN(), std::nullopt}),
         "invalid_json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;

    // Two values whose members were set in opposite orders give one text.
    Json forward = Json::object();
    // Held as a double, yet expected as 1500000000000, with neither exponent nor fraction.
    forward["remember_until"] = 1.5e12;
    forward["grant_mode"] = "remember";
    Json backward = Json::object();
    backward["grant_mode"] = "remember";
    backward["remember_until"] = 1.5e12;
    EXPECT_EQ(canonical_json_text(forward), canonical_json_text(backward));
    EXPECT_EQ(canonical_json_text(forward), R"({"grant_mode":"remember","remember_until":1500000000000})");

    // A failing value has no bytes, only the code's text.
    const auto failed = canonical_json_bytes(challenge(9007199254740992));
    // Stops the test here on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, "invalid_json");
}

TEST(CanonicalValueText, NamesAndOptionalLists) {
    EXPECT_EQ(enumeration_name(ApprovalKind::use).value(), "use");
    EXPECT_EQ(enumeration_name(Tier::T1).value(), "T1");
    // The text has a colon, which no C++ identifier can hold, so this name cannot simply be the
    // enumerator's spelling.
    EXPECT_EQ(enumeration_name(ScopeOption::remember_8h).value(), "remember:8h");

    // An absent list and an empty one must stay distinct in a column: the first gives no text at
    // all, the second the text `[]`. The outer `value()` only unwraps the result, leaving an
    // optional text to compare.
    const std::optional<std::vector<std::string>> absent;
    const std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
    const std::optional<std::vector<std::string>> hosts = std::vector<std::string>{"b.example", "a.example"};
    EXPECT_EQ(optional_list_text(absent).value(), std::nullopt);
    EXPECT_EQ(optional_list_text(empty).value(), "[]");
    // List order is data: `b.example` stays ahead of `a.example`, although object members are
    // sorted.
    EXPECT_EQ(optional_list_text(hosts).value(), R"(["b.example","a.example"])");
}

}  // namespace
}  // namespace ct::records
