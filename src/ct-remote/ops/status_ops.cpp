/*
 * Answers the status and audit-list queries by reading the remote state under its lock and
 * wrapping the result or the error with op_answer. Each function keeps the runtime alive through
 * its shared pointer while the lambda borrows it, and builds its whole answer inside one hold of
 * the lock.
 */
#include "ct-remote/ops/status_ops.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-records/remote_params.hpp"
#include "ct-remote/directives/pages.hpp"
#include "ct-remote/directives/status.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::json::Json;

asio::awaitable<RemoteAnswer> status_op(std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer) {
    RemoteRuntime& rt = *runtime;
    co_return op_answer(co_await with_remote_state(rt, [&](StateGuard& state) -> Result<Json> {
        CT_ASSIGN_OR_RETURN(Json report, remote_status(rt, state, peer.runtime_budget_s));
        if (peer.kind == RemoteCaller::cli) {
            // The pairing is read in the same hold of the lock as the report, so the two agree. An
            // error in either step fails the whole answer rather than leaving `pairing` out.
            CT_ASSIGN_OR_RETURN(std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(rt, state));
            CT_ASSIGN_OR_RETURN(Json status, pairing_status_json(pairing->runtime(), pairing->slot()));
            report["pairing"] = std::move(status);
        }
        return report;
    }));
}

asio::awaitable<RemoteAnswer> audit_list_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    // Arguments are read before the lock is asked for, so a malformed request never reaches the
    // store.
    auto args = ct::records::read_params<ct::records::QueryAuditArgs>(params);
    if (!args)
        co_return op_failure(args.error());
    RemoteRuntime& rt = *runtime;
    co_return op_answer(co_await with_remote_state(rt, [&](StateGuard& state) -> Result<Json> {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        CT_ASSIGN_OR_RETURN(const ct::records::AuditPage page,
                            list_audit_page(sqlite->db(), *args, rt.account_id(), rt.own_device_id(), sqlite->metadata()));
        return ct::records::to_value(page);
    }));
}

}  // namespace ct::remote
