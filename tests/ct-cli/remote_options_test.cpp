// The value rules of the remote commands, one table per rule over its edge cases.
#include <gtest/gtest.h>

#include "ct-cli/remote/values.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {
namespace {

// Most rows compare message texts, so the language must be English before the first value is
// parsed. Teardown drops the setting so that other suites in the same process do not inherit it.
class RemoteOptions : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};

// Turns an optional error into text, "ok" standing for none, so that a table can hold good and bad
// inputs in the same column.
std::string message_of(const std::optional<CliError>& error) { return error ? error->message : "ok"; }
// Folds a parsed value or its error into one string to compare. Each failure that passes through
// here is also checked for the code invalid_argument, which is why the tables list only messages.
template <class T>
std::string message_or(const RemoteOutcome<T>& outcome, const std::function<std::string(const T&)>& shown) {
    if (const auto* error = std::get_if<CliError>(&outcome)) {
        EXPECT_EQ(error->code, "invalid_argument");
        return error->message;
    }
    return shown(std::get<T>(outcome));
}
// Declared as a std::function and not with auto: message_or deduces T from this argument too, and
// a plain lambda would not match the parameter type.
const std::function<std::string(const std::int64_t&)> number = [](const std::int64_t& n) { return std::to_string(n); };

constexpr char kDuration[] = "A duration requires a positive integer and s, m, h or d";
constexpr char kTimestamp[] = "A timestamp requires RFC 3339 with an explicit time zone";

TEST_F(RemoteOptions, Durations) {
    // The long row sits at the edge of a signed 64-bit count: 106751991167300 days times 86400 is
    // 9223372036854720000, only 55807 below the maximum, so one more day overflows. Overflow,
    // zero, a sign, a fraction, a space and an upper-case unit all give the same message.
    const std::pair<const char*, std::string> cases[] = {
        {"90m", "5400"}, {"1d", "86400"}, {"1s", "1"}, {"2h", "7200"}, {"106751991167300d", "9223372036854720000"},
        {"0s", kDuration}, {"1H", kDuration}, {"+5m", kDuration}, {"5", kDuration}, {"m", kDuration},
        {"1.5h", kDuration}, {"5 m", kDuration}, {"106751991167301d", kDuration}, {"", kDuration},
        {"-5m", kDuration}, {"99999999999999999999s", kDuration},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(message_or(parse_duration(text), number), expected) << text;
}

TEST_F(RemoteOptions, Rfc3339Times) {
    const std::int64_t midnight = 1704067200;  // 2024-01-01T00:00:00Z
    // The February rows cover the leap year rule: 2024 and 2000 have a 29th, 2023 and 1900 do not.
    // Seconds may be left out, but a fraction needs them and is then dropped, and second 60 is
    // refused. The offset is subtracted: 01:00+01:00 and 19:00-05:00 on the day before are both
    // midnight UTC. Years start at 0001, and a time without a zone is never assumed to be UTC.
    const std::pair<const char*, std::string> cases[] = {
        {"2024-02-29T12:00Z", "1709208000"},
        {"2023-02-29T12:00Z", kTimestamp},
        {"2000-02-29T00:00:00Z", "951782400"},
        {"1900-02-29T00:00:00Z", kTimestamp},
        {"2024-01-01t00:00:00.123456z", std::to_string(midnight)},
        {"2024-01-01T00:00.5Z", kTimestamp},
        {"2024-01-01T00:00:60Z", kTimestamp},
        {"2024-01-01T00:00", kTimestamp},
        {"2024-01-01T01:00+01:00", std::to_string(midnight)},
        {"2023-12-31T19:00-05:00", std::to_string(midnight)},
        {"2024-01-01T00:00+24:00", kTimestamp},
        {"0000-01-01T00:00Z", kTimestamp},
        {"0001-01-01T00:00Z", "-62135596800"},
        {"2024-13-01T00:00Z", kTimestamp},
        {"2024-01-01T24:00Z", kTimestamp},
        {"2024-01-01T00:00:00.Z", kTimestamp},
        {"2024-01-01T00:00Zx", kTimestamp},
        {"2024-01-01T00:00\xC2\xA0Z", kTimestamp},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(message_or(parse_rfc3339(text), number), expected) << text;
    // This check takes either form. A date with a space in place of the `T` is not recognised as a
    // timestamp, so the user gets the message about durations.
    EXPECT_EQ(message_of(check_time_text("2024-01-01 00:00Z")), kDuration);
    EXPECT_EQ(message_of(check_time_text("2024-01-01T00:00Z")), "ok");
    EXPECT_EQ(message_of(check_time_text("24h")), "ok");
}

TEST_F(RemoteOptions, SinceAndUntil) {
    // This is 2023-11-14T22:13:20Z, so the timestamps below fall exactly on `now` or one second
    // after it.
    const std::int64_t now = 1'700'000'000;
    // A duration counts back from `now` for since and forward for until: 1h gives 1699996400 here,
    // and 1s gives 1700000001 below.
    EXPECT_EQ(message_or(since_to_unix("1h", now), number), std::to_string(now - 3600));
    EXPECT_EQ(message_or(since_to_unix("2023-11-14T22:13:20Z", now), number), std::to_string(now));
    // The two bounds treat `now` differently: since may equal it and fails one second later, while
    // until must lie strictly after it.
    EXPECT_EQ(message_or(since_to_unix("2023-11-14T22:13:21Z", now), number), "--since cannot be in the future");
    // Extreme clock values force the subtraction, and below it the addition, out of range; that
    // must end in an error and not in a wrapped time.
    EXPECT_EQ(message_or(since_to_unix("1s", INT64_MIN), number), "Time range overflows");
    EXPECT_EQ(message_or(until_to_unix("2023-11-14T22:13:20Z", now), number), "Expiration must be in the future");
    EXPECT_EQ(message_or(until_to_unix("2023-11-14T22:13:21Z", now), number), std::to_string(now + 1));
    EXPECT_EQ(message_or(until_to_unix("1s", now), number), std::to_string(now + 1));
    EXPECT_EQ(message_or(until_to_unix("1s", INT64_MAX), number), "Expiration overflows");
    EXPECT_EQ(message_or(until_to_unix("x", now), number), kDuration);
}

TEST_F(RemoteOptions, ScopesAndRememberHours) {
    // Shows mode, level and end time, so a row also catches a wrong default level or an end time
    // where there should be none.
    const std::function<std::string(const records::DecisionScope&)> shown = [](const records::DecisionScope& s) {
        return std::string(records::enum_text(s.mode)) + " " + std::string(records::enum_text(s.level)) + " " +
               std::to_string(s.until);
    };
    // With the clock at 0 the end time equals the length, so remember:8h shows 28800; the other
    // modes have no end and show 0. Without a level, per_session falls to the device and the rest
    // to the credential, but standing must name one. Matching is exact: case, a trailing space and
    // a length other than 1h, 8h or 24h are refused.
    const std::pair<const char*, const char*> cases[] = {
        {"per_use", "per_use credential 0"},          {"per_credential", "per_credential credential 0"},
        {"per_session", "per_session device 0"},      {"remember:1h", "remember credential 3600"},
        {"remember:8h", "remember credential 28800"}, {"remember:24h", "remember credential 86400"},
        {"standing:credential", "standing credential 0"}, {"standing:device", "standing device 0"},
        {"remember:2h", "Invalid approval scope"},    {"Per_use", "Invalid approval scope"},
        {"standing", "Invalid approval scope"},       {"remember:1h ", "Invalid approval scope"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(message_or(parse_decision_scope(text, 0), shown), expected) << text;
    // The end is a point in time and not a length: 100 plus 3600 seconds.
    EXPECT_EQ(message_or(parse_decision_scope("remember:1h", 100), shown), "remember credential 3700");
    // This rule is wider than the one for scopes, as 12h is accepted here although remember takes
    // just three lengths. Zero hours and a length in minutes are not.
    EXPECT_TRUE(check_remember_hours("12h"));
    EXPECT_FALSE(check_remember_hours("0h"));
    EXPECT_FALSE(check_remember_hours("90m"));
}

TEST_F(RemoteOptions, BudgetsAndLists) {
    const std::function<std::string(const records::Budget&)> shown = [](const records::Budget& b) {
        return std::to_string(b.calls) + "/" + std::string(records::enum_text(b.per));
    };
    // A leading plus is accepted and dropped, but a sign alone is no number, and a count too large
    // to hold gets the same message as zero. The period is matched as text, so 1d is refused
    // although 24h is as long. In 5/1h/x everything after the first slash is the period, which is
    // why that message names the period.
    const std::pair<const char*, const char*> budgets[] = {
        {"10/1h", "10/1h"}, {"+3/7d", "3/7d"}, {"7/24h", "7/24h"},
        {"0/1h", "The budget call count must be positive"}, {"-1/1h", "The budget call count must be positive"},
        {"/1h", "The budget call count must be positive"},  {"+/1h", "The budget call count must be positive"},
        {"99999999999999999999/1h", "The budget call count must be positive"},
        {"5/2h", "The budget period must be 1h, 24h or 7d"}, {"5/1d", "The budget period must be 1h, 24h or 7d"},
        {"5/1h/x", "The budget period must be 1h, 24h or 7d"}, {"5", "--budget must be positive-count/1h|24h|7d"},
    };
    for (const auto& [text, expected] : budgets)
        EXPECT_EQ(message_or(parse_budget_spec(text), shown), expected) << text;

    using List = std::optional<std::vector<std::string>>;
    // The brackets make entry borders and leading spaces visible in the compared text.
    const std::function<std::string(const List&)> joined = [](const List& l) {
        if (!l)
            return std::string("none");
        std::string out;
        for (const auto& e : *l)
            out += "[" + e + "]";
        return out;
    };
    // A list that was not given stays apart from one given as empty text, which is an error just
    // below.
    EXPECT_EQ(message_or(split_list(std::nullopt), joined), "none");
    // Entries are not trimmed. The space therefore survives into the later checks, where the host
    // name " b" is refused.
    EXPECT_EQ(message_or(split_list("a, b"), joined), "[a][ b]");
    for (const char* bad : {"GET,,POST", "a,", ",a", ""})
        EXPECT_EQ(message_or(split_list(std::string_view(bad)), joined), "A list cannot contain empty entries") << bad;

    // Only a bare name or address passes: no port, user part, path, query or fragment, and no
    // character outside ASCII.
    const std::pair<std::vector<std::string>, bool> hosts[] = {
        {{"localhost"}, true}, {{"10.0.0.1"}, true}, {{"api.example.com", "x-y"}, true},
        {{"host:443"}, false}, {{"b\xC3\xA4r.example"}, false}, {{"user@host"}, false}, {{" b"}, false},
        {{"a/b"}, false},      {{"a?b"}, false},                  {{"a#b"}, false},
    };
    for (const auto& [list, ok] : hosts)
        EXPECT_EQ(message_of(check_host_names(list)), ok ? "ok" : "--hosts must contain host names") << list[0];
    EXPECT_EQ(message_of(check_http_methods({"GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "OPTIONS",
                                             "CONNECT"})),
              "ok");
    // Methods are case-sensitive and come from a fixed set, so a well-formed but unlisted name
    // such as LINK fails as well.
    EXPECT_EQ(message_of(check_http_methods({"get"})), "Invalid HTTP method");
    EXPECT_EQ(message_of(check_http_methods({"LINK"})), "Invalid HTTP method");
}

TEST_F(RemoteOptions, IdentifiersPathsAndPairingUris) {
    // The length is limited to 4096 bytes. Text is judged by character and not by byte: C2 85 is
    // the control character U+0085, and U+00A0 and U+3000 count as spaces. The literals are split
    // after a hex escape because a following `b` or `1` would otherwise be read as part of it.
    const std::pair<std::string, std::string> identifiers[] = {
        {"A1", "ok"}, {"*", "ok"}, {std::string(4096, 'x'), "ok"},
        {"", "An argument is empty, too long or contains control characters"},
        {std::string(4097, 'x'), "An argument is empty, too long or contains control characters"},
        {"a\tb", "An argument is empty, too long or contains control characters"},
        {"a\xC2\x85" "b", "An argument is empty, too long or contains control characters"},
        {"D 1", "A single identifier is required"}, {"D\xC2\xA0" "1", "A single identifier is required"},
        {"D\xE3\x80\x80" "1", "A single identifier is required"},
    };
    for (const auto& [text, expected] : identifiers)
        EXPECT_EQ(message_of(check_single_identifier(text)), expected) << text;
    // An account ID has a tighter limit, 256, and one message for all its faults.
    EXPECT_EQ(message_of(check_account_id(std::string(256, 'a'))), "ok");
    EXPECT_EQ(message_of(check_account_id(std::string(257, 'a'))), "Invalid account ID");
    EXPECT_EQ(message_of(check_account_id("acc 1")), "Invalid account ID");

    // Only a whole path segment of two dots is refused, so /srv/..x passes while /srv/.. does not.
    const std::pair<const char*, bool> data[] = {
        {"/srv/relay/", true}, {"/srv/..x", true}, {"srv/relay", false}, {"/srv/../etc", false}, {"/srv/..", false},
    };
    for (const auto& [path, ok] : data)
        EXPECT_EQ(message_of(check_relay_data_path(path)), ok ? "ok" : "--data must be an absolute Linux path without ..")
            << path;
    const std::pair<const char*, bool> roots[] = {
        {"/srv/staging", true}, {"staging", false}, {"/srv/../x", false}, {"/..", false}, {"", false},
    };
    for (const auto& [path, ok] : roots)
        EXPECT_EQ(message_of(check_staging_root(path)), ok ? "ok" : "Paths must be absolute and cannot contain ..")
            << path;

    // Read as base32, 26 characters of 5 bits make 130 bits, two more than 16 bytes need, and
    // those last two must be zero. `A` (00000) and `4` (11100) end that way; `B` (00001) does not
    // and is refused below. Lower case is refused too, and so is a token of double length.
    const std::string token = "MFRGGZDFMZTWQ2LKNNWG23TPOA";  // 26 characters, last one A
    const std::pair<std::string, std::string> uris[] = {
        {"ct-pair://relay.example.com/" + token, "ok"},
        {"ct-pair://127.0.0.1:8443/" + token, "ok"},
        {"ct-pair://relay.example.com", "A ct-pair:// pairing URI is required"},
        {"https://relay.example.com/" + token, "A ct-pair:// pairing URI is required"},
        {"ct-pair://relay.example.com/" + token + token, "Invalid pairing token; run pair --new again"},
        {"ct-pair://relay.example.com/mfrggzdfmztwq2lknnwg23tpoa", "Invalid pairing token; run pair --new again"},
        {"ct-pair://relay.example.com/" + token.substr(0, 25) + "B", "Invalid pairing token; run pair --new again"},
        {"ct-pair://relay.example.com/" + token.substr(0, 25) + "4", "ok"},
        {"ct-pair://us@er/" + token,
         "The relay URL requires HTTPS without user info, query or fragment; HTTP is allowed only for loopback IPs"},
    };
    for (const auto& [uri, expected] : uris)
        EXPECT_EQ(message_of(check_pairing_uri(uri)), expected) << uri;
}

}  // namespace
}  // namespace ct::cli
