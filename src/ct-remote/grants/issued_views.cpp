/*
 * Builds the JSON shown for issued grants and for recent decisions, straight from the store. For
 * grants, one query collects a window of rows, then each row's stored object is parsed and
 * extended with its revocation state and the usage snapshots found under its `jti`. For decisions,
 * one joined query gives the finished entries. Both listings hold the state lock from the first
 * query to the return, and both give up entirely on the first row that cannot be read instead of
 * returning a shorter list.
 */
#include "ct-remote/grants/issued_views.hpp"

#include <optional>
#include <string>
#include <utility>

#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/pages.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace {

constexpr std::string_view kAdoptedOrigin = "approval:";

// Holds a copy of the columns, so the views, which run queries of their own, are built after the
// walk over the rows has ended.
struct IssuedObjectRow {
    std::string object_json;
    std::optional<std::int64_t> revoked_at;
    std::int64_t issued_at = 0;
};

// Null stands for a missing member and equally for a usage that is no object, so the caller needs
// no separate case for a grant without a snapshot.
ct::base::json::Json usage_member(const ct::base::json::Json& usage, const char* name) {
    if (!usage.is_object())
        return nullptr;
    const auto found = usage.find(name);
    return found == usage.end() ? ct::base::json::Json(nullptr) : *found;
}

// A grant adopted from a remembered approval carries no signature of its own.
bool adopted_from_approval(const ct::base::json::Json& grant) {
    const auto sig = grant.find("sig");
    const auto origin = grant.find("origin");
    if (sig == grant.end() || !sig->is_string() || !sig->get_ref<const ct::base::json::String&>().empty())
        return false;
    if (origin == grant.end() || !origin->is_string())
        return false;
    const auto& text = origin->get_ref<const ct::base::json::String&>();
    return text.size() >= kAdoptedOrigin.size() && std::string_view(text.data(), text.size()).starts_with(kAdoptedOrigin);
}

// The members below are written into the parsed object after the parse, so the row's `revoked_at`
// and `issued_at` replace any member of that name in the stored text.
ct::base::Result<ct::base::json::Json> issued_grant_view(store::RemoteStore& db, const IssuedObjectRow& row) {
    CT_ASSIGN_OR_RETURN(ct::base::json::Json view, parse_canonical_json(row.object_json));
    if (!view.is_object())
        return ct::base::coded_error("invalid_grant");
    view["revoked_at"] = row.revoked_at ? ct::base::json::Json(*row.revoked_at) : ct::base::json::Json(nullptr);
    view["issued_at"] = row.issued_at;
    view["ledger"] = "issued";
    if (adopted_from_approval(view))
        view["authority"] = "approval_decision";
    // The row carries no `jti` column, so the id for the three queries below comes from the stored
    // object; without a text there, nothing could be looked up.
    const auto jti_member = view.find("jti");
    if (jti_member == view.end() || !jti_member->is_string())
        return ct::base::coded_error("invalid_grant");
    const auto& jti_text = jti_member->get_ref<const ct::base::json::String&>();
    const std::string jti(jti_text.data(), jti_text.size());

    // Pending means some revocation row of this id has no confirmation time yet; a confirmed row
    // beside it does not change that. It is read apart from `revoked_at`, so the two can differ.
    CT_ASSIGN_OR_RETURN(const std::int64_t pending,
                        store::query_integer(db,
                                             "SELECT EXISTS(SELECT 1 FROM issued_grant_revocations WHERE jti=?1 AND "
                                             "confirmed_at IS NULL)",
                                             {store::SqlValue(jti)}));
    view["revocation_pending"] = pending != 0;
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> newest,
                        store::query_texts(db,
                                           "SELECT usage_json FROM issued_grant_usage WHERE jti=?1 ORDER BY "
                                           "fetched_at DESC LIMIT 1",
                                           {store::SqlValue(jti)}));
    ct::base::json::Json usage = nullptr;
    if (!newest.empty()) {
        CT_ASSIGN_OR_RETURN(usage, parse_canonical_json(newest.front()));
    }
    // Usage is still null when no snapshot row exists. A stored snapshot whose text is JSON null
    // reads as "not_fetched" as well.
    view["usage_status"] = usage.is_null() ? "not_fetched" : "snapshot";
    // Lifted from the newest snapshot alone, not summed over peers: with `uses_n` 4 fetched at 100
    // and `uses_n` 1 fetched at 200, the view shows 1, while `usage_by_device` lists both.
    for (const char* name : {"budget_left", "uses_n", "last_used_at"})
        view[name] = usage_member(usage, name);
    // Moved last, because the status and the lifted members above are read from it.
    view["usage"] = std::move(usage);
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> by_peer,
                        store::query_texts(db, "SELECT usage_json FROM issued_grant_usage WHERE jti=?1 ORDER BY peer",
                                           {store::SqlValue(jti)}));
    ct::base::json::Json snapshots = ct::base::json::Json::array();
    // One snapshot that does not parse fails this view, and with it the whole page.
    for (const std::string& text : by_peer) {
        CT_ASSIGN_OR_RETURN(ct::base::json::Json snapshot, parse_canonical_json(text));
        snapshots.push_back(std::move(snapshot));
    }
    view["usage_by_device"] = std::move(snapshots);
    return view;
}

}  // namespace

ct::base::Result<std::vector<ct::base::json::Json>> list_issued_grant_objects_page(
    RemoteRuntime& runtime, const ct::records::GrantListParams& params) {
    CT_TRY(check_grant_page_params(params));
    // The guard lives until the return, so the rows and the later queries of each view are read
    // under one lock. `db` is reached through the guarded store and must not be used beyond it.
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    std::vector<IssuedObjectRow> rows;
    // One row more than the limit is asked for, so a limit of 2 reads up to 3 rows; the third only
    // shows that more follow. The check above keeps the limit small enough for the addition.
    CT_TRY(store::for_each_row(
        db, "SELECT object_json,revoked_at,issued_at FROM issued_grant_objects WHERE jti>?1 ORDER BY jti LIMIT ?2",
        {store::SqlValue(params.after.value_or("")), store::SqlValue(static_cast<std::int64_t>(params.limit) + 1)},
        [&](const store::Statement& row) -> ct::base::Status {
            auto object = row.column_text(0);
            auto revoked = row.column_optional_int64(1);
            auto issued = row.column_int64(2);
            // `!revoked` tests whether the column could be read, not whether it is NULL: a grant
            // that was not revoked passes with an empty optional inside.
            if (!object || !revoked || !issued)
                return store::state_unavailable();
            rows.push_back({std::move(*object), *revoked, *issued});
            return {};
        }));
    std::vector<ct::base::json::Json> views;
    views.reserve(rows.size());
    for (const IssuedObjectRow& row : rows) {
        CT_ASSIGN_OR_RETURN(ct::base::json::Json view, issued_grant_view(db, row));
        views.push_back(std::move(view));
    }
    return views;
}

ct::base::Result<std::vector<ct::base::json::Json>> list_recent_issued_approvals(RemoteRuntime& runtime) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    std::vector<ct::base::json::Json> out;
    // The LEFT JOIN keeps a decision that has no history row, with a NULL `seq`. Ordering by
    // `approval_id` as well gives decisions of the same second a fixed order, so the limit cuts at
    // a definite place.
    CT_TRY(store::for_each_row(
        sqlite->db(),
        "SELECT a.approval_id,a.decision,a.summary_text,a.issued_at,h.seq FROM issued_approvals a LEFT JOIN "
        "approval_history h ON h.approval_id=a.approval_id ORDER BY a.issued_at DESC,a.approval_id DESC LIMIT ?1",
        {store::SqlValue(static_cast<std::int64_t>(kRecentIssuedApprovals))},
        [&](const store::Statement& row) -> ct::base::Status {
            auto id = row.column_text(0);
            auto decision = row.column_text(1);
            auto summary = row.column_text(2);
            auto issued = row.column_int64(3);
            auto seq = row.column_optional_int64(4);
            if (!id || !decision || !summary || !issued || !seq)
                return store::state_unavailable();
            // `seq` has two layers: the read result, checked above, and the optional for NULL.
            // That is why a present number takes two dereferences and an absent one becomes JSON
            // null.
            out.push_back(ct::base::json::Json{
                {"approval_id", ct::base::json::text(*id)},
                {"decision", ct::base::json::text(*decision)},
                {"summary", ct::base::json::text(*summary)},
                {"issued_at", *issued},
                {"decision_seq", *seq ? ct::base::json::Json(**seq) : ct::base::json::Json(nullptr)}});
            return {};
        }));
    return out;
}

}  // namespace ct::remote
