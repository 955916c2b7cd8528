// The three operations that only a command-line session's proxy uses: the session-proxy CA
// certificate, a leaf certificate for a host bound to one of the session's gateways, and the
// wait for an approval that a proxied request is pending on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-helper/admission.hpp"
#include "ct-proxy/gateway.hpp"

namespace ct::helper {

inline constexpr std::uint64_t kProxyWaitInCallMs = 60000;
inline constexpr std::uint64_t kProxyWaitBudgetSeconds = 70;

bool is_session_proxy_operation(std::string_view op);

struct SessionProxyInputs {
    std::optional<remote::RemoteCallerInfo> caller;  // none: no known caller kind
    // The session's gateway (its reference copied under the session mutex), or null.
    std::function<std::shared_ptr<proxy::Gateway>()> gateway;
};

// The operation's result, or its error code: "forbidden" for any caller but the command
// line, "remote_unavailable" before remote approval started, then the operation's own codes.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> run_session_proxy_operation(
    std::string_view op, const ct::base::json::Json& params, const SessionProxyInputs& in);

}  // namespace ct::helper
