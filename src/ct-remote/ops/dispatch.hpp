// The ops/ folder owns the operations the helper's clients call: the request entry, the dispatcher,
// each operation and its answer, the relay client's operations, the approval notifications and
// account recovery. It may call every other folder. The helper calls in here, and within the engine
// only the pairing's relay pull does (pairing/relay.cpp).
//
// The remote operations' shared frame: one request of a verified caller run against the
// runtime it was handed. Every call first brings the engine's timers up to its own arrival,
// then runs the operation, whose parameters it reads itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/remote_answer.hpp"

namespace ct::remote {

class RemoteRuntime;

// One remote request line: the operation, its params exactly as given (null counts as
// given) and every other member under its name (`id` and `notifications` among them).
struct RemoteRequest {
    ct::records::RemoteOp op{};
    ct::base::json::JsonBox params;
    ct::base::json::JsonBox extra;  // an object
};

// The caller as the pipe's admission verified it, handed on unchanged.
using RemotePeer = RemoteCallerInfo;

// Runs `request` for `peer` on `runtime` (never null). A success carries the result value
// (`{}` when there is nothing to report); a failure one code, with the same text as its
// message. Operations whose road is served before the dispatcher answer "forbidden". Dropping
// the coroutine abandons the operation where it waits.
boost::asio::awaitable<RemoteAnswer> dispatch_remote_op(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime,
                                                        RemotePeer peer);

// One pass of the runtime's timers on the blocking lane; "cancelled" when the caller went
// before it ran.
boost::asio::awaitable<ct::base::Status> tick_remote_timers(RemoteRuntime& runtime);

// The first element of the array `items`, at position `from` or later, whose `jti` equals
// the probe's (a missing member reads as null; JSON value equality), or none (also for a value
// that is not an array). `from` is left just after the match, so that the next call goes on
// from there; at the end of the array when none matched.
const ct::base::json::Json* find_by_jti(const ct::base::json::Json& items, const ct::base::json::Json& probe,
                                        std::size_t& from);

}  // namespace ct::remote
