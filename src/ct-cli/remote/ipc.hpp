// One call of a helper's remote operation: a fresh connection to the helper's socket, one
// request line, one reply line, closed again; nothing survives the call. The whole call, from
// the connect on, is bounded by one limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-records/pipe.hpp"

namespace ct::cli {

// The longest request JSON and the longest reply line, each without its line feed.
inline constexpr std::size_t kMaxRemoteRequestBytes = 1048575;
inline constexpr std::size_t kMaxRemoteReplyBytes = 1048575;
inline constexpr auto kRemoteCallLimit = std::chrono::seconds(140);

struct RemoteIpcSettings {
    std::chrono::steady_clock::duration limit = kRemoteCallLimit;
    platform::PipeConnector connect;  // empty: the helper's socket, its server verified
};

// The helper's reply: `ok` true with any `result` (null included), or `ok` false with its
// error's `code` and `message`. Other members of either are ignored.
struct ResponseOk {
    base::json::Json result;
};
struct ResponseErr {
    std::string code;
    std::string message;
};
using Response = std::variant<ResponseOk, ResponseErr>;

// The request line {"op":…,"params":…} and LF, `params` with its members in byte order at
// every depth; "invalid_argument" when the JSON is 1 MiB or longer. Kept in wiped storage:
// the params of a recovery carry the recovery code.
RemoteOutcome<base::json::String> encode_remote_request(records::RemoteOp op, const base::json::Json& params);

// One reply line, its line feed included: "ipc_unavailable" when empty, "invalid_response"
// when it is too long, lacks its line feed, is not strict JSON (a member named twice at any
// depth included) or is not a Response. The reader's own texts are never shown.
RemoteOutcome<Response> decode_remote_reply(std::string_view line);

// "timeout" for an error that timed out or would block, "ipc_unavailable" for every other;
// each with its own message, never the error's text.
CliError io_error_to_cli_error(const base::Error& error);

// The call, blocking the calling thread on a runtime of its own. The helper's error reply is
// a Response, not a CliError; the limit passing first is "timeout" "The helper response timed
// out". Never retried.
RemoteOutcome<Response> remote_ipc_call(records::RemoteOp op, const base::json::Json& params,
                                        const RemoteIpcSettings& settings = {});

}  // namespace ct::cli
