/*
 * Joins the remote runtime to the functions that build, route and await approvals, and to the
 * production object that confirms and runs operations. RuntimeEngine's methods forward to free
 * functions of the same names, adding the sessions and the requester's key. make_helper_production
 * goes the other way: it gives the production object two callbacks that reach back to it through a
 * shared weak cell. Each callback takes a strong reference when its coroutine runs, and fails with
 * "remote_unavailable" if the object is gone.
 */
#include "ct-remote/startup/runtime_engine.hpp"

#include "ct-remote/approvals/road.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/approvals/continuation.hpp"
#include "ct-remote/approvals/local_confirm.hpp"
#include "ct-remote/approvals/pipeline.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;

namespace {

using ProductionCell = std::shared_ptr<std::weak_ptr<HelperProduction>>;

asio::awaitable<Result<JsonBox>> execute_in_production(ProductionCell cell, JsonBox canonical,
                                                       ExecutionBinding staged) {
    // Held in the coroutine frame, this strong reference keeps the object alive across the await,
    // even if its other owners let go meanwhile.
    const auto production = cell->lock();
    if (!production)
        co_return ct::base::coded_error("remote_unavailable");
    co_return co_await execute_approved_operation(*production, std::move(canonical), std::move(staged));
}

asio::awaitable<Result<ct::core::ApprovalLevel>> confirm_in_production(ProductionCell cell,
                                                                       std::shared_ptr<const RemoteClock> clock,
                                                                       std::string operation, JsonBox request) {
    const auto production = cell->lock();
    if (!production)
        co_return ct::base::coded_error("remote_unavailable");
    // Named, not a temporary of the co_await: the confirmation owns its parts by value.
    LocalConfirmParts parts{production.get(), production.get(), std::move(clock)};
    // The parts carry raw pointers to the object, so `production` must stay in scope until the
    // confirmation has been awaited.
    auto confirmation = confirm_locally(std::move(parts), std::move(operation), std::move(*request));
    co_return co_await std::move(confirmation);
}

}  // namespace

asio::awaitable<Result<OperationRequest>> RuntimeEngine::continue_frontend_operation(
    std::string_view op, const ct::base::json::Json& params, const ct::ipc::ClientContext& context,
    const RemoteCallerInfo& caller, RemoteRuntime& runtime, bool owner_away) {
    if (!sessions_)
        co_return ct::base::coded_error("session_unavailable");
    // A context without a session passes an empty id, and the last argument is true when the owner
    // is not away.
    CT_CO_ASSIGN_OR_RETURN(OperationRequest request,
                           co_await ct::remote::continue_frontend_operation(runtime, *sessions_,
                                                                            context.session.value_or(""),
                                                                            std::string(op), params, !owner_away));
    // Set after the request is built, so the caller's key replaces whatever requester the builder
    // left there.
    request.requester = requester_key(caller);
    co_return request;
}

asio::awaitable<Result<ct::records::ToolResult>> RuntimeEngine::pipeline_route_operation(
    OperationRequest request, std::shared_ptr<RemoteRuntime> runtime, std::uint64_t budget_s) {
    co_return co_await ct::remote::pipeline_route_operation(std::move(runtime), std::move(request), budget_s);
}

asio::awaitable<Result<ct::records::ToolResult>> RuntimeEngine::wait_for_decision(std::shared_ptr<RemoteRuntime> runtime,
                                                                                  std::string approval_id,
                                                                                  std::uint64_t in_call_ms,
                                                                                  std::uint64_t budget_s,
                                                                                  RequesterKey requester) {
    co_return co_await ct::remote::wait_for_decision(std::move(runtime), std::move(approval_id), in_call_ms, budget_s,
                                                     requester.high, requester.low);
}

std::shared_ptr<HelperProduction> make_helper_production(std::shared_ptr<ProcessInspector> inspector,
                                                         std::shared_ptr<const RemoteClock> clock,
                                                         std::function<std::int64_t()> monotonic_millis) {
    // The operations reach the object through a weak cell, filled once it exists, so that the
    // object does not hold itself.
    auto cell = std::make_shared<std::weak_ptr<HelperProduction>>();
    ProductionSlots slots;
    // The cell is handed to the coroutine by value, so its frame owns a copy and does not depend
    // on this closure's lifetime; the third argument is not used.
    slots.execute_approved_operation = [cell](JsonBox canonical, ExecutionBinding staged, std::string) {
        return execute_in_production(cell, std::move(canonical), std::move(staged));
    };
    slots.confirm_locally = [cell, clock](std::string operation, JsonBox request) {
        return confirm_in_production(cell, clock, std::move(operation), std::move(request));
    };
    // Until the assignment below, the cell points at nothing, and a callback run before it would
    // end with "remote_unavailable".
    auto production =
        std::make_shared<HelperProduction>(std::move(inspector), std::move(slots), std::move(monotonic_millis));
    *cell = production;
    return production;
}

}  // namespace ct::remote
