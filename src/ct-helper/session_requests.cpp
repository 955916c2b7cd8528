#include "ct-helper/session_requests.hpp"

#include <nlohmann/json.hpp>

#include "ct-core/dispatch.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/grant_ops.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-core/params.hpp"
#include "ct-core/request_audit.hpp"
#include "ct-helper/key_protection.hpp"
#include "ct-helper/local_session.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::base::json::String;

namespace {

// No owner confirmation or authentication is reached from a local session's requests yet:
// every such question is answered no, so nothing that needs the owner's word goes ahead.
class NoOwnerAgent final : public core::OwnerAgent {
  public:
    asio::awaitable<ct::base::Status> authenticate(std::string) override {
        co_return ct::base::Error::denied("owner authentication is not available");
    }
    asio::awaitable<bool> confirm(std::string, std::string) override { co_return false; }
};

std::optional<std::string> text_member(const Json& value, const char* name) {
    if (!value.is_object())
        return std::nullopt;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    return ct::base::json::to_std(it->get_ref<const String&>());
}

asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> run_request(core::DispatchOp op, const Json& params,
                                                                      const std::optional<std::string>& purpose,
                                                                      const SessionRequestInputs& in) {
    if (core::purpose_required(op) && !purpose)
        co_return ct::base::Error::invalid(core::purpose_required_text());
    if (core::grant_required(op)) {
        if (auto granted = core::require_session_grant(in.grants, in.vault, op, params); !granted)
            co_return std::move(granted).error();
    }
    NoOwnerAgent agent;
    core::DispatchContext context{&in.grants, in.vault, in.context, agent, {}, key_protection_status};
    co_return co_await core::dispatch_request(context, op, ct::base::json::JsonBox(params));
}

}  // namespace

asio::awaitable<ipc::Response> answer_session_request(const ipc::Request& request, const SessionRequestInputs& in) {
    Json params = request.params->is_null() ? Json::object() : *request.params;
    if (params.is_object())
        params.erase("viaProxy");
    const std::optional<std::string> purpose = core::request_purpose(params);
    const std::uint8_t index = core::op_from_name(request.op);

    ipc::Response response;
    bool quiet = false;
    if (index == core::kNoOperation) {
        response = ipc::Response::failure(request.id, core::unknown_operation_text(request.op));
    } else {
        const auto op = static_cast<core::DispatchOp>(index);
        auto outcome = co_await run_request(op, params, purpose, in);
        if (outcome) {
            quiet = core::is_quiet(op, params);
            if ((op == core::DispatchOp::set || op == core::DispatchOp::setupProtocol) &&
                in.grants.effective != ipc::GrantMode::per_use) {
                const auto type = text_member(**outcome, "type");
                const auto name = text_member(**outcome, "name");
                if (type && name)
                    if (auto reference = core::format_credential_ref(*type, *name))
                        in.grants.granted.insert(*reference);
            }
            response = ipc::Response::success(request.id, **outcome);
        } else {
            response = ipc::Response::failure(request.id, outcome.error().message);
        }
    }
    const auto* failure = std::get_if<ipc::Response::Failure>(&response.form);
    const std::optional<std::string> error = failure ? std::optional<std::string>(failure->error) : std::nullopt;
    core::write_request_audit(core::RequestAudit{in.vault, request.op, params, purpose, in.context}, response.ok(),
                              error, quiet);
    co_await in.writer.write_json_line(ipc::serialize_response(response));
    co_return response;
}

}  // namespace ct::helper
