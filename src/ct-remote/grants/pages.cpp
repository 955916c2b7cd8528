/*
 * Reads received grants from the store and fits listed grants into a page limited in both rows and
 * bytes. The reading half takes one row beyond the limit and joins each stored object with its
 * row's state and use counts. The rendering half touches no store: it sorts whatever rows it is
 * given, skips those up to the cursor, shortens large ones and stops at the first that does not
 * fit. Both halves check the same parameters, and both depend on `jti` order, since the last id
 * taken is the next cursor.
 */
#include "ct-remote/grants/pages.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/grants/grant_records.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using store::SqlValue;

namespace {

// Cursors and ids are shown to people and sent to peers: short, and without control text.
bool cursor_text_fits(std::string_view text) {
    return text.size() <= kGrantCursorMaxBytes && ct::base::is_valid_utf8(text) &&
           !ct::base::has_control_character(text);
}

// The pointer leads into `row` itself, so it holds only while the row is neither changed nor
// moved; callers that go on to do either copy the text first.
const ct::base::json::String* jti_text(const Json& row) {
    if (!row.is_object())
        return nullptr;
    const auto jti = row.find("jti");
    if (jti == row.end() || !jti->is_string())
        return nullptr;
    return &jti->get_ref<const ct::base::json::String&>();
}

std::string_view view_of(const ct::base::json::String& text) { return {text.data(), text.size()}; }

// Returns a copy, not a reference, so calls can be nested: the inner result may be a temporary
// that is gone once the outer call returns.
Json member_or_null(const Json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? Json(nullptr) : *found;
}

// The first 256 characters (code points) of a text member, or "".
Json cut_text_member(const Json& row, const char* name) {
    const Json value = member_or_null(row, name);
    if (!value.is_string())
        return "";
    const std::string_view text = view_of(value.get_ref<const ct::base::json::String&>());
    std::size_t end = 0;
    std::size_t characters = 0;
    // Each round takes one leading byte, then every continuation byte (10xxxxxx) after it, so the
    // cut never falls inside a character. "é", bytes C3 A9, counts as one character and moves
    // `end` by 2.
    while (end < text.size() && characters < 256) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    return ct::base::json::text(text.substr(0, end));
}

// Stands in for a row too large to list whole. The `jti` goes in uncut, because it may become the
// cursor, and `object_omitted` tells the reader that members were left out.
Json grant_row_summary(const Json& row, std::string_view jti) {
    Json summary = Json::object();
    summary["jti"] = ct::base::json::text(jti);
    for (const char* name : {"iss", "aud", "origin"})
        summary[name] = cut_text_member(row, name);
    for (const char* name : {"exp", "nbf", "revoked_at"})
        summary[name] = member_or_null(row, name);
    const Json scope = member_or_null(row, "scope");
    Json scope_summary = Json::object();
    scope_summary["level"] = member_or_null(scope, "level");
    scope_summary["max_tier"] = member_or_null(scope, "max_tier");
    summary["scope"] = std::move(scope_summary);
    const Json calls = member_or_null(member_or_null(row, "budget_left"), "calls_left");
    Json budget = Json::object();
    // A value that does not read as a count becomes null instead of being copied, so nothing of
    // another type or of great length enters the summary here.
    budget["calls_left"] = json_count(calls) ? calls : Json(nullptr);
    summary["budget_left"] = std::move(budget);
    const Json uses = member_or_null(row, "uses_n");
    summary["uses_n"] = json_count(uses) ? uses : Json(nullptr);
    const Json last = member_or_null(row, "last_used_at");
    summary["last_used_at"] = ct::base::json::read_signed(last) ? last : Json(nullptr);
    summary["object_omitted"] = true;
    return summary;
}

// The writer never fails (values read from text are well formed), so no row is refused here.
std::size_t compact_length(const Json& value) { return ct::base::json::write_compact(value).size(); }

}  // namespace

Result<void> check_grant_page_params(const ct::records::GrantListParams& params) {
    if (params.limit < 1 || params.limit > kGrantPageMaxRows)
        return ct::base::coded_error("invalid_page");
    if (params.after && !cursor_text_fits(*params.after))
        return ct::base::coded_error("invalid_page");
    return {};
}

// The row's columns are written over the parsed object, so a `revoked_at`, `budget_left` or
// `authority` inside the stored text never shows in place of the recorded state. Of the authority
// record only its `kind` is listed.
Result<Json> received_grant_view(store::RemoteStore& store, const StoredGrantListing& row) {
    CT_ASSIGN_OR_RETURN(Json view, parse_canonical_json(row.object_json));
    if (!view.is_object())
        return ct::base::coded_error("invalid_grant");
    if (row.budget_left_json) {
        CT_ASSIGN_OR_RETURN(view["budget_left"], parse_canonical_json(*row.budget_left_json));
    } else {
        view["budget_left"] = nullptr;
    }
    view["revoked_at"] = row.revoked_at ? Json(*row.revoked_at) : Json(nullptr);
    CT_ASSIGN_OR_RETURN(const Json authority, parse_canonical_json(row.authority_json));
    view["authority"] = member_or_null(authority, "kind");
    const ct::base::json::String* jti = jti_text(view);
    if (!jti)
        return ct::base::coded_error("invalid_grant");
    CT_ASSIGN_OR_RETURN(auto stats, store::query_first_row(store, "SELECT uses_n,last_used_at FROM grant_use_stats WHERE jti=?1",
                                                           {SqlValue(std::string(view_of(*jti)))}));
    // The values for a grant without a statistics row: no uses, and no last use.
    view["uses_n"] = 0;
    view["last_used_at"] = nullptr;
    if (stats) {
        auto uses = stats->column_int64(0);
        auto last = stats->column_int64(1);
        if (!uses || !last)
            return store::state_unavailable();
        view["uses_n"] = *uses;
        view["last_used_at"] = *last;
    }
    view["ledger"] = "installed";
    return view;
}

Result<std::vector<Json>> list_grants_page(store::RemoteStore& store, const ct::records::GrantListParams& params) {
    CT_TRY(check_grant_page_params(params));
    std::vector<StoredGrantListing> rows;
    // Rows are only collected here; each view runs a query of its own afterwards. With a limit of
    // 100 this reads up to 101 rows.
    CT_TRY(store::for_each_row(
        store, "SELECT object_json, budget_left_json, revoked_at, authority_json FROM grants WHERE jti>?1 ORDER BY jti LIMIT ?2",
        {SqlValue(params.after.value_or("")), SqlValue(static_cast<std::int64_t>(params.limit) + 1)},
        [&](const store::Statement& row) -> ct::base::Status {
            auto object = row.column_text(0);
            auto budget = row.column_optional_text(1);
            auto revoked = row.column_optional_int64(2);
            auto authority = row.column_text(3);
            if (!object || !budget || !revoked || !authority)
                return store::state_unavailable();
            rows.push_back({std::move(*object), std::move(*budget), *revoked, std::move(*authority)});
            return {};
        }));
    std::vector<Json> views;
    views.reserve(rows.size());
    for (const StoredGrantListing& row : rows) {
        CT_ASSIGN_OR_RETURN(Json view, received_grant_view(store, row));
        views.push_back(std::move(view));
    }
    return views;
}

Result<Json> render_grant_page(std::vector<Json> rows, const ct::records::GrantListParams& params) {
    CT_TRY(check_grant_page_params(params));
    // Rows without a text `jti` sort to the front, so the loop meets one before it takes anything
    // and the page fails. Two such rows compare as equal, which keeps the ordering valid for the
    // sort. Texts compare by unsigned bytes.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const auto* left = jti_text(a);
        const auto* right = jti_text(b);
        if (!left || !right)
            return !left && right;
        return view_of(*left) < view_of(*right);
    });
    Json taken = Json::array();
    // Starts at the frame's 1024 bytes, since the loop adds only the rows themselves, not the
    // wrapper, the cursor or the commas between rows.
    std::size_t running = kGrantPageFrameBytes;
    bool stopped = false;
    std::optional<std::string> last_taken;
    for (Json& row : rows) {
        const ct::base::json::String* jti = jti_text(row);
        if (!jti || !cursor_text_fits(view_of(*jti)))
            return ct::base::coded_error("invalid_grant");
        // A copy, because `jti` points into the row, which may be replaced by its summary and is
        // moved away before the id is last used.
        const std::string id(view_of(*jti));
        // The comparison is strict, so the row named by the cursor is not repeated. Skipped rows
        // have already passed the id check above, so a bad id fails the page even before the
        // cursor.
        if (params.after && !(id > *params.after))
            continue;
        // Reached only when a further row exists: with a limit of 2 and ids a, b, c, the page
        // holds a and b and the cursor is b; without c the loop ends and the cursor is null.
        if (taken.size() >= params.limit) {
            stopped = true;
            break;
        }
        std::size_t length = compact_length(row);
        // A row of 40960 bytes is still listed whole, and 1024 + 40960 = 41984 is under 49152, so
        // a row that is not summarised fits whenever it is the first.
        if (length >= kGrantRowSummaryFrom) {
            row = grant_row_summary(row, id);
            length = compact_length(row);
        }
        // The row that does not fit is left for the next page. After one of 30000 bytes `running`
        // is 31024; another of 20000 would make 51024, over 49152, so the page ends. Smaller rows
        // behind it are not tried, as the cursor would then pass over it.
        if (running + length > kGrantPageMaxBytes) {
            stopped = true;
            break;
        }
        running += length;
        taken.push_back(std::move(row));
        last_taken = id;
    }
    Json page = Json::object();
    page["grants"] = std::move(taken);
    page["next_cursor"] = stopped && last_taken ? Json(ct::base::json::text(*last_taken)) : Json(nullptr);
    return page;
}

}  // namespace ct::remote
