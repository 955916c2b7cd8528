#include "ct-cli/remote/values.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-cli/remote/relay_config.hpp"

namespace ct::cli {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const base::Utf8Char c = base::decode_utf8_char(text, pos);
        if (base::is_white_space(c.code_point))
            return true;
        pos += c.length;
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    if (!all_digits(digits))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool digits_at(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size())
        return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (!is_digit(text[i]))
            return false;
    return true;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool contains_t(std::string_view text) { return text.find_first_of("Tt") != std::string_view::npos; }

CliError bad_duration() {
    return invalid_argument_error("时长需要正整数和 s、m、h 或 d", "A duration requires a positive integer and s, m, h or d");
}
CliError bad_timestamp() {
    return invalid_argument_error("时间需要 RFC 3339 格式及明确时区",
                                  "A timestamp requires RFC 3339 with an explicit time zone");
}

template <class T>
std::optional<CliError> value_error_of(const RemoteOutcome<T>& outcome) {
    if (const auto* error = std::get_if<CliError>(&outcome))
        return *error;
    return std::nullopt;
}

}  // namespace

bool is_acceptable_argument(std::string_view text) {
    return !text.empty() && text.size() <= kMaxArgumentBytes && base::is_valid_utf8(text) &&
           !base::has_control_character(text);
}

CliError bad_argument_error() {
    return invalid_argument_error("参数不能为空、过长或含控制字符",
                                  "An argument is empty, too long or contains control characters");
}

std::optional<CliError> check_single_identifier(std::string_view text) {
    if (!is_acceptable_argument(text))
        return bad_argument_error();
    if (has_white_space(text))
        return invalid_argument_error("需要单个标识符", "A single identifier is required");
    return std::nullopt;
}

std::optional<CliError> check_account_id(std::string_view text) {
    if (text.empty() || text.size() > 256 || !base::is_valid_utf8(text) || base::has_control_character(text) ||
        has_white_space(text))
        return invalid_argument_error("无效账户 ID", "Invalid account ID");
    return std::nullopt;
}

std::optional<CliError> check_pairing_uri(std::string_view text) {
    constexpr std::string_view prefix = "ct-pair://";
    if (!text.starts_with(prefix) || text.find('/', prefix.size()) == std::string_view::npos)
        return invalid_argument_error("需要 ct-pair:// 配对地址", "A ct-pair:// pairing URI is required");
    const std::size_t slash = text.find('/', prefix.size());
    const std::string_view host = text.substr(prefix.size(), slash - prefix.size());
    if (auto error = value_error_of(check_relay_url("https://" + std::string(host))))
        return error;
    const std::string_view token = text.substr(slash + 1);
    bool valid = token.size() == 26 && std::string_view("AEIMQUY4").find(token.back()) != std::string_view::npos;
    for (char c : token)
        valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
    if (!valid)
        return invalid_argument_error("配对 token 格式不正确；请重新运行 pair --new",
                                      "Invalid pairing token; run pair --new again");
    return std::nullopt;
}

RemoteOutcome<std::int64_t> parse_duration(std::string_view text) {
    if (text.size() < 2)
        return bad_duration();
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return bad_duration();
    }
    const auto count = parse_u64(text.substr(0, text.size() - 1));
    if (!count || *count == 0 || *count > static_cast<std::uint64_t>(kMax / unit))
        return bad_duration();
    return static_cast<std::int64_t>(*count) * unit;
}

RemoteOutcome<std::int64_t> parse_rfc3339(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return bad_timestamp();
    if (text.size() < 17 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || !digits_at(text, 0, 4) || !digits_at(text, 5, 2) || !digits_at(text, 8, 2) ||
        !digits_at(text, 11, 2) || !digits_at(text, 14, 2))
        return bad_timestamp();
    const std::int64_t year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + two_digits(text, 2);
    const int month = two_digits(text, 5), day = two_digits(text, 8), hour = two_digits(text, 11),
              minute = two_digits(text, 14);
    int second = 0;
    std::size_t pos = 16;
    bool seconds_given = false;
    if (text[pos] == ':') {
        if (!digits_at(text, 17, 2))
            return bad_timestamp();
        second = two_digits(text, 17);
        seconds_given = true;
        pos = 19;
    }
    if (pos < text.size() && text[pos] == '.') {
        if (!seconds_given || !digits_at(text, pos + 1, 1))
            return bad_timestamp();
        ++pos;
        while (pos < text.size() && is_digit(text[pos]))
            ++pos;
    }
    const std::string_view zone = text.substr(pos);
    std::int64_t offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
               digits_at(zone, 4, 2) && two_digits(zone, 1) < 24 && two_digits(zone, 4) < 60) {
        offset = (two_digits(zone, 1) * 3600 + two_digits(zone, 4) * 60) * (zone[0] == '+' ? 1 : -1);
    } else {
        return bad_timestamp();
    }
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour >= 24 ||
        minute >= 60 || second >= 60)
        return bad_timestamp();
    const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return local - offset;
}

std::optional<CliError> check_time_text(std::string_view text) {
    if (contains_t(text))
        return value_error_of(parse_rfc3339(text));
    return value_error_of(parse_duration(text));
}

namespace {

// An RFC 3339 text's instant, or now moved by a duration (`later`: forwards); an overflow of
// that move is `overflow`.
RemoteOutcome<std::int64_t> instant_of(std::string_view text, std::int64_t now, bool later, const CliError& overflow) {
    if (contains_t(text))
        return parse_rfc3339(text);
    auto parsed = parse_duration(text);
    if (auto* error = std::get_if<CliError>(&parsed))
        return std::move(*error);
    const std::int64_t duration = std::get<std::int64_t>(parsed);
    if (later ? now > kMax - duration : now < kMin + duration)
        return overflow;
    return later ? now + duration : now - duration;
}

}  // namespace

RemoteOutcome<std::int64_t> since_to_unix(std::string_view text, std::int64_t now) {
    auto instant = instant_of(text, now, false, invalid_argument_error("时间范围溢出", "Time range overflows"));
    if (const auto* at = std::get_if<std::int64_t>(&instant); at && *at > now)
        return invalid_argument_error("--since 不能在未来", "--since cannot be in the future");
    return instant;
}

RemoteOutcome<std::int64_t> until_to_unix(std::string_view text, std::int64_t now) {
    auto instant = instant_of(text, now, true, invalid_argument_error("有效期溢出", "Expiration overflows"));
    if (const auto* at = std::get_if<std::int64_t>(&instant); at && *at <= now)
        return invalid_argument_error("到期时间必须在未来", "Expiration must be in the future");
    return instant;
}

RemoteOutcome<records::DecisionScope> parse_decision_scope(std::string_view text, std::int64_t now) {
    using records::DecisionScopeLevel;
    using records::ScopeMode;
    records::DecisionScope scope;
    const std::pair<std::string_view, std::pair<ScopeMode, DecisionScopeLevel>> fixed[] = {
        {"per_use", {ScopeMode::per_use, DecisionScopeLevel::credential}},
        {"per_credential", {ScopeMode::per_credential, DecisionScopeLevel::credential}},
        {"per_session", {ScopeMode::per_session, DecisionScopeLevel::device}},
        {"standing:credential", {ScopeMode::standing, DecisionScopeLevel::credential}},
        {"standing:device", {ScopeMode::standing, DecisionScopeLevel::device}},
    };
    for (const auto& [name, mode_level] : fixed)
        if (text == name) {
            scope.mode = mode_level.first;
            scope.level = mode_level.second;
            return scope;
        }
    for (std::string_view hours : {"1h", "8h", "24h"})
        if (text.starts_with("remember:") && text.substr(9) == hours) {
            auto until = until_to_unix(hours, now);
            if (auto* error = std::get_if<CliError>(&until))
                return std::move(*error);
            scope.mode = ScopeMode::remember;
            scope.level = DecisionScopeLevel::credential;
            scope.until = std::get<std::int64_t>(until);
            return scope;
        }
    return invalid_argument_error("审批范围不正确", "Invalid approval scope");
}

bool check_remember_hours(std::string_view text) {
    return text.ends_with('h') && std::holds_alternative<std::int64_t>(parse_duration(text));
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    const auto value = parse_u64(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

RemoteOutcome<records::Budget> parse_budget_spec(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return invalid_argument_error("--budget 格式为正整数/1h|24h|7d", "--budget must be positive-count/1h|24h|7d");
    std::string_view count = text.substr(0, slash);
    if (count.starts_with('+'))
        count.remove_prefix(1);
    const auto calls = parse_u64(count);
    if (!calls || *calls == 0)
        return invalid_argument_error("预算调用次数必须为正整数", "The budget call count must be positive");
    const std::string_view period = text.substr(slash + 1);
    records::Budget budget;
    budget.calls = *calls;
    if (period == "1h")
        budget.per = records::BudgetPeriod::one_hour;
    else if (period == "24h")
        budget.per = records::BudgetPeriod::one_day;
    else if (period == "7d")
        budget.per = records::BudgetPeriod::seven_days;
    else
        return invalid_argument_error("预算周期只能为 1h、24h 或 7d", "The budget period must be 1h, 24h or 7d");
    return budget;
}

RemoteOutcome<std::optional<std::vector<std::string>>> split_list(std::optional<std::string_view> text) {
    if (!text)
        return std::optional<std::vector<std::string>>();
    std::vector<std::string> entries;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text->find(',', from);
        const std::string_view entry = text->substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - from);
        if (entry.empty())
            return invalid_argument_error("列表不能含空项", "A list cannot contain empty entries");
        entries.emplace_back(entry);
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    return std::optional<std::vector<std::string>>(std::move(entries));
}

std::optional<CliError> check_host_names(const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts)
        for (char c : host)
            if (static_cast<unsigned char>(c) >= 0x80 || std::string_view("/?#@: ").find(c) != std::string_view::npos)
                return invalid_argument_error("--hosts 只能包含主机名", "--hosts must contain host names");
    return std::nullopt;
}

std::optional<CliError> check_http_methods(const std::vector<std::string>& methods) {
    static constexpr std::string_view known[] = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                 "TRACE", "DELETE", "OPTIONS", "CONNECT"};
    for (const std::string& method : methods)
        if (std::find(std::begin(known), std::end(known), method) == std::end(known))
            return invalid_argument_error("无效 HTTP 方法", "Invalid HTTP method");
    return std::nullopt;
}

namespace {

bool has_parent_segment(std::string_view path) {
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t end = std::min(path.find('/', from), path.size());
        if (path.substr(from, end - from) == "..")
            return true;
        from = end + 1;
    }
    return false;
}

}  // namespace

std::optional<CliError> check_relay_data_path(std::string_view text) {
    if (!text.starts_with('/') || has_parent_segment(text))
        return invalid_argument_error("--data 必须为 Linux 绝对路径且不能含 ..", "--data must be an absolute Linux path without ..");
    return std::nullopt;
}

std::optional<CliError> check_staging_root(std::string_view path) {
    if (!path.starts_with('/') || has_parent_segment(path))
        return invalid_argument_error("路径必须为绝对路径且不能含 ..", "Paths must be absolute and cannot contain ..");
    return std::nullopt;
}

}  // namespace ct::cli
