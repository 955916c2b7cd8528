/*
 * Answers local callers about the approvals still open on this device, and counts how often an
 * agent's stop was held back for one. Each public operation reads its parameters, settles what the
 * caller may see from its kind and agent pid, then runs one helper through with_remote_state, so
 * that the helper's reads and writes share a single hold of the state lock. The helpers get the
 * database from the same StateGuard and give up when there is none. A helper's error comes back as
 * a Result and becomes the answer through op_failure or op_answer.
 */
#include "ct-remote/ops/pending_ops.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/remote_params.hpp"
#include "ct-remote/grants/issued_views.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;

namespace {

// User and agent pid must both match: a row of the same user's agent 400 does not belong to a
// caller whose agent is 401.
bool belongs_to(const PendingApproval& row, const RemotePeer& peer) {
    return row.operation.requester == RequesterKey{peer.uid, peer.agent_pid};
}

// Callers may use the pointer without a null check of their own, since a missing database is
// returned as an error. It is borrowed from the state store, so use it only while the guard is
// held.
Result<store::RemoteStore*> pending_database(StateGuard& state) {
    store::RemoteStore* db = state.store().database();
    if (!db)
        return store::state_unavailable();
    return db;
}

// The caller's open approvals, then (for the owner's command line) the requests held from
// other devices: all under one lock hold.
Result<Json> open_approvals(StateGuard& state, const RemotePeer& peer, std::optional<std::uint32_t> pid_filter) {
    CT_ASSIGN_OR_RETURN(store::RemoteStore * db, pending_database(state));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> ids, store::list_pending_ids(*db));
    Json pending = Json::array();
    for (const std::string& id : ids) {
        // A row that cannot be loaded fails the whole list, so a caller never takes a shortened
        // list for a complete one.
        CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(id));
        // The user is compared even without a pid filter: a command-line caller sees the open
        // approvals of all its agents, but not another user's.
        if (row.operation.requester.high != peer.uid || !is_open_state(row.state))
            continue;
        if (pid_filter && row.operation.requester.low != *pid_filter)
            continue;
        if (!row.approval_request->is_object())
            return coded_error("invalid_json");
        pending.push_back(*row.approval_request);
    }
    // The pid filter does not apply to these: a command-line caller that asks for one agent still
    // gets every held request.
    if (peer.kind == RemoteCaller::cli)
        for (Json& held : ct::records::inbound_requests_to_values(state.maps().inbound_requests))
            pending.push_back(std::move(held));
    return pending;
}

Result<Json> agent_pending(StateGuard& state, const RemotePeer& peer) {
    CT_ASSIGN_OR_RETURN(store::RemoteStore * db, pending_database(state));
    const std::int64_t now = state.runtime().now_unix_secs();
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> ids, store::list_agent_pending_ids(*db, peer.agent_pid, now));
    Json pending = Json::array();
    for (const std::string& id : ids) {
        CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(id));
        // The id query was given only the pid and the time, so the user, the claim and the state
        // are checked here on the loaded row.
        if (row.claimed_at || !belongs_to(row, peer) || !is_open_state(row.state))
            continue;
        // The outer failure is a read that went wrong, the inner one a missing value. Both end the
        // call, so no entry goes out without its count.
        auto blocks = store::read_stop_hook_blocks(*db, id);
        if (!blocks || !*blocks)
            return store::state_unavailable();
        Json entry = Json::object();
        entry["approval_id"] = id;
        entry["expires_at"] = approval_exp(row);
        entry["stop_hook_blocks"] = **blocks;
        pending.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["pending"] = std::move(pending);
    return result;
}

// Followed by the approval id, this is the settings key that marks an exhausted limit as recorded,
// as in "stop_exhausted:a1" for approval a1. With another prefix, approvals already marked would
// be recorded again.
constexpr std::string_view kStopExhaustedPrefix = "stop_exhausted:";

// The limit check, the increment and the exhaustion record share one lock hold and one
// transaction, so hooks racing on one approval never pass the limit and only one records it.
Result<Json> record_stop_block(StateGuard& state, const std::string& approval_id, const RemotePeer& peer) {
    CT_ASSIGN_OR_RETURN(store::RemoteStore * db, pending_database(state));
    CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(approval_id));
    // Checked before the transaction begins, so a caller that does not own the approval changes
    // nothing.
    if (!belongs_to(row, peer))
        return coded_error("forbidden");
    RemoteRuntime& runtime = state.runtime();
    const std::int64_t now = runtime.now_unix_secs();
    const std::uint32_t limit = runtime.approval_config().stop_hook_max_blocks;
    // A closed, expired or claimed approval is no error: the answer is `allowed` false and the
    // count stays. An expiry equal to `now` still counts as open.
    const bool blockable = is_open_state(row.state) && approval_exp(row) >= now && !row.claimed_at;

    CT_ASSIGN_OR_RETURN(auto tx, state.store().begin_state_transaction());
    bool allowed = false;
    if (blockable) {
        // The limit is tested inside the UPDATE. With limit 3 and count 2 one row changes and the
        // count becomes 3; the next call changes no row and `allowed` stays false.
        auto changed = store::execute_sql_params(
            *db, "UPDATE pending_approvals SET stop_hook_blocks=stop_hook_blocks+1 WHERE id=?1 AND stop_hook_blocks<?2",
            {store::SqlValue(approval_id), store::SqlValue(static_cast<std::int64_t>(limit))});
        if (!changed)
            return store::state_unavailable();
        allowed = *changed == 1;
    }
    // Read after the update, so the number includes this call's own increment.
    auto blocks = store::read_stop_hook_blocks(*db, approval_id);
    if (!blocks || !*blocks)
        return store::state_unavailable();
    // Only a refusal caused by the limit is recorded, not one for an approval that is closed,
    // expired or claimed.
    if (blockable && !allowed) {
        const std::string key = std::string(kStopExhaustedPrefix) + approval_id;
        CT_ASSIGN_OR_RETURN(const std::optional<std::string> marker, store::read_setting_value_json(*db, key));
        if (!marker) {
            CT_TRY(store::put_setting_bool(*db, key, true, "local", now));
            Json members = Json::object();
            members["approval_id"] = approval_id;
            members["agent_pid"] = peer.agent_pid;
            members["blocks"] = **blocks;
            // If this entry cannot be written, the function returns before the commit, so the
            // marker is not committed without it.
            CT_TRY(runtime.append_remote_audit(state, "stop_hook_exhausted", members));
        }
    }
    CT_TRY(state.store().commit_state_transaction(std::move(tx)));
    Json result = Json::object();
    result["allowed"] = allowed;
    // The stored count can exceed the limit once a lower one is configured. Limit 3 with count 1
    // leaves 2; limit 3 with count 5 leaves 0 instead of a subtraction below zero.
    result["blocks_left"] = limit > **blocks ? limit - **blocks : 0U;
    return result;
}

}  // namespace

// `params` and `peer` are held by reference across suspensions, so the caller must keep both alive
// until the answer is there.
asio::awaitable<RemoteAnswer> pending_list_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                              const RemotePeer& peer) {
    auto read = ct::records::read_params<ct::records::PendingListParams>(params);
    if (!read)
        co_return op_failure(read.error());
    std::optional<std::uint32_t> filter = read->agent_pid;
    // Other callers are pinned to their own agent: leaving the pid out means their own, and
    // another pid is refused rather than answered with an empty list. For the command line, no pid
    // means all of the user's agents.
    if (peer.kind != RemoteCaller::cli) {
        if (filter && *filter != peer.agent_pid)
            co_return op_failure(coded_error("forbidden"));
        filter = peer.agent_pid;
    }
    auto pending = co_await with_remote_state(
        *runtime, [&](StateGuard& state) -> Result<Json> { return open_approvals(state, peer, filter); });
    if (!pending)
        co_return op_failure(pending.error());
    Json result = Json::object();
    result["pending"] = std::move(*pending);
    if (peer.kind == RemoteCaller::cli) {
        // Taken after the lock above is let go: the view takes it again itself.
        auto recent = co_await ct::async::run_blocking([&] { return list_recent_issued_approvals(*runtime); },
                                                       ct::async::LaneWork::write);
        // The outer result tells whether the lane ran the work at all, the inner one whether the
        // view could be built.
        if (!recent)
            co_return op_failure(coded_error("cancelled"));
        if (!*recent)
            co_return op_failure(recent->error());
        result["recent"] = Json(std::move(**recent));
    }
    co_return RemoteAnswer::success(std::move(result));
}

asio::awaitable<RemoteAnswer> pending_for_agent_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                   const RemotePeer& peer) {
    auto read = ct::records::read_params<ct::records::PendingForAgentParams>(params);
    if (!read)
        co_return op_failure(read.error());
    // Unlike in the list operation, a command-line caller gets no exception here.
    if (read->agent_pid != peer.agent_pid)
        co_return op_failure(coded_error("forbidden"));
    co_return op_answer(co_await with_remote_state(
        *runtime, [&](StateGuard& state) -> Result<Json> { return agent_pending(state, peer); }));
}

asio::awaitable<RemoteAnswer> pending_stop_block_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                    const RemotePeer& peer) {
    auto read = ct::records::read_params<ct::records::ApprovalIdParams>(params);
    if (!read)
        co_return op_failure(read.error());
    // Ownership cannot be judged from the approval id alone, so record_stop_block checks it once
    // the row is loaded under the lock.
    co_return op_answer(co_await with_remote_state(*runtime, [&](StateGuard& state) -> Result<Json> {
        return record_stop_block(state, read->approval_id, peer);
    }));
}

}  // namespace ct::remote
