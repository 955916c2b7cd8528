// The remote session on a helper socket: every request line answered with one reply line.
// No remote runtime exists yet, so every request is answered with code and message
// "remote_unavailable".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/listener.hpp"
#include "ct-remote/remote_runtime.hpp"

namespace ct::helper {

// {"error":{"code":code,"message":message},"ok":false}, with the request's `id` when given.
ct::base::json::Json remote_failure(std::string_view code, std::string_view message,
                                    const ct::base::json::Json* id = nullptr);

// Serves the connection until it ends. `received` holds the bytes already read: the first
// line with its LF and whatever followed it. Returns a rejection reason for the caller to
// audit as "ipc_rejected", or nothing.
boost::asio::awaitable<std::optional<std::string>> serve_remote_session(LocalSocket socket,
                                                                        std::shared_ptr<remote::RemoteRuntime> runtime,
                                                                        remote::RemoteCallerInfo caller,
                                                                        ct::base::SecretBuffer received);

}  // namespace ct::helper
