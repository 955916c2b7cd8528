/*
 * Converts between clock instants, epoch milliseconds and RFC 3339 text. Both formatters end in
 * write_millis, which works on the calendar from a plain millisecond count. Both parsers start in
 * read_rfc3339, which keeps whole seconds apart from the fraction, so that each caller can apply
 * its own range before joining them.
 */
#include "ct-base/time.hpp"

#include <cstdio>

namespace ct::base {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`; -1 when the text is too short or holds another
// character. A result of 0 or more therefore also proves that those positions exist, which
// read_rfc3339 relies on.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size())
        return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

namespace {

// The calendar text of whole milliseconds since the epoch, any sign.
std::string write_millis(std::int64_t ms_total) {
    // floor picks the earlier midnight, so the rest of the day is never negative: -1 ms gives
    // 1969-12-31 and a rest of 86399999 ms, written as 23:59:59.999.
    const auto day_point = floor<days>(sys_time<milliseconds>(milliseconds(ms_total)));
    const year_month_day ymd(day_point);
    auto rest = milliseconds(ms_total) - day_point.time_since_epoch();
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                  static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<int>(rest.count()));
    return buf;
}

}  // namespace

std::string format_rfc3339_millis(SystemTime t) {
    // floor, unlike duration_cast, also goes to the earlier millisecond before 1970.
    return write_millis(floor<milliseconds>(t.time_since_epoch()).count());
}

std::optional<std::string> format_unix_millis_rfc3339(std::int64_t ms) {
    if (ms < 0 || ms > kMaxRfc3339Millis)
        return std::nullopt;
    return write_millis(ms);
}

std::string now_rfc3339_millis() { return format_rfc3339_millis(system_clock::now()); }

namespace {

// An instant as read: whole seconds since the epoch and the fraction below them.
struct ReadInstant {
    seconds whole;
    nanoseconds fraction;
};

std::optional<ReadInstant> read_rfc3339(std::string_view s) {
    const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    // The digit checks must come first: once the seconds at 17 and 18 were read, the text has at
    // least 19 characters and the separator indexes are in range.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    std::size_t pos = 19;
    nanoseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        // Nanoseconds worth of the first fractional digit: ".25" adds 200000000 and then 50000000.
        // After nine digits the scale reaches 0, and further digits are checked but no longer
        // counted.
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                frac += nanoseconds((s[pos] - '0') * scale);
                scale /= 10;
            }
            ++pos;
            ++n;
        }
        if (n == 0)
            return std::nullopt;
    }
    if (pos >= s.size())
        return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        // As above, a valid `om` proves that s[pos + 3] exists.
        if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted in the end, since the text gives local time: 10:00+02:00 is
        // 08:00 UTC.
        offset = hours(oh) + minutes(om);
        if (s[pos] == '-')
            offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;
    // Whole seconds, which cannot overflow for any four-digit year.
    return ReadInstant{sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se) - offset, frac};
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    const auto read = read_rfc3339(text);
    if (!read)
        return std::nullopt;
    // The clock counts finer units over a narrower span (years 1677 to 2262).
    constexpr auto kClockSpan = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
    // Compared in seconds, before the casts to the clock's finer unit could overflow; the second
    // taken off the span leaves room for the fraction.
    if (read->whole > kClockSpan || read->whole < -kClockSpan)
        return std::nullopt;
    return SystemTime(duration_cast<system_clock::duration>(read->whole) +
                      duration_cast<system_clock::duration>(read->fraction));
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    const auto read = read_rfc3339(text);
    if (!read)
        return std::nullopt;
    // The fraction always counts forward from the whole second, also before 1970:
    // 1969-12-31T23:59:59.999Z is -1 * 1000 + 999 = -1.
    return read->whole.count() * 1000 + duration_cast<milliseconds>(read->fraction).count();
}

std::int64_t to_unix_millis(SystemTime t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The cast does not check the range: `ms` has to lie within the clock's span.
SystemTime from_unix_millis(std::int64_t ms) { return SystemTime(duration_cast<system_clock::duration>(milliseconds(ms))); }

std::int64_t now_unix_millis() { return to_unix_millis(system_clock::now()); }

std::int64_t unix_now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace ct::base
