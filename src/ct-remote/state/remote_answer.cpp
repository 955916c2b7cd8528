#include "ct-remote/state/remote_answer.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

bool writable_as_is(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: {
            const auto& text = value.get_ref<const ct::base::json::String&>();
            return ct::base::is_valid_utf8(std::string_view(text.data(), text.size()));
        }
        case Json::value_t::number_float: return std::isfinite(value.get<double>());
        case Json::value_t::array:
            for (const Json& item : value)
                if (!writable_as_is(item))
                    return false;
            return true;
        case Json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it)
                if (!ct::base::is_valid_utf8(std::string_view(it.key().data(), it.key().size())) ||
                    !writable_as_is(it.value()))
                    return false;
            return true;
        default: return true;
    }
}

// The members of `from` (an object) that `into` does not hold yet.
void add_missing(Json& into, const Json& from) {
    if (!from.is_object())
        return;
    for (auto it = from.begin(); it != from.end(); ++it)
        if (!into.contains(it.key()))
            into[it.key()] = it.value();
}

}  // namespace

RemoteAnswer RemoteAnswer::success(Json result, Json extra) {
    RemoteAnswer answer;
    answer.result = std::move(result);
    answer.extra = std::move(extra);
    return answer;
}

RemoteAnswer RemoteAnswer::failure(std::string code, std::string message, Json error_extra, Json extra) {
    RemoteAnswer answer;
    answer.ok = false;
    answer.code = std::move(code);
    answer.message = std::move(message);
    answer.error_extra = std::move(error_extra);
    answer.extra = std::move(extra);
    return answer;
}

Result<Json> finish_remote_reply(RemoteAnswer answer) {
    ct::records::RemoteReply reply = answer.ok ? ct::records::RemoteReply::success(std::move(answer.result))
                                               : ct::records::RemoteReply::failure(answer.code, answer.message);
    Json out = ct::records::to_value(reply);
    if (!answer.ok)
        add_missing(out["error"], answer.error_extra);
    add_missing(out, answer.extra);
    if (!writable_as_is(out))
        return ct::base::coded_error("invalid_json");
    return out;
}

boost::asio::awaitable<Status> audit_ipc_rejection(std::shared_ptr<RemoteRuntime> runtime, std::string reason) {
    if (!runtime)
        co_return Status{};
    Json members = Json::object();
    members["ok"] = false;
    members["reason"] = ct::base::json::String(reason.data(), reason.size());
    members["approval_id"] = "";
    // Through the runtime, so that the entry carries its account and device.
    const auto append = [&](StateGuard& state) { return runtime->append_remote_audit(state, "ipc_rejected", members); };
    co_return co_await with_remote_state(*runtime, append);
}

}  // namespace ct::remote
