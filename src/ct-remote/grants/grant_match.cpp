/*
 * Decides whether stored grants answer a request, and charges those that do. match_standing_grant
 * runs the scan under the state lock in one transaction: rows in force are read, each is judged by
 * GrantMatcher, and only then are the matching ones consumed and audited. A row may match, be
 * skipped silently, be rejected with an audit entry, or abort the whole scan, and these outcomes
 * must stay distinct. Every matching grant is consumed, not just the first. If the scan aborts,
 * its writes are undone and the failure is audited under a fresh lock.
 */
#include "ct-remote/grants/grant_match.hpp"

#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "ct-base/json_strict.hpp"
#include "ct-base/saturating.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/record.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/config/approval_classes.hpp"
#include "ct-remote/grants/decision_grants.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Grant;
using ct::records::Tristate;
using store::SqlValue;

namespace {

// An empty list matches no host. Case is ignored for hosts only; methods below are compared
// exactly, so `get` doesn't match `GET`.
bool host_listed(const std::vector<std::string>& list, std::string_view host) {
    for (const std::string& entry : list)
        if (host_equal_ignoring_ascii_case(entry, host))
            return true;
    return false;
}

bool method_listed(const std::vector<std::string>& list, std::string_view method) {
    for (const std::string& entry : list)
        if (entry == method)
            return true;
    return false;
}

// Where the grant names no list, the request's own list stands in for it.
const std::vector<std::string>& scope_list_or(const Tristate<std::vector<std::string>>& scope,
                                              const std::vector<std::string>& allowed) {
    return scope.has_value() ? *scope : allowed;
}

// One valid row as the scan reads it, before anything is judged.
struct ValidGrantRow {
    std::string jti;
    std::string object_json;
    std::string authority_json;
    // Absent means that nothing is recorded as used, and the grant's full budget applies.
    std::optional<std::string> budget_left_json;
    std::optional<std::string> session_id;
};

// A grant that covers the request, with the budget state it would leave. Nothing has been written
// for it yet.
struct MatchCandidate {
    Grant grant;
    BudgetTake take;
};

// Both time bounds are inclusive: a grant with `nbf` 1,000 and `exp` 1,030 is read at 1,000 and at
// 1,030, but not at 1,031. The rows are copied out before judging, which runs queries of its own
// on the same store. Sorting by `jti` fixes the order of charging and of the ids in the audit
// entries.
Result<std::vector<ValidGrantRow>> read_valid_grant_rows(store::RemoteStore& db, std::int64_t now) {
    std::vector<ValidGrantRow> rows;
    CT_TRY(store::for_each_row(
        db,
        "SELECT jti, object_json, authority_json, budget_left_json, session_id FROM grants WHERE revoked_at IS NULL "
        "AND nbf <= ?1 AND (exp IS NULL OR exp >= ?1) AND jti NOT IN (SELECT jti FROM revoked_jti) ORDER BY jti",
        {SqlValue(now)}, [&](const store::Statement& row) -> Status {
            ValidGrantRow out;
            auto jti = row.column_text(0);
            auto object = row.column_text(1);
            auto authority = row.column_text(2);
            auto budget = row.column_optional_text(3);
            auto session = row.column_optional_text(4);
            if (!jti || !object || !authority || !budget || !session)
                return store::state_unavailable();
            rows.push_back(ValidGrantRow{std::move(*jti), std::move(*object), std::move(*authority),
                                         std::move(*budget), std::move(*session)});
            return {};
        }));
    return rows;
}

// Lives for one match and borrows the lock, store and request it works on, so these must outlive
// it. Its caller judges all rows before consuming any.
class GrantMatcher {
  public:
    GrantMatcher(RemoteRuntime& runtime, StateGuard& state, store::RemoteStore& db, const GrantMatchRequest& request,
                 std::int64_t now)
        : runtime_(runtime), state_(state), db_(db), request_(request), now_(now) {}

    // Steps over one row: a candidate, nothing (skipped or rejected and audited), or an abort.
    Result<std::optional<MatchCandidate>> judge(const ValidGrantRow& row) {
        // An unreadable row aborts the match instead of being passed over, unlike the rejections
        // below, which let the scan go on.
        CT_ASSIGN_OR_RETURN(Grant grant, ct::records::parse_grant_json(row.object_json));
        CT_ASSIGN_OR_RETURN(const Json authority, parse_canonical_json(row.authority_json));
        const Result<ct::records::DeviceRecord>& issuer = device(grant.iss);
        // The issuer must still have a loadable row; otherwise this grant is refused under the
        // loader's code, and the others are still judged.
        if (!issuer)
            return reject(grant, issuer.error().code.value_or("state_unavailable"));
        const auto kind = grant_authority_kind(authority);
        if (!kind || (*kind != "grant" && *kind != "approval_decision"))
            return reject(grant, "unsupported_authority");
        if (*kind == "grant") {
            // Signed grants are verified anew at each match, with the level the authority recorded
            // and the issuer's present record, so a change to that record since installation
            // counts.
            const auto level_member = authority.find("level");
            if (level_member == authority.end())
                return ct::base::coded_error("invalid_json");
            auto level = ct::records::from_value<ct::records::ApprovalLevel>(*level_member);
            if (!level)
                return ct::base::coded_error("invalid_json");
            CT_ASSIGN_OR_RETURN(const std::string label, own_label());
            if (auto verified = verify_grant(grant, runtime_.own_device_id(), label, *issuer, *level, now_, row.object_json);
                !verified)
                return reject(grant, verified.error().code.value_or("invalid_grant"));
        } else {
            std::optional<std::string_view> bound;
            if (row.session_id)
                bound = *row.session_id;
            CT_ASSIGN_OR_RETURN(const GrantRowCheck check,
                                verify_decision_authority(runtime_, db_, bound, grant, authority, request_, *issuer));
            if (check.verdict == GrantRowVerdict::reject)
                return reject(grant, check.code);
            if (check.verdict == GrantRowVerdict::skip)
                return std::optional<MatchCandidate>();
        }
        // Placed after verification, so a bad row of another session is still rejected and
        // audited; a good one is just skipped.
        if (row.session_id && *row.session_id != request_.session_id)
            return std::optional<MatchCandidate>();
        CT_ASSIGN_OR_RETURN(const bool covers, grant_covers_request(grant, request_));
        if (!covers)
            return std::optional<MatchCandidate>();
        std::optional<std::string_view> left;
        if (row.budget_left_json)
            left = *row.budget_left_json;
        CT_ASSIGN_OR_RETURN(BudgetTake take, take_grant_budget(grant, left, request_.bytes, now_));
        if (take.kind == BudgetTake::Kind::exhausted)
            return std::optional<MatchCandidate>();
        return std::optional<MatchCandidate>(MatchCandidate{std::move(grant), std::move(take)});
    }

    Status consume(const MatchCandidate& candidate) {
        const std::string& jti = candidate.grant.jti;
        // The first use creates the counter at 1 and later ones add to it. Uses are counted for
        // grants without a budget too, which is why this precedes the return below.
        if (!store::execute_sql_params(db_,
                                       "INSERT INTO grant_use_stats (jti, uses_n, last_used_at) VALUES (?1, 1, ?2) "
                                       "ON CONFLICT(jti) DO UPDATE SET uses_n=uses_n+1, last_used_at=?2",
                                       {SqlValue(jti), SqlValue(now_)}))
            return store::state_unavailable();
        if (candidate.take.kind != BudgetTake::Kind::charged)
            return {};
        CT_ASSIGN_OR_RETURN(std::string left, ct::records::to_canonical_json(candidate.take.left));
        if (!store::execute_sql_params(db_, "UPDATE grants SET budget_left_json=?1 WHERE jti=?2",
                                       {SqlValue(std::move(left)), SqlValue(jti)}))
            return store::state_unavailable();
        const BudgetLeft& after = candidate.take.left;
        // Reports the use that empties the budget. With 1 call left before this use, 0 remain and
        // the entry is written; later requests in the same period find the grant exhausted and
        // skip it without another one.
        if (after.calls_left == 0 || (after.bytes_left && *after.bytes_left == 0)) {
            Json members = Json::object();
            members["jti"] = ct::base::json::text(jti);
            members["iss"] = ct::base::json::text(candidate.grant.iss);
            CT_TRY(runtime_.append_remote_audit(state_, "grant_exhausted", members));
        }
        return {};
    }

    // One `use` entry covers the whole request, however many grants matched: the ids `a` and `b`
    // give the path `grant:a,b`.
    Status audit_use(const std::vector<std::string>& jtis) {
        CT_ASSIGN_OR_RETURN(const std::string digest, ct::records::approval_digest(request_.canonical));
        Json list = Json::array();
        std::string path = "grant:";
        for (std::size_t i = 0; i < jtis.size(); ++i) {
            list.push_back(ct::base::json::text(jtis[i]));
            if (i != 0)
                path += ",";
            path += jtis[i];
        }
        const bool unattended = request_.tier == ct::records::Tier::T2;
        Json use = Json::object();
        use["digest"] = ct::base::json::text(digest);
        use["tier"] = ct::base::json::text(ct::records::enum_text(request_.tier));
        use["jtis"] = list;
        use["approval_path"] = ct::base::json::text(path);
        use["unattended_t2"] = unattended;
        CT_TRY(runtime_.append_remote_audit(state_, "use", use));
        if (!unattended)
            return {};
        Json t2 = Json::object();
        t2["digest"] = ct::base::json::text(digest);
        t2["jtis"] = std::move(list);
        return runtime_.append_remote_audit(state_, "unattended_t2", t2);
    }

  private:
    // The issuer's row and this device's label, read once per match: the match holds the state
    // lock and its transaction throughout, so a second read inside it gives the same answer.
    const Result<ct::records::DeviceRecord>& device(const std::string& id) {
        // Failed loads are kept as well, so several grants of one unknown issuer cost one query
        // and get the same code.
        auto found = devices_.find(id);
        if (found == devices_.end())
            found = devices_.emplace(id, store::load_device(db_, id, runtime_.account_id())).first;
        return found->second;
    }

    Result<std::string> own_label() {
        if (!label_)
            label_.emplace(runtime_.get_device_label(state_));
        return *label_;
    }

    // Refuses a single row: the empty result keeps the scan going, and only a failed audit write
    // aborts it. The grant's `jti` goes into the `approval_id` member.
    Result<std::optional<MatchCandidate>> reject(const Grant& grant, std::string_view code) {
        Json members = Json::object();
        members["ok"] = false;
        members["reason"] = ct::base::json::text(code);
        members["approval_id"] = ct::base::json::text(grant.jti);
        CT_TRY(runtime_.append_remote_audit(state_, "grant_rejected", members));
        return std::optional<MatchCandidate>();
    }

    RemoteRuntime& runtime_;
    StateGuard& state_;
    store::RemoteStore& db_;
    const GrantMatchRequest& request_;
    std::int64_t now_;
    // The device method hands out references into this map, and a std::map keeps them valid when
    // further issuers are added.
    std::map<std::string, Result<ct::records::DeviceRecord>, std::less<>> devices_;
    std::optional<Result<std::string>> label_;
};

Result<std::vector<std::string>> run_grant_match(RemoteRuntime& runtime, const GrantMatchRequest& request) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    auto tx = store::begin_state_transaction(db, sqlite->metadata());
    if (!tx)
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(const std::vector<ValidGrantRow> rows, read_valid_grant_rows(db, now));
    GrantMatcher matcher(runtime, state, db, request, now);
    std::vector<MatchCandidate> candidates;
    for (const ValidGrantRow& row : rows) {
        CT_ASSIGN_OR_RETURN(std::optional<MatchCandidate> candidate, matcher.judge(row));
        if (candidate)
            candidates.push_back(std::move(*candidate));
    }
    std::vector<std::string> jtis;
    for (const MatchCandidate& candidate : candidates) {
        CT_TRY(matcher.consume(candidate));
        jtis.push_back(candidate.grant.jti);
    }
    // Without a match no use is audited, but the commit still follows, since rejected rows have
    // left audit entries that must be kept.
    if (!jtis.empty())
        CT_TRY(matcher.audit_use(jtis));
    CT_TRY(store::commit_state_transaction(std::move(*tx)));
    return jtis;
}

}  // namespace

Result<bool> grant_covers_request(const Grant& grant, const GrantMatchRequest& request) {
    const ct::records::CanonicalRequest& canonical = request.canonical;
    const ct::records::GrantScope& scope = grant.scope;
    if (canonical.kind != ct::records::ApprovalKind::use)
        return false;
    if (request.tier > scope.max_tier)
        return false;
    if (scope.level == ct::records::GrantScopeLevel::credential) {
        const std::optional<std::string> granted =
            scope.credential.has_value() ? std::optional<std::string>(*scope.credential) : std::nullopt;
        if (granted != canonical.credential)
            return false;
    }
    // The host must be in both lists, so a grant can narrow what the request allows but not widen
    // it. Granted [a, b] with allowed [b, c] covers only b; with no granted list the allowed one
    // decides alone.
    if (canonical.host) {
        const auto& hosts = scope_list_or(scope.hosts, request.allowed_hosts);
        if (!host_listed(hosts, *canonical.host) || !host_listed(request.allowed_hosts, *canonical.host))
            return false;
    } else if (scope.hosts.has_value()) {
        // A grant limited to certain hosts can't vouch for a request that names none.
        return false;
    }
    if (canonical.method) {
        const auto& methods = scope_list_or(scope.methods, request.allowed_methods);
        if (!method_listed(methods, *canonical.method) || !method_listed(request.allowed_methods, *canonical.method))
            return false;
    } else if (scope.methods.has_value()) {
        return false;
    }
    if (scope.paths.has_value()) {
        if (!canonical.path)
            return false;
        // Patterns are tried on the normalised path, so that spellings which normalise alike get
        // the same answer. A path that can't be normalised aborts the match.
        auto normal = ct::records::normalize_request_path(*canonical.path);
        if (!normal)
            return ct::base::coded_error("invalid_json");
        bool matched = false;
        for (const std::string& pattern : *scope.paths)
            if (glob_match(pattern, *normal)) {
                matched = true;
                break;
            }
        if (!matched)
            return false;
    }
    if (scope.agent.has_value() && *scope.agent != canonical.agent.runtime + ":" + canonical.agent.repo_or_cwd)
        return false;
    return true;
}

Result<BudgetTake> take_grant_budget(const Grant& grant, std::optional<std::string_view> budget_left_json,
                                     std::uint64_t bytes, std::int64_t now) {
    if (!grant.budget.has_value())
        return BudgetTake{};
    const ct::records::Budget& budget = *grant.budget;
    // Periods are counted from `nbf`, not from the calendar. With `nbf` 1,000, a period of 3,600 s
    // and now at 8,300, 7,300 / 3,600 gives bucket 2.
    const std::int64_t bucket = ct::base::saturating_sub(now, grant.nbf) / budget_period_secs(budget.per);
    std::uint64_t calls_left = budget.calls;
    std::optional<std::uint64_t> allowance;
    if (budget.bytes.has_value())
        allowance = *budget.bytes;
    if (budget_left_json) {
        CT_ASSIGN_OR_RETURN(const Json stored, parse_canonical_json(*budget_left_json));
        const auto stored_bucket = stored.is_object() ? stored.find("bucket") : stored.end();
        // Stored leftovers count only within their own bucket. If bucket 1 ended with 0 calls
        // left, the first request in bucket 2 starts from the full budget; unused calls don't
        // carry over either.
        if (stored.is_object() && stored_bucket != stored.end() && ct::base::json::read_signed(*stored_bucket) == bucket) {
            const auto calls = stored.find("calls_left");
            const std::optional<std::uint64_t> count = calls == stored.end() ? std::nullopt : json_count(*calls);
            if (!count)
                return ct::base::coded_error("invalid_budget");
            calls_left = *count;
            const auto left = stored.find("bytes_left");
            allowance = left == stored.end() ? std::nullopt : json_count(*left);
        }
    }
    // A request that uses up the bytes exactly still passes: 100 left and 100 asked leaves 0. This
    // test also keeps both subtractions below from wrapping round.
    if (calls_left == 0 || (allowance && *allowance < bytes))
        return BudgetTake{BudgetTake::Kind::exhausted, {}};
    BudgetLeft after;
    after.bucket = bucket;
    after.calls_left = calls_left - 1;
    if (allowance)
        after.bytes_left = *allowance - bytes;
    return BudgetTake{BudgetTake::Kind::charged, after};
}

Result<std::vector<std::string>> match_standing_grant(RemoteRuntime& runtime, const GrantMatchRequest& request) {
    // run_grant_match has released the lock and dropped its transaction by the time it returns, so
    // the lock can be taken again below.
    auto matched = run_grant_match(runtime, request);
    if (matched)
        return matched;
    // The match's own writes were rolled back with its transaction; the failure itself is kept.
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    Json members = Json::object();
    members["ok"] = false;
    members["reason"] = ct::base::json::text(matched.error().code.value_or("state_unavailable"));
    members["approval_id"] = "";
    // If this entry can't be written, its error is returned in place of the match's own.
    CT_TRY(runtime.append_remote_audit(state, "grant_rejected", members));
    return matched;
}

}  // namespace ct::remote
