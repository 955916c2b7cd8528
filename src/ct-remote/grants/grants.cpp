/*
 * Writes one grant as a row of the grants table once its id proves neither revoked nor already
 * installed. Whatever can fail without touching the table runs first: two lookups by `jti`, then
 * the enumeration names and canonical texts, so a failure there writes nothing. The split-out
 * columns repeat members of the grant, whose whole canonical text is stored in the same row. No
 * transaction is opened here; the lookups and the INSERT hold together only through the caller's.
 */
#include "ct-remote/grants/grants.hpp"

#include <string>
#include <vector>

#include "ct-records/value_text.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::records::Tristate;
using store::SqlValue;

namespace {

// A member the grant may leave out (or give as null) binds NULL; a given list, even an
// empty one, binds its canonical text.
Result<SqlValue> grant_list_column(const Tristate<std::vector<std::string>>& list) {
    if (!list.has_value())
        return SqlValue(nullptr);
    CT_ASSIGN_OR_RETURN(std::string text, ct::records::canonical_json_bytes(*list));
    return SqlValue(std::move(text));
}

// Absent and null both become NULL, so the column cannot tell them apart; a given text is bound as
// it stands, even an empty one.
SqlValue grant_text_column(const Tristate<std::string>& value) {
    return value.has_value() ? SqlValue(*value) : SqlValue(nullptr);
}

// SELECT EXISTS gives one row holding 0 or 1, so an unlisted id reads as 0, not as a missing row.
// A failed query is passed on as an error, never taken for "not listed".
Result<bool> grant_jti_listed(store::RemoteStore& store, std::string_view sql, std::string_view jti) {
    CT_ASSIGN_OR_RETURN(const std::int64_t found, store::query_integer(store, sql, {SqlValue(std::string(jti))}));
    return found != 0;
}

}  // namespace

Status insert_grant(store::RemoteStore& store, const ct::records::Grant& grant, const ct::base::json::Json& authority,
                    std::optional<std::string_view> session_id, std::int64_t installed_at) {
    // Looked up before the installed grants, so an id found in both tables is reported as
    // "revoked_grant", not "replay".
    CT_ASSIGN_OR_RETURN(const bool revoked,
                        grant_jti_listed(store, "SELECT EXISTS(SELECT 1 FROM revoked_jti WHERE jti=?1)", grant.jti));
    if (revoked)
        return ct::base::coded_error("revoked_grant");
    CT_ASSIGN_OR_RETURN(const bool installed,
                        grant_jti_listed(store, "SELECT EXISTS(SELECT 1 FROM grants WHERE jti=?1)", grant.jti));
    if (installed)
        return ct::base::coded_error("replay");

    const ct::records::GrantScope& scope = grant.scope;
    CT_ASSIGN_OR_RETURN(std::string alg, ct::records::enumeration_name(grant.iss_alg));
    CT_ASSIGN_OR_RETURN(std::string level, ct::records::enumeration_name(scope.level));
    CT_ASSIGN_OR_RETURN(std::string max_tier, ct::records::enumeration_name(scope.max_tier));
    CT_ASSIGN_OR_RETURN(SqlValue hosts, grant_list_column(scope.hosts));
    CT_ASSIGN_OR_RETURN(SqlValue methods, grant_list_column(scope.methods));
    CT_ASSIGN_OR_RETURN(SqlValue paths, grant_list_column(scope.paths));
    SqlValue budget(nullptr);
    if (grant.budget.has_value()) {
        CT_ASSIGN_OR_RETURN(std::string text, ct::records::canonical_json_bytes(*grant.budget));
        budget = SqlValue(std::move(text));
    }
    CT_ASSIGN_OR_RETURN(std::string object, ct::records::canonical_json_bytes(grant));
    CT_ASSIGN_OR_RETURN(std::string authority_text, ct::records::canonical_json_bytes(authority));

    // The order is the parameter order: the first value binds ?1, the last ?21, matching the
    // column list of the INSERT. The thirteenth, a plain NULL, is `budget_left_json`; the
    // fifteenth is `exp`, NULL for a grant without one. A new column needs the same position in
    // both lists.
    const std::vector<SqlValue> row{
        SqlValue(grant.jti),
        SqlValue(grant.iss),
        SqlValue(std::move(alg)),
        SqlValue(grant.aud),
        SqlValue(std::move(level)),
        grant_text_column(scope.credential),
        std::move(hosts),
        std::move(methods),
        std::move(paths),
        grant_text_column(scope.agent),
        SqlValue(std::move(max_tier)),
        std::move(budget),
        SqlValue(nullptr),
        SqlValue(grant.nbf),
        grant.exp ? SqlValue(*grant.exp) : SqlValue(nullptr),
        SqlValue(grant.origin),
        SqlValue(grant.sig),
        SqlValue(installed_at),
        SqlValue(std::move(object)),
        SqlValue(std::move(authority_text)),
        session_id ? SqlValue(std::string(*session_id)) : SqlValue(nullptr),
    };
    auto inserted = store::execute_sql_params(
        store,
        "INSERT INTO grants (jti, iss, iss_alg, aud, level, credential, hosts_json, methods_json, paths_json, agent, "
        "max_tier, budget_json, budget_left_json, nbf, exp, origin, sig, installed_at, object_json, authority_json, "
        "session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
        "?20, ?21)",
        row);
    // A constraint failure gets this code too, so only the lookups above can tell a revoked or
    // repeated id apart.
    if (!inserted)
        return store::state_unavailable();
    return {};
}

}  // namespace ct::remote
