// Time stamps: RFC 3339 in UTC with three fractional digits and "Z", and epoch milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ct::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-17T09:03:44.123Z"; the time is cut (not rounded) to milliseconds.
std::string format_rfc3339_millis(SystemTime t);
std::string now_rfc3339_millis();

// The last millisecond of the year 9999, the latest instant a four-digit year can write.
inline constexpr std::int64_t kMaxRfc3339Millis = 253402300799999;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of Unix milliseconds, computed on the calendar without passing
// through the clock's nanosecond range; nothing below 0 or above kMaxRfc3339Millis.
std::optional<std::string> format_unix_millis_rfc3339(std::int64_t ms);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (a lower-case t or z too); nullopt otherwise,
// and for an instant the clock cannot hold (before 1677 or after 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The same reading as whole milliseconds since the epoch (the fraction cut), for any year.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

std::int64_t to_unix_millis(SystemTime t);
SystemTime from_unix_millis(std::int64_t ms);
std::int64_t now_unix_millis();

// Whole seconds since 1970 by the system clock: 0 while the clock stands before 1970 (the
// clock's range keeps it below the largest signed 64-bit value).
std::int64_t unix_now_secs();

}  // namespace ct::base
