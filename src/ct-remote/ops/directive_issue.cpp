#include "ct-remote/ops/directive_issue.hpp"

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-records/value_text.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::json::Json;
using ct::records::Directive;
using ct::records::DirectiveResult;

namespace {

// A finished directive is confirmed as it stands; it is signed at whatever level the owner
// reached, and the recipient judges whether that level is enough.
asio::awaitable<Result<DirectiveResult>> issue_confirmed_directive(std::shared_ptr<RemoteRuntime> runtime,
                                                                   Directive directive, DirectiveWaitClock wait) {
    Json details = ct::records::unsigned_directive_to_value(directive);
    if (!ct::records::canonical_json_bytes(details))
        co_return ct::base::coded_error("invalid_json");
    auto confirmed = co_await runtime->production().confirm_locally("issue_directive", JsonBox(std::move(details)));
    if (!confirmed)
        co_return confirmed.error();
    const ct::records::ApprovalLevel level = *confirmed == ct::core::ApprovalLevel::strong
                                                 ? ct::records::ApprovalLevel::strong
                                                 : ct::records::ApprovalLevel::quick;
    co_return co_await issue_directive_and_wait(std::move(runtime), std::move(directive), level, std::move(wait));
}

}  // namespace

asio::awaitable<RemoteAnswer> directive_issue_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                 DirectiveWaitClock wait) {
    auto read = ct::records::directive_issue_params(params);
    if (!read)
        co_return op_failure(read.error());
    Result<DirectiveResult> result = ct::base::coded_error("invalid_json");
    if (auto* directive = std::get_if<Directive>(&*read))
        result = co_await issue_confirmed_directive(std::move(runtime), std::move(*directive), std::move(wait));
    else
        result = co_await prepare_directive(std::move(runtime), std::get<ct::records::DirectiveIntent>(std::move(*read)),
                                            std::move(wait));
    if (!result)
        co_return op_failure(result.error());
    Json out = Json::object();
    out["result"] = ct::records::to_value(*result);
    co_return RemoteAnswer::success(std::move(out));
}

// The steady clock is a named local: GCC destroys a temporary argument of a coroutine call
// that is awaited in place once too often.
asio::awaitable<RemoteAnswer> directive_issue_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    DirectiveWaitClock steady;
    co_return co_await directive_issue_op(params, std::move(runtime), std::move(steady));
}

}  // namespace ct::remote
