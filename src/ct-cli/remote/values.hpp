// The rules every value of a remote command passes before anything is sent to the helper:
// identifiers, account ids, the pairing URI, durations, RFC 3339 times, the since and until
// conversions, approval scopes, budgets, comma lists, host names, HTTP methods and the two
// path rules of `relay install`. Pure functions; every failure is "invalid_argument".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-cli/remote/errors.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/grant.hpp"

namespace ct::cli {

inline constexpr std::size_t kMaxArgumentBytes = 4096;

// 1 to 4096 bytes of well-formed UTF-8 without control characters (U+0000 to U+001F, U+007F
// to U+009F): the scanner's rule for every option value and positional word.
bool is_acceptable_argument(std::string_view text);
// "An argument is empty, too long or contains control characters".
CliError bad_argument_error();

// Approval ids, jtis, device ids: an acceptable argument without white space ("*" is one).
std::optional<CliError> check_single_identifier(std::string_view text);
// 1 to 256 bytes, no control character, no white space.
std::optional<CliError> check_account_id(std::string_view text);
// "ct-pair://" + a host the relay URL rule accepts after "https://" + "/" + 26 upper-case
// base32 characters ending in A, E, I, M, Q, U, Y or 4.
std::optional<CliError> check_pairing_uri(std::string_view text);

// Digits and one unit letter s, m, h or d; positive, within the signed 64-bit range.
RemoteOutcome<std::int64_t> parse_duration(std::string_view text);
// RFC 3339 with an explicit zone; seconds optional, a fraction skipped; UNIX seconds.
RemoteOutcome<std::int64_t> parse_rfc3339(std::string_view text);
// A text holding "T" or "t" by the RFC 3339 rule, any other by the duration rule.
std::optional<CliError> check_time_text(std::string_view text);
// An instant not after `now`: an RFC 3339 time, or now minus a duration.
RemoteOutcome<std::int64_t> since_to_unix(std::string_view text, std::int64_t now);
// An instant after `now`: an RFC 3339 time, or now plus a duration.
RemoteOutcome<std::int64_t> until_to_unix(std::string_view text, std::int64_t now);
// One of the eight scope options; a remembered scope runs until now plus its hours.
RemoteOutcome<records::DecisionScope> parse_decision_scope(std::string_view text, std::int64_t now);
// Whether the text ends in "h" and is a duration.
bool check_remember_hours(std::string_view text);
// calls/period: a positive count (a leading "+" allowed) and 1h, 24h or 7d.
RemoteOutcome<records::Budget> parse_budget_spec(std::string_view text);
// Entries between commas, untrimmed; none for no text; an empty entry is refused.
RemoteOutcome<std::optional<std::vector<std::string>>> split_list(std::optional<std::string_view> text);
// ASCII entries without "/", "?", "#", "@", ":" or space.
std::optional<CliError> check_host_names(const std::vector<std::string>& hosts);
// GET, PUT, HEAD, POST, PATCH, TRACE, DELETE, OPTIONS or CONNECT, exactly.
std::optional<CliError> check_http_methods(const std::vector<std::string>& methods);
// A path of the relay's host: beginning with "/", no ".." segment.
std::optional<CliError> check_relay_data_path(std::string_view text);
// A folder of this machine for `relay install --root`: absolute, no ".." component.
std::optional<CliError> check_staging_root(std::string_view path);

// An unsigned 32-bit decimal number, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace ct::cli
