#include "ct-helper/session_proxy.hpp"

#include <nlohmann/json.hpp>

#include "ct-remote/approvals/road.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;

namespace {

using ct::base::coded_error;

JsonBox certificate(std::string_view pem) {
    Json out = Json::object();
    out["certificate"] = String(pem.data(), pem.size());
    return JsonBox(std::move(out));
}

}  // namespace

bool is_session_proxy_operation(std::string_view op) {
    return op == "proxyCertificate" || op == "proxySignLeaf" || op == "proxyWait";
}

asio::awaitable<Result<JsonBox>> run_session_proxy_operation(std::string_view op, const Json& params,
                                                             const SessionProxyInputs& in) {
    if (!in.caller || in.caller->kind != remote::RemoteCaller::cli)
        co_return coded_error("forbidden");
    const auto authority = remote::proxy_authority_handle();
    if (!authority)
        co_return coded_error("remote_unavailable");

    if (op == "proxyCertificate")
        co_return certificate(authority->certificate_pem());

    if (op == "proxySignLeaf") {
        const auto type = ct::base::json::text_member(params, "type");
        const auto name = ct::base::json::text_member(params, "name");
        const auto host = ct::base::json::text_member(params, "host");
        const auto csr = ct::base::json::text_member(params, "csr");
        if (!type || !name || !host || !csr)
            co_return coded_error("invalid_proxy_request");
        const auto gateway = in.gateway ? in.gateway() : nullptr;
        if (!gateway)
            co_return coded_error("gateway_unavailable");
        if (!co_await proxy::is_gateway_host_bound(*gateway, *type, *name, *host))
            co_return coded_error("unbound_proxy_host");
        auto leaf = authority->sign_proxy_leaf(*host, *csr);
        if (!leaf)
            co_return coded_error("invalid_proxy_csr");
        co_return certificate(*leaf);
    }

    const auto approval_id = ct::base::json::text_member(params, "approval_id");
    if (!approval_id)
        co_return coded_error("invalid_approval_id");
    auto runtime = remote::remote_runtime_handle();
    auto engine = remote::remote_engine_handle();
    if (!runtime || !engine)
        co_return coded_error("remote_unavailable");
    auto outcome = co_await engine->wait_for_decision(runtime, std::string(*approval_id), kProxyWaitInCallMs,
                                                      kProxyWaitBudgetSeconds, remote::requester_key(*in.caller));
    if (!outcome)
        co_return coded_error("approval_wait_failed");
    co_return JsonBox(ct::records::tool_result_to_value(*outcome));
}

}  // namespace ct::helper
