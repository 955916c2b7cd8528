/*
 * Feeds JSON lines through a strict parse and then the record reader, and compares the values, the
 * rewritten text or the exact error message with tables of cases. Grant modes are checked alone
 * first, as an ordering, as JSON values and as plain names; the settings record that holds one
 * comes after. Rows that must succeed are read, written and read again, which ties the two
 * directions together, while rows that must fail are reduced to one message string. The tests
 * share constants and helpers but no changing state, so they can run in any order.
 */
#include "ct-ipc/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::ipc {
namespace {

using ct::base::json::to_std;
using ct::base::json::write_compact;

// Used bare for a mode read alone and behind a field prefix for a mode inside the record. The list
// leaves out `all`, which the text rule accepts but the JSON reader refuses.
constexpr std::string_view kUnknownMode =
    "unknown variant, expected one of `per_use`, `per_credential`, `per_session`, `remember`";

// Reads a settings line the whole way: strict parse, then the record reader.
ct::base::Result<Settings> read_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(const auto doc, ct::base::json::parse(line));
    // The reader gets the document as well as its root, so `doc` has to stay alive through this
    // call. It is destroyed on return, and the settings carry only a mode and numbers out of it.
    return deserialize_settings_value(doc.root(), &doc);
}

// A successful read becomes "(read)", so a row that expects a refusal fails with a readable
// difference instead of asking a good result for its error.
template <typename T>
std::string settings_error_of(const ct::base::Result<T>& r) {
    return r.ok() ? std::string("(read)") : r.error().message;
}

std::string write(const Settings& s) { return to_std(write_compact(serialize_settings(s))); }

TEST(GrantMode, IsOrderedFromNarrowestToWidest) {
    EXPECT_LT(GrantMode::per_use, GrantMode::per_credential);
    EXPECT_LT(GrantMode::per_credential, GrantMode::per_session);
    EXPECT_LT(GrantMode::per_session, GrantMode::remember);
    // The number is pinned as well as the order: a mode inserted before `remember` without
    // explicit values would shift it to 4 and fail here.
    EXPECT_EQ(static_cast<int>(GrantMode::remember), 3);
}

// Two spellings are read but one is written: `{"remember":null}` reads as `remember` and goes out
// as the plain string "remember".
TEST(GrantMode, ReadsNameOrSingleNullMemberMap) {
    struct Case {
        std::string_view json;
        GrantMode mode;
    };
    const Case cases[] = {
        {R"("per_use")", GrantMode::per_use},           {R"("per_credential")", GrantMode::per_credential},
        {R"("per_session")", GrantMode::per_session},   {R"("remember")", GrantMode::remember},
        {R"({"remember":null})", GrantMode::remember},  {R"({"per_use":null})", GrantMode::per_use},
    };
    for (const auto& c : cases) {
        auto doc = ct::base::json::parse(c.json);
        ASSERT_TRUE(doc.ok());
        auto mode = deserialize_grant_mode(doc->root(), &*doc);
        ASSERT_TRUE(mode.ok()) << c.json << ": " << settings_error_of(mode);
        EXPECT_EQ(*mode, c.mode) << c.json;
        EXPECT_EQ(to_std(write_compact(serialize_grant_mode(c.mode))),
                  "\"" + std::string(grant_mode_name(c.mode)) + "\"");
    }
}

// The message shows which rule refused the value: its kind, the number of members in a map, the
// name, or the value beside the name. A map is counted first, so `{}` and two members fail alike,
// even when both members are `remember`.
TEST(GrantMode, RefusesOtherNamesAndKinds) {
    struct Case {
        std::string_view json;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"("all")", kUnknownMode},
        {R"("Remember")", kUnknownMode},
        {R"("")", kUnknownMode},
        {R"({"all":null})", kUnknownMode},
        {R"({"remember":1})", "invalid type: number, expected unit variant"},
        {R"({"remember":{}})", "invalid type: object, expected unit variant"},
        {R"({})", "invalid value: expected a map with a single key"},
        {R"({"remember":null,"per_use":null})", "invalid value: expected a map with a single key"},
        {R"({"remember":null,"remember":null})", "invalid value: expected a map with a single key"},
        {R"(3)", "invalid type: number, expected string or map"},
        {R"(1.5)", "invalid type: number, expected string or map"},
        {R"(true)", "invalid type: boolean, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(["remember"])", "invalid type: array, expected string or map"},
    };
    for (const auto& c : cases) {
        auto doc = ct::base::json::parse(c.json);
        // Each row must get past the parser, so that the refusal comes from the mode reader. This
        // includes the row with a repeated key.
        ASSERT_TRUE(doc.ok()) << c.json;
        EXPECT_EQ(settings_error_of(deserialize_grant_mode(doc->root(), &*doc)), c.expected) << c.json;
    }
}

// Apart from the extra word `all`, names must match exactly: a capital, a leading space or a
// hyphen in place of the underscore gives no mode.
TEST(GrantMode, TextRuleAcceptsAllForPerSession) {
    struct Case {
        std::string_view text;
        std::optional<GrantMode> mode;
    };
    const Case cases[] = {
        {"per_use", GrantMode::per_use},         {"per_credential", GrantMode::per_credential},
        {"per_session", GrantMode::per_session}, {"remember", GrantMode::remember},
        {"all", GrantMode::per_session},         {"ALL", std::nullopt},
        {"Per_use", std::nullopt},               {" remember", std::nullopt},
        {"", std::nullopt},                      {"per-use", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grant_mode_from_name(c.text), c.mode) << c.text;
}

// The object form takes its members in any order and ignores the unknown `x`; the array form goes
// by position. Whole numbers become doubles, so 8 is written as 8.0, and an absent
// `remember_until` is written as null.
TEST(Settings, ReadsObjectAndArrayForms) {
    struct Case {
        std::string_view line;
        Settings settings;
        std::string_view written;
    };
    const Case cases[] = {
        {R"({"grant_mode":"remember","remember_hours":8})", {GrantMode::remember, 8.0, std::nullopt},
         R"({"grant_mode":"remember","remember_hours":8.0,"remember_until":null})"},
        {R"({"remember_until":1700000000000,"remember_hours":1.5,"grant_mode":{"per_session":null},"x":1})",
         {GrantMode::per_session, 1.5, 1700000000000.0},
         R"({"grant_mode":"per_session","remember_hours":1.5,"remember_until":1700000000000.0})"},
        {R"(["per_use",0,null])", {GrantMode::per_use, 0.0, std::nullopt},
         R"({"grant_mode":"per_use","remember_hours":0.0,"remember_until":null})"},
        // Range checks belong to the settings' writers, not to this reader.
        {R"(["per_credential",-3,-1])", {GrantMode::per_credential, -3.0, -1.0},
         R"({"grant_mode":"per_credential","remember_hours":-3.0,"remember_until":-1.0})"},
    };
    for (const auto& c : cases) {
        auto r = read_line(c.line);
        ASSERT_TRUE(r.ok()) << c.line << ": " << settings_error_of(r);
        EXPECT_EQ(*r, c.settings) << c.line;
        EXPECT_EQ(write(*r), c.written) << c.line;
        // Reads the expected text rather than the writer's output, so this check holds by itself
        // even when the comparison above has failed.
        auto again = read_line(c.written);
        ASSERT_TRUE(again.ok()) << c.written;
        EXPECT_EQ(*again, c.settings);
    }
}

// 9007199254740991 is 2^53 - 1, which a double holds exactly, so the comparison with the constant
// needs no tolerance.
TEST(Settings, ForeverWindowRoundTrips) {
    auto r = read_line(R"({"grant_mode":"remember","remember_hours":0,"remember_until":9007199254740991})");
    ASSERT_TRUE(r.ok()) << settings_error_of(r);
    ASSERT_TRUE(r->remember_until);
    EXPECT_EQ(*r->remember_until, kRememberForever);
    const std::string written = write(*r);
    auto again = read_line(written);
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(*again, *r);
    // The written form is not spelled out here; it only has to stay the same after a second read
    // and write.
    EXPECT_EQ(write(*again), written);
}

// JSON has no infinity, so the writer puts null, which the reader takes as no window. Such a value
// therefore does not survive a round trip.
TEST(Settings, NonFiniteWindowIsWrittenAsNone) {
    Settings s{GrantMode::remember, 8, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(write(s), R"({"grant_mode":"remember","remember_hours":8.0,"remember_until":null})");
}

TEST(Settings, RefusesBadValues) {
    struct Case {
        std::string_view line;
        std::string expected;
    };
    // A null `grant_mode` counts as missing, while a null `remember_until` is a valid absence. The
    // byte in the range errors is the offset just past the number: 42 bytes precede `1e400` and it
    // is 5 long, giving 47; 61 bytes precede `-1e400` and it is 6 long, giving 67.
    const Case cases[] = {
        {R"({"grant_mode":"all","remember_hours":8})",
         "invalid value for field `grant_mode` in struct Settings: " + std::string(kUnknownMode)},
        {R"({"grant_mode":7,"remember_hours":8})",
         "invalid value for field `grant_mode` in struct Settings: invalid type: number, expected string or map"},
        {R"({"grant_mode":"remember","remember_hours":"8"})",
         "invalid type for field `remember_hours` in struct Settings: expected f64"},
        {R"({"grant_mode":"remember","remember_hours":8,"remember_until":"1"})",
         "invalid type for field `remember_until` in struct Settings: expected f64"},
        {R"({"grant_mode":"remember"})", "missing field `remember_hours` in struct Settings"},
        {R"({"grant_mode":null,"remember_hours":8})", "missing field `grant_mode` in struct Settings"},
        {R"({"grant_mode":"remember","remember_hours":8,"remember_hours":9})",
         "duplicate field `remember_hours` in struct Settings"},
        {R"(["remember",8])", "invalid length 2, expected struct Settings with 3 elements"},
        {R"(["remember",8,null,null])", "invalid length 4, expected struct Settings with 3 elements"},
        {R"("remember")", "invalid type: expected struct Settings"},
        // A number beyond a double would read as infinity and be written back as null.
        {R"({"grant_mode":"remember","remember_hours":1e400})", "number out of range at byte 47"},
        {R"({"grant_mode":"remember","remember_hours":8,"remember_until":-1e400})", "number out of range at byte 67"},
    };
    for (const auto& c : cases) {
        const std::string err = settings_error_of(read_line(c.line));
        EXPECT_EQ(err, c.expected) << c.line;
        // The message may give the position of a refused number but must not repeat its digits.
        EXPECT_EQ(err.find("400"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace ct::ipc
