// The agent's presence updates: the owner's latest presence as the agent in the owner's
// session reported it. An update is taken only from the installed agent, only for this
// helper's own device id, only when its `sent_at` is near the helper's clock and newer than
// the last accepted one; it is then kept in a process-wide cell and, when remote approval
// runs, as the owner's presence in the runtime's maps. Refusals change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/caller.hpp"

namespace ct::remote {

class RemoteRuntime;

inline constexpr std::string_view kPresenceUpdateOp = "remote.presence.update";
inline constexpr std::int64_t kPresenceAheadSeconds = 60;
inline constexpr std::int64_t kPresenceBehindSeconds = 120;

struct AcceptedPresence {
    std::string state;  // "present", "idle" or "away"
    std::int64_t since = 0;
    std::int64_t sent_at = 0;
    std::int64_t accepted_at = 0;  // the helper's clock when it was taken
};

// The last accepted update, if any.
std::optional<AcceptedPresence> accepted_presence();
ct::base::json::Json accepted_presence_to_json(const std::optional<AcceptedPresence>& presence);

// Takes one update at the helper's time `now`. Codes: "forbidden" (not the agent),
// "invalid_json" (params of another form), "invalid_presence_hint" (another device id, or
// `sent_at` more than 60 s ahead or 120 s behind), "stale_presence_hint" (not newer than the
// last accepted one), or the runtime's state lock failure. With a runtime, the update is
// taken on the blocking lane under its state lock (with_remote_state) and kept in its maps.
boost::asio::awaitable<ct::base::Status> accept_presence_update(const std::optional<RemoteCallerInfo>& caller,
                                                                const ct::base::json::Json& params,
                                                                std::int64_t now,
                                                                std::shared_ptr<RemoteRuntime> runtime);

#if CT_TEST_HOOKS
void forget_presence_for_tests();
#endif

}  // namespace ct::remote
