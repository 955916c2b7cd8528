/*
 * Answers a query over the audit log by reading its tail and walking the lines from the last to
 * the first. The parameters are first turned into a Filters value; each line is then parsed,
 * tested by matches and, if it passes, reduced by entry_of. The walk stops once enough entries are
 * found. Newest-first order comes from the order of the lines alone, as nothing is sorted by time.
 */
#include "ct-core/audit_query.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::core {

using ct::base::json::find_member;

namespace {

// A member left unset places no restriction on the records; those that are set must all hold.
struct Filters {
    std::int64_t limit = kAuditQueryDefaultLimit;
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> op;
    std::optional<std::string> session;
    std::optional<std::int64_t> since_ms;
};

// A number cut toward zero (saturating), then kept between 1 and 500.
std::int64_t read_limit(const Json& params) {
    const Json* value = param_present(params, "limit");
    if (!value || !value->is_number())
        return kAuditQueryDefaultLimit;
    std::int64_t whole = 0;
    if (value->is_number_unsigned()) {
        // JSON numbers arrive as unsigned, signed or floating, and each needs its own way into 64
        // signed bits. A plain cast of a large unsigned number would turn negative and end up as 1
        // instead of the maximum.
        const auto n = value->get<std::uint64_t>();
        whole = n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(n);
    } else if (value->is_number_integer()) {
        whole = value->get<std::int64_t>();
    } else {
        const double d = std::trunc(value->get<double>());
        // This literal rounds to 2^63 as a double, the first value that no longer fits, hence >=
        // and not >. Casting a double outside the range would be undefined behaviour.
        if (d >= 9223372036854775807.0)
            whole = std::numeric_limits<std::int64_t>::max();
        else if (d <= -9223372036854775808.0)
            whole = std::numeric_limits<std::int64_t>::min();
        else
            whole = static_cast<std::int64_t>(d);
    }
    // So 0, -5 and 1.9 give 1, 2.9 gives 2 and 700 gives 500.
    if (whole < 2)
        return 1;
    return whole > kAuditQueryMaxLimit ? kAuditQueryMaxLimit : whole;
}

// A text that is not blank after trimming, trimmed.
std::optional<std::string> read_filter(const Json& params, std::string_view name) {
    const auto text = read_str_param(params, name);
    if (!text)
        return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// An RFC 3339 time in whole milliseconds; date and time may also be parted by a space.
std::optional<std::int64_t> read_time_ms(std::string_view text) {
    std::string copy(text);
    // Index 10 is the place right after a date of the form YYYY-MM-DD: "2024-05-01 10:00:00Z" is
    // read as "2024-05-01T10:00:00Z". The size test keeps shorter texts from being indexed past
    // their end.
    if (copy.size() > 10 && copy[10] == ' ')
        copy[10] = 'T';
    return base::parse_rfc3339_millis(copy);
}

Filters read_filters(const Json& params, const ipc::ClientContext& client) {
    Filters filters;
    filters.limit = read_limit(params);
    filters.type = read_filter(params, "type");
    filters.name = read_filter(params, "name");
    filters.op = read_filter(params, "op");
    // With this_session set, a session parameter given beside it is not read.
    if (read_bool_param(params, "this_session"))
        filters.session = client.session;
    else
        filters.session = read_filter(params, "session");
    if (const auto since = read_str_param(params, "since"))
        filters.since_ms = read_time_ms(*since);
    return filters;
}


// An absent member or one that is not a string never equals, so a record lacking a member fails
// the filter on it. The comparison is exact, including case.
bool text_equals(const Json* value, const std::string& expected) {
    return value && value->is_string() && view(value->get_ref<const String&>()) == expected;
}

// The record's own session, else the one in its client object.
const Json* record_session(const Json& record) {
    if (const Json* session = find_member(record, "session"); session && session->is_string())
        return session;
    const Json* client = find_member(record, "client");
    if (const Json* session = client ? find_member(*client, "session") : nullptr; session && session->is_string())
        return session;
    return nullptr;
}

bool matches(const Json& record, const Filters& filters) {
    if (filters.type && !text_equals(find_member(record, "type"), *filters.type))
        return false;
    if (filters.name && !text_equals(find_member(record, "name"), *filters.name))
        return false;
    if (filters.op && !text_equals(find_member(record, "op"), *filters.op))
        return false;
    if (filters.session && !text_equals(record_session(record), *filters.session))
        return false;
    // A record without a readable time is dropped only when since is given. One at exactly that
    // time is kept, and since both sides are compared as milliseconds, 12:00+02:00 and 10:00Z
    // count as equal.
    if (filters.since_ms) {
        const Json* ts = find_member(record, "ts");
        if (!ts || !ts->is_string())
            return false;
        const auto ms = read_time_ms(view(ts->get_ref<const String&>()));
        if (!ms || *ms < *filters.since_ms)
            return false;
    }
    return true;
}

Json copy_of(const Json* value) { return value ? *value : Json(nullptr); }

// Members the record lacks become null, so clients find the same eleven names in every entry. The
// "client" text inside the client object comes out as "via".
Json entry_of(const Json& record) {
    const Json* client = find_member(record, "client");
    Json entry = Json::object();
    for (const char* name : {"error", "kind", "name", "ok", "op", "purpose", "ts", "type"})
        entry[name] = copy_of(find_member(record, name));
    entry["cwd"] = client ? copy_of(find_member(*client, "cwd")) : Json(nullptr);
    entry["via"] = client ? copy_of(find_member(*client, "client")) : Json(nullptr);
    entry["session"] = copy_of(record_session(record));
    return entry;
}

}  // namespace

Json audit_query(const vault::Vault& vault, const Json& params, const ipc::ClientContext& client) {
    const Filters filters = read_filters(params, client);
    const std::vector<std::string> lines = vault::read_audit_tail(vault, vault::kAuditQueryLimit);
    Json entries = Json::array();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // The limit counts entries that passed the filters, not lines read, so a narrow filter can
        // go through the whole tail.
        if (static_cast<std::int64_t>(entries.size()) >= filters.limit)
            break;
        auto parsed = base::json::parse(*line);
        // A line that is not a JSON object is passed over without using up the limit or failing
        // the query.
        if (!parsed.ok() || !parsed->root().is_object())
            continue;
        const Json& record = parsed->root();
        if (matches(record, filters))
            entries.push_back(entry_of(record));
    }
    Json answer = Json::object();
    // Taken before entries is moved into the answer below. It is the number of entries returned;
    // matches beyond the limit are not counted.
    answer["count"] = entries.size();
    answer["current_session"] = client.session ? Json(text_value(*client.session)) : Json(nullptr);
    answer["entries"] = std::move(entries);
    return answer;
}

}  // namespace ct::core
