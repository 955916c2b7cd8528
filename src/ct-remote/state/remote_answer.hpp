// The answer of one remote request and the reply object it becomes, and the audit entry of a
// refused request line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::remote {

class RemoteRuntime;

// A success carries `result`; a failure `code`, `message` and the members `error_extra` adds
// to the error object. Both may carry `extra`, members beside `ok`.
struct RemoteAnswer {
    bool ok = true;
    ct::base::json::Json result;
    std::string code;
    std::string message;
    ct::base::json::Json error_extra = ct::base::json::Json::object();
    ct::base::json::Json extra = ct::base::json::Json::object();

    static RemoteAnswer success(ct::base::json::Json result,
                                ct::base::json::Json extra = ct::base::json::Json::object());
    static RemoteAnswer failure(std::string code, std::string message,
                                ct::base::json::Json error_extra = ct::base::json::Json::object(),
                                ct::base::json::Json extra = ct::base::json::Json::object());
};

// {"ok":true,"result":…} or {"error":{"code","message",…error_extra},"ok":false}, each with the
// members of `extra` beside them (never in place of `ok`, `result` or `error`); members in
// byte order. "invalid_json" when a text is not UTF-8 or a number not finite, which no JSON
// text can carry as it is.
ct::base::Result<ct::base::json::Json> finish_remote_reply(RemoteAnswer answer);

// A refused request line: without a runtime nothing is written; with one, the remote audit
// entry "ipc_rejected" {ok false, reason, approval_id ""} under the state lock (on the
// blocking lane). The lock's or the append's code is the result.
boost::asio::awaitable<ct::base::Status> audit_ipc_rejection(std::shared_ptr<RemoteRuntime> runtime,
                                                             std::string reason);

}  // namespace ct::remote
